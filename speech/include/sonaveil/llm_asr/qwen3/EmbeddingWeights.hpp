#pragma once
// The decoder's token embedding table, "qwen3_asr_embeddings.bin": two little-endian 32-bit
// words (vocabulary size, hidden size) and then one row of half-precision floats per token id.
// The file (about 311 MB) is mapped read-only, never read whole nor copied: a lookup widens only
// the rows it is asked for. Read-only after construction, so one table may be shared freely.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "files/MappedFile.hpp"

namespace sonaveil {

class EmbeddingWeights {
  public:
    // Checks the file's size and header against the recogniser's dimensions. Throws
    // Qwen3AsrError (invalidVocabulary for a file shorter than its header, generationFailed for
    // wrong sizes) and std::system_error when the file cannot be opened or mapped.
    explicit EmbeddingWeights(const std::filesystem::path& file);

    std::int64_t vocabSize() const noexcept { return vocabSize_; }
    std::int64_t hiddenSize() const noexcept { return hiddenSize_; }
    // The whole file as mapped.
    std::span<const std::byte> data() const noexcept { return file_.bytes(); }

    // One row per id; an id outside the table gives hiddenSize zeros.
    std::vector<std::vector<float>> embeddings(std::span<const std::int32_t> ids) const;
    std::vector<float> embedding(std::int64_t id) const;
    // The row of id written into out (hiddenSize values).
    void embedding(std::int64_t id, std::span<float> out) const;

  private:
    platform::files::MappedFile file_;
    std::int64_t vocabSize_ = 0;
    std::int64_t hiddenSize_ = 0;
};

}  // namespace sonaveil
