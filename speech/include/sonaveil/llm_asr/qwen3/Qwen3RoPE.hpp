#pragma once
// Rotary position rows for the Qwen3 decoder, which takes them as inputs: 64 frequencies in the
// first half of a 128-wide row, repeated in the second half. Positions 0 to 511 come from tables
// built once; later positions are computed when asked for, with the same single-precision steps.
#include <cstdint>
#include <utility>
#include <vector>

namespace sonaveil {

struct Qwen3RoPE {
    using Rows = std::pair<std::vector<float>, std::vector<float>>;  // cosines, sines

    Qwen3RoPE();

    // count rows for positions start … start + count − 1, row-major.
    Rows computeRange(std::int64_t startPosition, std::int64_t count) const;
    // One position's row into two caller buffers of headDim floats each.
    void fill(std::int64_t position, float* cosPtr, float* sinPtr) const;
    Rows compute(std::int64_t position) const;

    std::vector<float> invFreq;
    std::int64_t headDim = 128;
    std::vector<float> cosTable;
    std::vector<float> sinTable;
    std::int64_t maxPosition = 512;

  private:
    void computeRow(std::int64_t position, float* cosPtr, float* sinPtr) const;
};

}  // namespace sonaveil
