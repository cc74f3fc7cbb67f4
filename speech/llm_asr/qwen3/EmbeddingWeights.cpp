/*
 * Reads a table of half-precision embedding rows from a mapped file and widens rows to float on
 * request. The constructor reads an 8-byte header of two little-endian 32-bit counts, vocabulary
 * size and then row width, and checks both against Qwen3AsrConfig. It also requires the file to be
 * exactly the header plus vocab × width two-byte values. Only after these checks does it store the
 * sizes that the lookups index with.
 */
#include "sonaveil/llm_asr/qwen3/EmbeddingWeights.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "accel/Half.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"

namespace sonaveil {

// Rows are widened straight from the mapping, which holds them little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// Header layout: vocabulary count at offset 0, row width at offset 4.
constexpr std::uint64_t kHeaderBytes = 8;
constexpr std::uint64_t kExpectedBytes =
    kHeaderBytes + static_cast<std::uint64_t>(Qwen3AsrConfig::vocabSize) *
                       static_cast<std::uint64_t>(Qwen3AsrConfig::hiddenSize) * 2;

// Assembles four bytes least significant first.
std::uint32_t word(const std::byte* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(at[i]);
    return value;
}

}  // namespace

EmbeddingWeights::EmbeddingWeights(const std::filesystem::path& file) : file_(file) {
    // The checks read the mapping itself, so what is checked is what the lookups use.
    const std::size_t size = file_.size();
    // Fewer than 8 bytes cannot hold the header that word reads below.
    if (size < kHeaderBytes) throw Qwen3AsrError::invalidVocabulary();
    const std::uint32_t vocab = word(file_.data());
    const std::uint32_t hidden = word(file_.data() + 4);
    if (vocab != Qwen3AsrConfig::vocabSize) {
        throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocab) +
                                              " != config " +
                                              std::to_string(Qwen3AsrConfig::vocabSize));
    }
    if (hidden != Qwen3AsrConfig::hiddenSize) {
        throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hidden) +
                                              " != config " +
                                              std::to_string(Qwen3AsrConfig::hiddenSize));
    }
    // An exact size means every id below vocabSize_ has a whole row inside the mapping, and
    // trailing data is refused.
    if (size != kExpectedBytes) {
        throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " +
                                              std::to_string(kExpectedBytes) + ", got " +
                                              std::to_string(size));
    }
    vocabSize_ = vocab;
    hiddenSize_ = hidden;
}

void EmbeddingWeights::embedding(std::int64_t id, std::span<float> out) const {
    const auto width = static_cast<std::size_t>(hiddenSize_);
    if (out.size() != width) {
        throw std::invalid_argument("embedding row buffer of " + std::to_string(out.size()) +
                                    " values, expected " + std::to_string(width));
    }
    // Ids outside the table give a zero row instead of an error.
    if (id < 0 || id >= vocabSize_) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    // Each row holds width two-byte halves; e.g. id 3 starts at byte 8 + 3 × width × 2.
    const std::byte* row = file_.data() + kHeaderBytes + static_cast<std::size_t>(id) * width * 2;
    // Offsets are even and the mapping page-aligned, so the halves are aligned.
    platform::accel::convertHalfToFloat(
        std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(row), width), out);
}

// Allocating form of the lookup above; out-of-range ids give zeros here too.
std::vector<float> EmbeddingWeights::embedding(std::int64_t id) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
    embedding(id, row);
    return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(
    std::span<const std::int32_t> ids) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(ids.size());
    // One row per id, in order; a repeated id is widened again each time.
    for (const std::int32_t id : ids) rows.push_back(embedding(id));
    return rows;
}

}  // namespace sonaveil
