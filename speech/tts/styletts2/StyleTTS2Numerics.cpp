/*
 * Holds the numeric helpers around the StyleTTS2 models. These are a noise-level schedule, a
 * seeded Gaussian noise source, the glue operations between model calls (durations, alignment,
 * matrix product, transpose, column shift, style mixing) and builders that turn vectors into typed
 * multi-arrays. The noise source is counter based: each value comes from mixing the state plus
 * multiples of kGamma. A block of four values can thus be computed side by side and still equal
 * the one-at-a-time sequence. Size arguments are checked with require(), which throws
 * std::invalid_argument, and element counts are multiplied with overflow checks before any buffer
 * is allocated.
 */
#include "sonaveil/tts/styletts2/StyleTTS2Numerics.hpp"

#include <accel/Vector.hpp>
#include <accel/VectorExtras.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"

namespace sonaveil {

namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ull;

// Scrambles a 64-bit word with three rounds of xor-shift, two of them followed by multiplication.
// Nearby counter values thus give unrelated outputs.
constexpr std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits as a double in [0, 1). Zero is replaced by the smallest normal double, so
// the log in boxMuller stays finite.
double unitInterval(std::uint64_t z) {
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    return u == 0.0 ? std::numeric_limits<double>::min() : u;
}

// The Box–Muller transform, keeping only the cosine result: one standard normal value from two
// uniforms.
float boxMuller(double u1, double u2) {
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
}

void require(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(what);
}

// True for values from 0 up to the largest int32_t.
bool fitsInt32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::int32_t>::max(); }

// rows * cols as a count, or a broken precondition when it overflows.
std::size_t product(std::int64_t rows, std::int64_t cols, const char* what) {
    std::int64_t out = 0;
    require(rows >= 0 && cols >= 0 && !__builtin_mul_overflow(rows, cols, &out), what);
    return static_cast<std::size_t>(out);
}

}  // namespace

// Interpolates linearly between the rho-th roots of sigmaMax and sigmaMin, then raises each point
// to the power rho, and appends a final 0. For example, steps 2, sigmaMax 1, sigmaMin 0.01 and rho
// 1 give [1, 0.01, 0]. At least 2 steps are needed because the step size divides by steps - 1.
std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int steps, double sigmaMin,
                                                             double sigmaMax, double rho) {
    require(steps >= 2, "karrasSigmas needs at least 2 steps");
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(steps) + 1);
    for (int i = 0; i < steps; ++i) {
        sigmas.push_back(std::pow(a + static_cast<double>(i) / (steps - 1) * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed)
    : state_(seed == 0 ? defaultSeed : seed) {}

// Each value uses two counter positions, s + kGamma and s + 2 * kGamma, and advances the state
// past both.
float StyleTTS2NoiseSource::nextGaussian() {
    const std::uint64_t s = state_;
    state_ = s + 2 * kGamma;
    return boxMuller(unitInterval(mix(s + kGamma)), unitInterval(mix(s + 2 * kGamma)));
}

std::vector<float> StyleTTS2NoiseSource::gaussian(std::int64_t count) {
    require(count >= 0, "gaussian needs a count of 0 or more");
    std::vector<float> out(static_cast<std::size_t>(count));
    std::size_t i = 0;
    // Four values per step: the counter words of a block are independent of each other, so the
    // mixing runs lane by lane; the values are those of nextGaussian() in order.
    for (; i + 4 <= out.size(); i += 4) {
        double u1[4], u2[4];
        for (int lane = 0; lane < 4; ++lane) {
            // Lane l starts at state_ + 2l * kGamma. For example, lane 1 reads s + 3 * kGamma and
            // s + 4 * kGamma, exactly what the second nextGaussian() call would read.
            const std::uint64_t s = state_ + static_cast<std::uint64_t>(2 * lane) * kGamma;
            u1[lane] = unitInterval(mix(s + kGamma));
            u2[lane] = unitInterval(mix(s + 2 * kGamma));
        }
        for (int lane = 0; lane < 4; ++lane) out[i + static_cast<std::size_t>(lane)] = boxMuller(u1[lane], u2[lane]);
        state_ += 8 * kGamma;
    }
    for (; i < out.size(); ++i) out[i] = nextGaussian();
    return out;
}

// Only the rank is checked. Index 0 of the first dimension is read, and the C logits of each of
// the T tokens are summed after a sigmoid.
std::vector<std::int64_t> StyleTTS2GlueOps::durations(const platform::ml::MultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]",
                                                 styleTTS2ListText(shape));
    }
    const std::int64_t tokens = shape[1];
    const std::int64_t k = shape[2];
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(tokens, 0)));
    for (std::int64_t t = 0; t < tokens; ++t) {
        float sum = 0.0f;
        for (std::int64_t c = 0; c < k; ++c) {
            const std::int64_t index[3] = {0, t, c};
            const auto x = static_cast<float>(logits.value(index));
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // A sum that is no number has no duration; converting it would be undefined.
        if (std::isnan(sum)) {
            throw StyleTTS2Error::inferenceFailed(
                "duration_predictor", "duration logits of token " + std::to_string(t) +
                                          " are not a number");
        }
        // std::round rounds halves away from zero. For example, three logits of 0 sum to 1.5,
        // which becomes 2 frames. A token is never given fewer than 1 frame.
        const auto rounded = static_cast<std::int64_t>(std::round(sum));
        out.push_back(std::max<std::int64_t>(rounded, 1));
    }
    return out;
}

// Builds a tokens × frames 0/1 matrix, row-major. Row t holds ones in the columns that start at
// the sum of the earlier durations. For example, durations {2, 1} give 3 frames with rows [1,1,0]
// and [0,0,1]. A zero duration leaves its row empty. A negative duration or an overflowing total
// throws.
StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::alignmentMatrix(
    const std::vector<std::int64_t>& durations) {
    std::int64_t frames = 0;
    for (const std::int64_t d : durations) {
        require(d >= 0 && !__builtin_add_overflow(frames, d, &frames),
                "alignmentMatrix needs durations of 0 or more");
    }
    Alignment out;
    out.frames = frames;
    out.matrix.assign(product(static_cast<std::int64_t>(durations.size()), frames,
                              "alignmentMatrix has more cells than a list holds"),
                      0.0f);
    std::int64_t start = 0;
    for (std::size_t t = 0; t < durations.size(); ++t) {
        float* row = out.matrix.data() + static_cast<std::int64_t>(t) * frames;
        std::fill(row + start, row + start + durations[t], 1.0f);
        start += durations[t];
    }
    return out;
}

// a is rows × inner and b is inner × cols, both row-major. The result is rows × cols. Each
// dimension must fit in int32 and each vector length must match its shape.
std::vector<float> StyleTTS2GlueOps::matmul(const std::vector<float>& a, std::int64_t rows,
                                            std::int64_t inner, const std::vector<float>& b,
                                            std::int64_t cols) {
    require(fitsInt32(rows) && fitsInt32(inner) && fitsInt32(cols),
            "matmul dimensions must fit in a signed 32-bit integer");
    require(a.size() == product(rows, inner, "matmul") && b.size() == product(inner, cols, "matmul"),
            "matmul counts do not fit the dimensions");
    std::vector<float> c(product(rows, cols, "matmul"), 0.0f);
    // With no cells or an inner size of 0, the multiply is skipped and the product stays all
    // zeros.
    if (!c.empty() && inner > 0) {
        platform::accel::matrixMultiply(a, b, c, static_cast<std::size_t>(rows),
                                        static_cast<std::size_t>(inner),
                                        static_cast<std::size_t>(cols));
    }
    return c;
}

// Turns a row-major rows × cols matrix into its cols × rows transpose.
std::vector<float> StyleTTS2GlueOps::transpose(const std::vector<float>& values, std::int64_t rows,
                                               std::int64_t cols) {
    require(values.size() == product(rows, cols, "transpose"),
            "transpose count does not fit the dimensions");
    std::vector<float> out(values.size());
    if (!out.empty()) {
        platform::accel::transpose(values, static_cast<std::size_t>(rows),
                                   static_cast<std::size_t>(cols), out);
    }
    return out;
}

// Moves each row one column to the right: the first value is repeated and the last is dropped. For
// example, [a,b,c] becomes [a,a,b]. At least one column is required whenever there are rows.
std::vector<float> StyleTTS2GlueOps::shiftRight(const std::vector<float>& values,
                                                std::int64_t rows, std::int64_t cols) {
    require(values.size() == product(rows, cols, "shiftRight"),
            "shiftRight count does not fit the dimensions");
    require(rows == 0 || cols >= 1, "shiftRight needs at least one column");
    std::vector<float> out(values.size());
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = values.data() + r * cols;
        float* row = out.data() + r * cols;
        row[0] = in[0];
        if (cols > 1) std::memcpy(row + 1, in, static_cast<std::size_t>(cols - 1) * sizeof(float));
    }
    return out;
}

// Both styles must have StyleTTS2Constants::styleDim values. The first half blends into acoustic
// with alpha and the second half into prosodic with beta. 0 keeps the reference and 1 keeps the
// prediction. For example, alpha 0.3 gives 0.7 * reference + 0.3 * predicted.
StyleTTS2GlueOps::MixedStyle StyleTTS2GlueOps::mixStyle(const std::vector<float>& predicted,
                                                        const std::vector<float>& reference,
                                                        float alpha, float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto half = static_cast<std::size_t>(StyleTTS2Constants::styleHalfDim);
    require(predicted.size() == dim && reference.size() == dim,
            "mixStyle needs styles of 256 values");
    MixedStyle out{std::vector<float>(half), std::vector<float>(half)};
    for (std::size_t i = 0; i < half; ++i) {
        out.acoustic[i] = reference[i] * (1.0f - alpha) + predicted[i] * alpha;
        out.prosodic[i] = reference[half + i] * (1.0f - beta) + predicted[half + i] * beta;
    }
    return out;
}

namespace {

// The shape's product must equal the number of values. An empty shape counts as 1, so it needs
// exactly one value. The raw bytes of T are copied straight into the new array's buffer.
template <class T>
platform::ml::MultiArray makeArray(const std::vector<T>& values, const platform::ml::Shape& shape,
                                   platform::ml::MultiArrayDataType type) {
    std::int64_t expected = 1;
    for (const std::int64_t extent : shape) {
        require(extent >= 0 && !__builtin_mul_overflow(expected, extent, &expected),
                "array shape holds more values than a list");
    }
    require(expected == static_cast<std::int64_t>(values.size()),
            "array values do not fill the shape");
    platform::ml::MultiArray array(shape, type);
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

platform::ml::MultiArray StyleTTS2MultiArray::float32(const std::vector<float>& values,
                                                      const platform::ml::Shape& shape) {
    return makeArray(values, shape, platform::ml::MultiArrayDataType::float32);
}

platform::ml::MultiArray StyleTTS2MultiArray::int32(const std::vector<std::int32_t>& values,
                                                    const platform::ml::Shape& shape) {
    return makeArray(values, shape, platform::ml::MultiArrayDataType::int32);
}

// Reads all count() elements as floats.
std::vector<float> StyleTTS2MultiArray::floats(const platform::ml::MultiArray& array) {
    return array.floatValues(array.count());
}

std::vector<std::int64_t> StyleTTS2MultiArray::shape(const platform::ml::MultiArray& array) {
    return array.shape();
}

}  // namespace sonaveil
