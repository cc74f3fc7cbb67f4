#include "accel/VectorExtras.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace platform::accel {
namespace {

void requireLength(std::size_t a, std::size_t b, const char* what) {
    if (a != b) {
        throw std::invalid_argument(std::string(what) + ": length mismatch (" + std::to_string(a) +
                                    " vs " + std::to_string(b) + ")");
    }
}

// BLAS takes int sizes.
constexpr std::size_t kBlasLimit = static_cast<std::size_t>(std::numeric_limits<int>::max());

std::size_t product(std::size_t a, std::size_t b, const char* what) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw std::invalid_argument(std::string(what) + ": matrix too large");
    }
    return out;
}

CBLAS_TRANSPOSE blasFlag(Transpose t) { return t == Transpose::yes ? CblasTrans : CblasNoTrans; }

}  // namespace

void matrixMultiply(std::span<const double> a, Transpose transA, std::span<const double> b,
                    Transpose transB, std::span<double> c, std::size_t m, std::size_t k,
                    std::size_t n) {
    requireLength(a.size(), product(m, k, "matrixMultiply"), "matrixMultiply A");
    requireLength(b.size(), product(k, n, "matrixMultiply"), "matrixMultiply B");
    requireLength(c.size(), product(m, n, "matrixMultiply"), "matrixMultiply C");
    if (m > kBlasLimit || k > kBlasLimit || n > kBlasLimit) {
        throw std::invalid_argument("matrixMultiply: matrix too large");
    }
    if (m == 0 || n == 0) return;
    if (k == 0) {
        std::fill(c.begin(), c.end(), 0.0);
        return;
    }
    // Leading dimensions are the stored row lengths.
    const int lda = static_cast<int>(transA == Transpose::yes ? m : k);
    const int ldb = static_cast<int>(transB == Transpose::yes ? k : n);
    cblas_dgemm(CblasRowMajor, blasFlag(transA), blasFlag(transB), static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(k), 1.0, a.data(), lda, b.data(), ldb, 0.0,
                c.data(), static_cast<int>(n));
}

void matrixVectorMultiply(std::span<const double> a, std::size_t rows, std::size_t cols,
                          Transpose trans, std::span<const double> x, std::span<double> y) {
    requireLength(a.size(), product(rows, cols, "matrixVectorMultiply"),
                  "matrixVectorMultiply matrix");
    const std::size_t inLength = trans == Transpose::yes ? rows : cols;
    const std::size_t outLength = trans == Transpose::yes ? cols : rows;
    requireLength(x.size(), inLength, "matrixVectorMultiply x");
    requireLength(y.size(), outLength, "matrixVectorMultiply y");
    if (rows > kBlasLimit || cols > kBlasLimit) {
        throw std::invalid_argument("matrixVectorMultiply: matrix too large");
    }
    if (outLength == 0) return;
    if (inLength == 0) {
        std::fill(y.begin(), y.end(), 0.0);
        return;
    }
    cblas_dgemv(CblasRowMajor, blasFlag(trans), static_cast<int>(rows), static_cast<int>(cols),
                1.0, a.data(), static_cast<int>(cols), x.data(), 1, 0.0, y.data(), 1);
}

double sum(std::span<const double> values) {
    double total = 0.0;
    for (const double v : values) total += v;
    return total;
}

double dot(std::span<const double> a, std::span<const double> b) {
    requireLength(a.size(), b.size(), "dot");
    double total = 0.0;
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
