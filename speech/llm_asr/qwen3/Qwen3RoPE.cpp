/*
 * Precomputes rotary position tables: for each position below maxPosition, a cos row and a sin row
 * of headDim values, with each row's second half repeating its first. fill copies a cached row, or
 * computes it on the spot for positions outside the table. compute returns one row pair, and
 * computeRange returns a run of rows as a pair of flat vectors.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3RoPE.hpp"

#include <algorithm>
#include <cmath>

#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"

namespace sonaveil {

// invFreq[i] = base^(-2i / headDim); i = 0 gives 1, so the row for position p starts with cos(p)
// and sin(p).
Qwen3RoPE::Qwen3RoPE()
    : headDim(Qwen3AsrConfig::headDim), maxPosition(Qwen3AsrConfig::maxCacheSeqLen) {
    const std::int64_t half = headDim / 2;
    const auto base = static_cast<float>(Qwen3AsrConfig::ropeTheta);
    invFreq.resize(static_cast<std::size_t>(half));
    for (std::int64_t i = 0; i < half; ++i) {
        const float exponent = static_cast<float>(2 * i) * (1.0f / static_cast<float>(headDim));
        invFreq[static_cast<std::size_t>(i)] = 1.0f / std::pow(base, exponent);
    }
    // The tables are row-major: position p starts at p * headDim.
    cosTable.resize(static_cast<std::size_t>(maxPosition * headDim));
    sinTable.resize(cosTable.size());
    for (std::int64_t p = 0; p < maxPosition; ++p) {
        computeRow(p, cosTable.data() + p * headDim, sinTable.data() + p * headDim);
    }
}

void Qwen3RoPE::computeRow(std::int64_t position, float* cosPtr, float* sinPtr) const {
    const std::int64_t half = headDim / 2;
    const auto p = static_cast<float>(position);
    for (std::int64_t j = 0; j < half; ++j) {
        const float angle = invFreq[static_cast<std::size_t>(j)] * p;
        // Angle j fills both index j and index j + half.
        cosPtr[j] = cosPtr[j + half] = std::cos(angle);
        sinPtr[j] = sinPtr[j + half] = std::sin(angle);
    }
}

void Qwen3RoPE::fill(std::int64_t position, float* cosPtr, float* sinPtr) const {
    // Negative positions and positions at or beyond maxPosition are computed instead of looked up.
    if (position >= 0 && position < maxPosition) {
        std::copy_n(cosTable.data() + position * headDim, headDim, cosPtr);
        std::copy_n(sinTable.data() + position * headDim, headDim, sinPtr);
    } else {
        computeRow(position, cosPtr, sinPtr);
    }
}

Qwen3RoPE::Rows Qwen3RoPE::computeRange(std::int64_t startPosition, std::int64_t count) const {
    // A negative count is treated as zero and yields two empty vectors.
    count = std::max<std::int64_t>(count, 0);
    Rows rows{std::vector<float>(static_cast<std::size_t>(count * headDim)),
              std::vector<float>(static_cast<std::size_t>(count * headDim))};
    // The choice is made once for the whole range: if any row falls outside the table, every row
    // is computed.
    const bool fromTable = startPosition >= 0 && startPosition + count <= maxPosition;
    for (std::int64_t r = 0; r < count; ++r) {
        float* c = rows.first.data() + r * headDim;
        float* s = rows.second.data() + r * headDim;
        if (fromTable) {
            fill(startPosition + r, c, s);
        } else {
            computeRow(startPosition + r, c, s);
        }
    }
    return rows;
}

Qwen3RoPE::Rows Qwen3RoPE::compute(std::int64_t position) const {
    Rows rows{std::vector<float>(static_cast<std::size_t>(headDim)),
              std::vector<float>(static_cast<std::size_t>(headDim))};
    fill(position, rows.first.data(), rows.second.data());
    return rows;
}

}  // namespace sonaveil
