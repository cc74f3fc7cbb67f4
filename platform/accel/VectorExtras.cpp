/*
 * Single-precision and double-precision vector helpers, mostly element-wise loops and thin
 * wrappers over CBLAS products and dot, plus a four-lane tanh. Every public routine first checks
 * span lengths through requireLength, and the matrix routines also guard the size products through
 * product and cap each dimension at kBlasLimit before casting to int. Empty shapes return early or
 * zero the output, so BLAS is only called with positive sizes. tanh feeds the input four floats at
 * a time through tanhLanes and zero-pads a short tail.
 */
#include "accel/VectorExtras.hpp"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace platform::accel {
namespace {

// Throws with both lengths in the message, so dot with spans of 3 and 4 reports "dot: length
// mismatch (3 vs 4)".
void requireLength(std::size_t a, std::size_t b, const char* what) {
    if (a != b) {
        throw std::invalid_argument(std::string(what) + ": length mismatch (" + std::to_string(a) +
                                    " vs " + std::to_string(b) + ")");
    }
}

// BLAS takes int sizes.
constexpr std::size_t kBlasLimit = static_cast<std::size_t>(std::numeric_limits<int>::max());

// The size check must not wrap: without this, m * k could overflow size_t and wrongly match a
// short span.
std::size_t product(std::size_t a, std::size_t b, const char* what) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw std::invalid_argument(std::string(what) + ": matrix too large");
    }
    return out;
}

CBLAS_TRANSPOSE blasFlag(Transpose t) { return t == Transpose::yes ? CblasTrans : CblasNoTrans; }

// C = op(A)·op(B) for row-major matrices, through the BLAS product of the element type.
template <class T, class Gemm>
void multiplyMatrices(std::span<const T> a, Transpose transA, std::span<const T> b,
                      Transpose transB, std::span<T> c, std::size_t m, std::size_t k,
                      std::size_t n, Gemm gemm) {
    // Lengths are checked before the int limit, so a span whose size overflows the product throws
    // "matrix too large" from product.
    requireLength(a.size(), product(m, k, "matrixMultiply"), "matrixMultiply A");
    requireLength(b.size(), product(k, n, "matrixMultiply"), "matrixMultiply B");
    requireLength(c.size(), product(m, n, "matrixMultiply"), "matrixMultiply C");
    if (m > kBlasLimit || k > kBlasLimit || n > kBlasLimit) {
        throw std::invalid_argument("matrixMultiply: matrix too large");
    }
    // With m or n zero, C is empty and there is nothing to write.
    if (m == 0 || n == 0) return;
    // An empty inner dimension makes every entry of C a sum of no terms, so C is zeroed directly
    // instead of calling BLAS.
    if (k == 0) {
        std::fill(c.begin(), c.end(), T{0});
        return;
    }
    // Leading dimensions are the stored row lengths.
    const int lda = static_cast<int>(transA == Transpose::yes ? m : k);
    // When B is transposed it is stored n x k, so each stored row holds k elements. In the same
    // way, for A with m = 2 and k = 3 transposed, A is stored 3 x 2 and lda is 2.
    const int ldb = static_cast<int>(transB == Transpose::yes ? k : n);
    // Alpha 1 and beta 0 make C an overwrite, not an accumulation. The leading dimension of C is n
    // because C is m x n row-major.
    gemm(CblasRowMajor, blasFlag(transA), blasFlag(transB), static_cast<int>(m),
         static_cast<int>(n), static_cast<int>(k), T{1}, a.data(), lda, b.data(), ldb, T{0},
         c.data(), static_cast<int>(n));
}

}  // namespace

void matrixMultiply(std::span<const double> a, Transpose transA, std::span<const double> b,
                    Transpose transB, std::span<double> c, std::size_t m, std::size_t k,
                    std::size_t n) {
    multiplyMatrices(a, transA, b, transB, c, m, k, n, cblas_dgemm);
}

void matrixVectorMultiply(std::span<const double> a, std::size_t rows, std::size_t cols,
                          Transpose trans, std::span<const double> x, std::span<double> y) {
    requireLength(a.size(), product(rows, cols, "matrixVectorMultiply"),
                  "matrixVectorMultiply matrix");
    // With a transpose, x is multiplied by the stored columns, so x has `rows` entries and y has
    // `cols`.
    const std::size_t inLength = trans == Transpose::yes ? rows : cols;
    const std::size_t outLength = trans == Transpose::yes ? cols : rows;
    requireLength(x.size(), inLength, "matrixVectorMultiply x");
    requireLength(y.size(), outLength, "matrixVectorMultiply y");
    if (rows > kBlasLimit || cols > kBlasLimit) {
        throw std::invalid_argument("matrixVectorMultiply: matrix too large");
    }
    // An empty y has nothing to write. An empty x makes y all zeros without calling BLAS.
    if (outLength == 0) return;
    if (inLength == 0) {
        std::fill(y.begin(), y.end(), 0.0);
        return;
    }
    // dgemv takes the stored shape and the transpose flag, and lda is the stored row length cols
    // whether or not trans is set.
    cblas_dgemv(CblasRowMajor, blasFlag(trans), static_cast<int>(rows), static_cast<int>(cols),
                1.0, a.data(), static_cast<int>(cols), x.data(), 1, 0.0, y.data(), 1);
}

void matrixMultiply(std::span<const float> a, Transpose transA, std::span<const float> b,
                    Transpose transB, std::span<float> c, std::size_t m, std::size_t k,
                    std::size_t n) {
    multiplyMatrices(a, transA, b, transB, c, m, k, n, cblas_sgemm);
}

void matrixVectorMultiplyAdd(std::span<const float> a, std::size_t rows, std::size_t cols,
                             std::span<const float> x, std::span<float> y) {
    requireLength(a.size(), product(rows, cols, "matrixVectorMultiplyAdd"),
                  "matrixVectorMultiplyAdd matrix");
    requireLength(x.size(), cols, "matrixVectorMultiplyAdd x");
    requireLength(y.size(), rows, "matrixVectorMultiplyAdd y");
    if (rows > kBlasLimit || cols > kBlasLimit) {
        throw std::invalid_argument("matrixVectorMultiplyAdd: matrix too large");
    }
    // Beta is 1 below, so y keeps its preset values. With no rows or columns, A x adds nothing and
    // y is left as it came.
    if (rows == 0 || cols == 0) return;  // nothing to add
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(cols), 1.0f,
                a.data(), static_cast<int>(cols), x.data(), 1, 1.0f, y.data(), 1);
}

namespace {

// tanh four lanes at a time (GCC vector extensions: SSE on any x86-64, no calls, no branches):
// an odd polynomial below 0.625 and 1 - 2 / (e^2|x| + 1) above, with e^y from a reduction to
// [-ln2/2, ln2/2] and a degree-6 polynomial (Cephes' single-precision coefficients). About
// 1.5 ulp against the exact value.
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = std::int32_t __attribute__((vector_size(16)));

// Works on the magnitude a and puts the sign bit of x back at the end, which is valid because tanh
// is odd. Worked case x = 1: y = 2, k = 3, r is about -0.079, p is about e^r (0.924), scale = 8,
// and large = 1 - 2/8.389, about 0.7616.
Lanes tanhLanes(Lanes x) {
    const LaneBits signMask = LaneBits{} + std::numeric_limits<std::int32_t>::min();
    const LaneBits xBits = std::bit_cast<LaneBits>(x);
    const LaneBits sign = xBits & signMask;
    const Lanes a = std::bit_cast<Lanes>(xBits & ~signMask);
    const Lanes z = x * x;
    Lanes small = -5.70498872745e-3f * z + 2.06390887954e-2f;
    small = small * z - 5.37397155531e-2f;
    small = small * z + 1.33314422036e-1f;
    small = small * z - 3.33332819422e-1f;
    small = small * z * a + a;  // on |x|, the sign goes back on below (keeps -0 and NaN)
    // e^(2|x|), the exponent held below the float range (tanh is 1 there anyway).
    Lanes y = 2.0f * a;
    // The cap keeps k at most 127 (88 * 1.4427 + 0.5 truncates to 127), so k + 127 stays a finite
    // biased exponent.
    y = y < 88.0f ? y : Lanes{} + 88.0f;
    // y >= 0, so truncation rounds down.
    const LaneBits k = __builtin_convertvector(y * 1.44269504088896341f + 0.5f, LaneBits);
    const Lanes n = __builtin_convertvector(k, Lanes);
    // The reduction subtracts n times ln2 as two terms, a coarse one and a small correction, so r
    // keeps its precision.
    Lanes r = y - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    Lanes p = 1.9875691500e-4f * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    // Writes k + 127 into the exponent field, which builds the float 2^k. Since 0 <= k <= 127,
    // this is always a normal finite number.
    const Lanes scale = std::bit_cast<Lanes>((k + 127) << 23);
    const Lanes large = 1.0f - 2.0f / (p * scale + 1.0f);
    // NaN compares false and takes `small`, which stays NaN.
    const Lanes magnitude = a >= 0.625f ? large : small;
    return std::bit_cast<Lanes>(std::bit_cast<LaneBits>(magnitude) | sign);
}

}  // namespace

// Each block is copied into a local before the result is stored, which is what lets in and out
// share storage.
void tanh(std::span<const float> in, std::span<float> out) {
    requireLength(in.size(), out.size(), "tanh");
    const std::size_t n = in.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Lanes x;
        std::memcpy(&x, in.data() + i, sizeof x);
        const Lanes y = tanhLanes(x);
        std::memcpy(out.data() + i, &y, sizeof y);
    }
    // A tail of one to three floats goes through a zero-filled lane vector, and only the n - i
    // real results are copied back.
    if (i < n) {
        Lanes x{};
        std::memcpy(&x, in.data() + i, (n - i) * sizeof(float));
        const Lanes y = tanhLanes(x);
        std::memcpy(out.data() + i, &y, (n - i) * sizeof(float));
    }
}

double sum(std::span<const double> values) {
    double total = 0.0;
    for (const double v : values) total += v;
    return total;
}

double dot(std::span<const double> a, std::span<const double> b) {
    requireLength(a.size(), b.size(), "dot");
    double total = 0.0;
    // cblas_ddot takes an int count, so longer spans are summed in chunks of at most INT_MAX. For
    // example, 2^31 + 5 elements take two calls, of INT_MAX and 6.
    for (std::size_t off = 0; off < a.size(); off += kBlasLimit) {
        const auto n = static_cast<int>(std::min(kBlasLimit, a.size() - off));
        total += cblas_ddot(n, a.data() + off, 1, b.data() + off, 1);
    }
    return total;
}

void exp(std::span<const double> in, std::span<double> out) {
    requireLength(in.size(), out.size(), "exp");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = std::exp(in[i]);
}

void naturalLog(std::span<const double> in, std::span<double> out) {
    requireLength(in.size(), out.size(), "naturalLog");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = std::log(in[i]);
}

void scale(std::span<const double> in, double factor, std::span<double> out) {
    requireLength(in.size(), out.size(), "scale");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] * factor;
}

void subtract(std::span<const double> a, std::span<const double> b, std::span<double> out) {
    requireLength(a.size(), b.size(), "subtract");
    requireLength(a.size(), out.size(), "subtract");
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
}

void divide(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    requireLength(a.size(), b.size(), "divide");
    requireLength(a.size(), out.size(), "divide");
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] / b[i];
}

void exp(std::span<const float> in, std::span<float> out) {
    requireLength(in.size(), out.size(), "exp");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = std::exp(in[i]);
}

void transpose(std::span<const float> in, std::size_t rows, std::size_t cols,
               std::span<float> out) {
    requireLength(in.size(), product(rows, cols, "transpose"), "transpose in");
    requireLength(out.size(), in.size(), "transpose out");
    for (std::size_t r = 0; r < rows; ++r) {
        // Element (r, c) of the rows x cols input lands at (c, r) of the cols x rows output. With
        // rows 2 and cols 3, in[1] goes to out[2].
        for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
    }
}

void convert(std::span<const float> in, std::span<double> out) {
    requireLength(in.size(), out.size(), "convert");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<double>(in[i]);
}

void convert(std::span<const double> in, std::span<float> out) {
    requireLength(in.size(), out.size(), "convert");
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]);
}

}  // namespace platform::accel
