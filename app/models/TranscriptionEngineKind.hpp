#pragma once
// The two recognition engines; stored by its raw value ("whisper", "parakeet").
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace parlowen {

enum class TranscriptionEngineKind { whisper, parakeet };

inline constexpr std::array<TranscriptionEngineKind, 2> allTranscriptionEngineKinds{
    TranscriptionEngineKind::whisper, TranscriptionEngineKind::parakeet};

std::string toRawValue(TranscriptionEngineKind kind);
// Exact and case-sensitive: "Whisper", "" or "auto" give no kind.
std::optional<TranscriptionEngineKind> transcriptionEngineKindFromRawValue(std::string_view raw);

}  // namespace parlowen
