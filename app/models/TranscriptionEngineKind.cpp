/*
 * Maps each engine kind to its stored string and back; any kind but parakeet writes "whisper", and
 * parsing scans every kind.
 */
#include "models/TranscriptionEngineKind.hpp"

namespace parlowen {

std::string toRawValue(TranscriptionEngineKind kind) {
    return kind == TranscriptionEngineKind::parakeet ? "parakeet" : "whisper";
}

std::optional<TranscriptionEngineKind> transcriptionEngineKindFromRawValue(std::string_view raw) {
    for (auto kind : allTranscriptionEngineKinds) {
        if (toRawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

}  // namespace parlowen
