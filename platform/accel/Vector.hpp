#pragma once

#include <cstddef>
#include <span>

// vDSP-style vector helpers and the BLAS routines the speech library needs. Every routine works on
// single-precision floats; lengths are taken from the spans, and routines with two inputs or an
// output require matching lengths (std::invalid_argument otherwise).
namespace platform::accel {

struct MaxWithIndex {
    float value;
    std::size_t index;
};

// Largest element and its index; on a tie the lowest index wins. NaN never wins. An empty input
// gives {-infinity, 0}.
MaxWithIndex maxWithIndex(std::span<const float> values);
// Smallest element and its index, lowest index on a tie. An empty input gives {+infinity, 0}.
MaxWithIndex minWithIndex(std::span<const float> values);

float sum(std::span<const float> values);
// Mean of the values; 0 for an empty input.
float mean(std::span<const float> values);
float sumOfSquares(std::span<const float> values);
float dot(std::span<const float> a, std::span<const float> b);

void fill(std::span<float> out, float value);
// out[i] = in[i] * factor; in and out may be the same storage.
void scale(std::span<const float> in, float factor, std::span<float> out);
// out[i] = a[i] + b[i]
void add(std::span<const float> a, std::span<const float> b, std::span<float> out);
// out[i] = a[i] * b[i]
void multiply(std::span<const float> a, std::span<const float> b, std::span<float> out);
// out[i] = in[i] * in[i]
void square(std::span<const float> in, std::span<float> out);
// out[i] = a[i]^2 + b[i]^2, the power of a split complex vector.
void squaredMagnitude(std::span<const float> real, std::span<const float> imag,
                      std::span<float> out);

// BLAS scopy: copies count elements from src (step srcStride) to dst (step dstStride). Strides are
// in elements and must be positive; the caller guarantees both ranges hold count elements.
void copyStrided(std::size_t count, const float* src, std::size_t srcStride, float* dst,
                 std::size_t dstStride);

// y = A x, A row-major with `rows` rows of `cols` elements.
void matrixVectorMultiply(std::span<const float> a, std::size_t rows, std::size_t cols,
                          std::span<const float> x, std::span<float> y);
// C = A B, all row-major: A is m x k, B is k x n, C is m x n.
void matrixMultiply(std::span<const float> a, std::span<const float> b, std::span<float> c,
                    std::size_t m, std::size_t k, std::size_t n);

// out[i] = ln(in[i]); in and out may be the same storage.
void naturalLog(std::span<const float> in, std::span<float> out);
// out[i] = log10(in[i]); in and out may be the same storage.
void log10(std::span<const float> in, std::span<float> out);
// out[i] = in[i] clamped to [low, high] (low <= high); in and out may be the same storage.
void clip(std::span<const float> in, float low, float high, std::span<float> out);
// out[i] = in[i] + value; in and out may be the same storage.
void addScalar(std::span<const float> in, float value, std::span<float> out);
// First-order pre-emphasis: out[0] = in[0] - coefficient * previous, out[i] = in[i] - coefficient *
// in[i-1]. `previous` is the sample before in[0]; in and out may be the same storage.
void preEmphasis(std::span<const float> in, float coefficient, float previous,
                 std::span<float> out);

}  // namespace platform::accel
