#pragma once

#include <cstddef>
#include <span>

// Double-precision vector routines and BLAS products (the offline clustering works in doubles),
// a few more single-precision routines, and bulk conversion between the two. As in Vector.hpp,
// lengths come from the spans and mismatched lengths throw std::invalid_argument.
namespace platform::accel {

enum class Transpose { no, yes };

// C = op(A) op(B), all row-major. op(A) is m x k (A stored k x m when transposed), op(B) is
// k x n (B stored n x k when transposed), C is m x n.
void matrixMultiply(std::span<const double> a, Transpose transA, std::span<const double> b,
                    Transpose transB, std::span<double> c, std::size_t m, std::size_t k,
                    std::size_t n);
// y = op(A) x with A row-major, `rows` x `cols` as stored; op(A) is A or its transpose.
void matrixVectorMultiply(std::span<const double> a, std::size_t rows, std::size_t cols,
                          Transpose trans, std::span<const double> x, std::span<double> y);

double sum(std::span<const double> values);
double dot(std::span<const double> a, std::span<const double> b);
// out[i] = exp(in[i]); in and out may be the same storage.
void exp(std::span<const double> in, std::span<double> out);
// out[i] = ln(in[i]); in and out may be the same storage.
void naturalLog(std::span<const double> in, std::span<double> out);
// out[i] = in[i] * factor; in and out may be the same storage.
void scale(std::span<const double> in, double factor, std::span<double> out);
// out[i] = a[i] - b[i]
void subtract(std::span<const double> a, std::span<const double> b, std::span<double> out);

// The single-precision product with transpose flags, as the double one above.
void matrixMultiply(std::span<const float> a, Transpose transA, std::span<const float> b,
                    Transpose transB, std::span<float> c, std::size_t m, std::size_t k,
                    std::size_t n);
// y = A x + y with A row-major, `rows` x `cols`: y comes in preset (a bias, say) and is added to.
void matrixVectorMultiplyAdd(std::span<const float> a, std::size_t rows, std::size_t cols,
                             std::span<const float> x, std::span<float> y);
// out[i] = tanh(in[i]); in and out may be the same storage.
void tanh(std::span<const float> in, std::span<float> out);

// out[i] = a[i] / b[i]
void divide(std::span<const float> a, std::span<const float> b, std::span<float> out);
// out[i] = exp(in[i]); in and out may be the same storage.
void exp(std::span<const float> in, std::span<float> out);
// out (cols x rows) = the transpose of in (rows x cols), both row-major; no overlap.
void transpose(std::span<const float> in, std::size_t rows, std::size_t cols,
               std::span<float> out);

void convert(std::span<const float> in, std::span<double> out);
void convert(std::span<const double> in, std::span<float> out);

}  // namespace platform::accel
