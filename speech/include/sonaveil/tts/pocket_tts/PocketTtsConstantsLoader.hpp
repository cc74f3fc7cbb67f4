#pragma once
// A PocketTTS language pack's constant files ("constants_bin": the beginning-of-sequence
// embeddings, the text embedding table, the tokenizer) and its voices, key/value-cache snapshots
// stored as safetensors files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/tts/pocket_tts/SentencePieceTokenizer.hpp"

namespace sonaveil {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values
    std::vector<float> textEmbedTable;  // rows of 1024 values, one per token id
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values; older packs lack it
};

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache;  // [2, 1, S, 16, 64], row-major as stored
        std::int64_t offset = 0;   // the layer's cache position
    };
    std::vector<LayerCache> layers;  // in layer order
    std::int64_t cacheSeqLen = 0;    // S
};

struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // promptLength rows of 1024 values (a cloned voice)
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;  // a shipped voice
};

namespace PocketTtsConstantsLoader {

class LoadError : public std::runtime_error {
  public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    static LoadError fileNotFound(std::string message);
    static LoadError invalidSize(std::string message, std::int64_t expected, std::int64_t actual);
    static LoadError malformed(std::string message);
    static LoadError tokenizerLoadFailed(std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // Set for invalidSize only.
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t actual() const noexcept { return actual_; }

  private:
    LoadError(Kind kind, const std::string& description, std::string message,
              std::int64_t expected = 0, std::int64_t actual = 0);
    Kind kind_;
    std::string message_;
    std::int64_t expected_ = 0;
    std::int64_t actual_ = 0;
};

// Reads the pack in `languageFolder`. Throws LoadError, or std::system_error when a file cannot
// be read (a file that is no regular file included).
PocketTtsConstantsBundle load(const std::filesystem::path& languageFolder);

// The voice `name` (kept to its letters, numbers and "_") from its safetensors file.
PocketTtsVoiceData loadVoice(std::string_view name, const std::filesystem::path& languageFolder);

// A voice file's layers from its bytes; `name` starts every message. Throws LoadError.
PocketTtsVoiceCacheSnapshot parseVoice(std::span<const std::uint8_t> bytes,
                                       const std::string& name);

// The name's letters, numbers and "_", in order.
std::string sanitizedVoiceName(std::string_view name);

}  // namespace PocketTtsConstantsLoader

}  // namespace sonaveil
