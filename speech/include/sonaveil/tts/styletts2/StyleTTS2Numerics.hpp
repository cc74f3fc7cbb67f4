#pragma once
// The CPU work between the StyleTTS2 stages: the Karras noise schedule, the seeded Gaussian
// noise of the diffusion sampler, durations and alignment, matrix helpers, style mixing and
// conversions between float/int32 lists and model arrays. Matrices are flat row-major lists.
// Broken preconditions (counts that do not fit the dimensions, styles not of 256 values,
// negative durations, dimensions beyond the signed 32-bit range) throw std::invalid_argument.
#include <cstdint>
#include <vector>

#include "ml/MultiArray.hpp"

namespace sonaveil {

namespace StyleTTS2DiffusionSchedule {
// steps + 1 noise levels from sigmaMax down to sigmaMin, then 0. Needs steps >= 2.
std::vector<double> karrasSigmas(int steps, double sigmaMin, double sigmaMax, double rho);
}  // namespace StyleTTS2DiffusionSchedule

// SplitMix64 with the Box-Muller transform (cosine branch only); copies are independent.
class StyleTTS2NoiseSource {
  public:
    static constexpr std::uint64_t defaultSeed = 0xDEADBEEFCAFEBABEull;
    // Seed 0 selects defaultSeed.
    explicit StyleTTS2NoiseSource(std::uint64_t seed);

    float nextGaussian();
    // The next `count` values of nextGaussian(), four at a time.
    std::vector<float> gaussian(std::int64_t count);
    std::uint64_t state() const noexcept { return state_; }

  private:
    std::uint64_t state_;
};

namespace StyleTTS2GlueOps {
struct MixedStyle {
    std::vector<float> acoustic;  // 128 values, the decoders' "ref"
    std::vector<float> prosodic;  // 128 values, the duration and F0/N stages' "s"
};
struct Alignment {
    std::vector<float> matrix;  // T rows of M
    std::int64_t frames = 0;    // M
};

// Per token of logits [1, T, K]: the sum over K of sigmoid(x), rounded half away from zero,
// at least 1. Throws StyleTTS2Error: invalidTensorShape ("duration_logits") for another rank,
// inferenceFailed ("duration_predictor") for a sum that is not a number.
std::vector<std::int64_t> durations(const platform::ml::MultiArray& logits);
Alignment alignmentMatrix(const std::vector<std::int64_t>& durations);
std::vector<float> matmul(const std::vector<float>& a, std::int64_t rows, std::int64_t inner,
                          const std::vector<float>& b, std::int64_t cols);
std::vector<float> transpose(const std::vector<float>& values, std::int64_t rows,
                             std::int64_t cols);
// Every row moved one column right; column 0 keeps its value, the last column drops out.
std::vector<float> shiftRight(const std::vector<float>& values, std::int64_t rows,
                              std::int64_t cols);
MixedStyle mixStyle(const std::vector<float>& predicted, const std::vector<float>& reference,
                    float alpha, float beta);
}  // namespace StyleTTS2GlueOps

namespace StyleTTS2MultiArray {
// Dense arrays of the values (an empty shape holds one value).
platform::ml::MultiArray float32(const std::vector<float>& values, const platform::ml::Shape& shape);
platform::ml::MultiArray int32(const std::vector<std::int32_t>& values,
                               const platform::ml::Shape& shape);
// Every element in row-major order, through the element type and strides.
std::vector<float> floats(const platform::ml::MultiArray& array);
std::vector<std::int64_t> shape(const platform::ml::MultiArray& array);
}  // namespace StyleTTS2MultiArray

}  // namespace sonaveil
