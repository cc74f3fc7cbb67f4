/*
 * Checks the double and float matrix products for every combination of transpose flags against a
 * triple loop computed in double, along with matrix-vector multiply and multiply-add, tanh, the
 * elementwise routines and precision conversions. The helper at reads a logical element through a
 * transpose flag, so the reference loop stays the same whatever the stored layout. Each routine
 * must also reject buffers of the wrong length with invalid_argument.
 */
#include "accel/VectorExtras.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace platform::accel {
namespace {

// Element (r, c) of a row-major matrix stored with `cols` columns, read through a transpose flag.
double at(const std::vector<double>& m, std::size_t storedCols, Transpose t, std::size_t r,
          std::size_t c) {
    // With the transpose flag set, the logical element (r, c) is read from stored position (c, r).
    return t == Transpose::yes ? m[c * storedCols + r] : m[r * storedCols + c];
}

TEST(AccelVectorExtras, DoubleProductsHonourEveryTransposeFlag) {
    const std::size_t m = 3, k = 4, n = 2;
    std::vector<double> a(m * k), b(k * n);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.5 * static_cast<double>(i) - 1.0;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 1.0 + static_cast<double>(i * i) / 7.0;
    for (const auto ta : {Transpose::no, Transpose::yes}) {
        for (const auto tb : {Transpose::no, Transpose::yes}) {
            // A transposed A is stored as k by m, so its rows hold m columns; likewise a
            // transposed B holds k columns.
            const std::size_t aCols = ta == Transpose::yes ? m : k;
            const std::size_t bCols = tb == Transpose::yes ? k : n;
            // Prefilling with -99 makes any element the product leaves unwritten fail the
            // comparison.
            std::vector<double> c(m * n, -99.0);
            matrixMultiply(a, ta, b, tb, c, m, k, n);
            for (std::size_t r = 0; r < m; ++r) {
                for (std::size_t col = 0; col < n; ++col) {
                    double expected = 0.0;
                    for (std::size_t j = 0; j < k; ++j)
                        expected += at(a, aCols, ta, r, j) * at(b, bCols, tb, j, col);
                    EXPECT_NEAR(c[r * n + col], expected, 1e-12);
                }
            }
        }
    }
    std::vector<double> y(3);
    matrixVectorMultiply(a, m, k, Transpose::no, std::vector<double>{1, 0, 0, 2}, y);
    // x = [1, 0, 0, 2] takes columns 0 and 3 of each 4-wide row, so row r gives a[4r] + 2·a[4r+3].
    EXPECT_THAT(y, ::testing::ElementsAre(a[0] + 2 * a[3], a[4] + 2 * a[7], a[8] + 2 * a[11]));
    std::vector<double> yt(4);
    // A transposed product with all ones sums each column: yt[j] = a[j] + a[4+j] + a[8+j].
    matrixVectorMultiply(a, m, k, Transpose::yes, std::vector<double>{1, 1, 1}, yt);
    for (std::size_t j = 0; j < k; ++j) EXPECT_DOUBLE_EQ(yt[j], a[j] + a[4 + j] + a[8 + j]);

    std::vector<double> wrong(5);
    // The output has 5 elements where m·n is 6.
    EXPECT_THROW(matrixMultiply(a, Transpose::no, b, Transpose::no, wrong, m, k, n),
                 std::invalid_argument);
    // A transposed product over 3 by 4 needs an output of 4 elements, not 3.
    EXPECT_THROW(matrixVectorMultiply(a, m, k, Transpose::yes, y, y), std::invalid_argument);
}

TEST(AccelVectorExtras, FloatProductsHonourEveryTransposeFlagAndAddOntoAPresetVector) {
    const std::size_t m = 5, k = 7, n = 3;
    std::vector<float> a(m * k), b(k * n);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.25f * static_cast<float>(i % 9) - 1.0f;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.5f + static_cast<float>(i * i % 11) / 8.0f;
    // Double copies of A and B let the reference sums run in higher precision than the float
    // products.
    const std::vector<double> ad(a.begin(), a.end()), bd(b.begin(), b.end());
    for (const auto ta : {Transpose::no, Transpose::yes}) {
        for (const auto tb : {Transpose::no, Transpose::yes}) {
            const std::size_t aCols = ta == Transpose::yes ? m : k;
            const std::size_t bCols = tb == Transpose::yes ? k : n;
            std::vector<float> c(m * n, -99.0f);
            matrixMultiply(a, ta, b, tb, c, m, k, n);
            for (std::size_t r = 0; r < m; ++r) {
                for (std::size_t col = 0; col < n; ++col) {
                    double expected = 0.0;
                    for (std::size_t j = 0; j < k; ++j)
                        expected += at(ad, aCols, ta, r, j) * at(bd, bCols, tb, j, col);
                    EXPECT_NEAR(c[r * n + col], expected, 1e-5) << r << "," << col;
                }
            }
        }
    }
    // y = A x + y: the preset values are kept and added to, never overwritten.
    std::vector<float> x(k), y(m);
    for (std::size_t j = 0; j < k; ++j) x[j] = static_cast<float>(j) - 3.0f;
    for (std::size_t r = 0; r < m; ++r) y[r] = 10.0f * static_cast<float>(r + 1);
    const std::vector<float> preset = y;
    matrixVectorMultiplyAdd(a, m, k, x, y);
    for (std::size_t r = 0; r < m; ++r) {
        double expected = preset[r];
        for (std::size_t j = 0; j < k; ++j) expected += ad[r * k + j] * x[j];
        EXPECT_NEAR(y[r], expected, 1e-5);
    }

    std::vector<float> wrong(4);
    EXPECT_THROW(matrixMultiply(a, Transpose::yes, b, Transpose::no, wrong, m, k, n),
                 std::invalid_argument);
    // x must have k = 7 elements; passing the 5-element y is rejected.
    EXPECT_THROW(matrixVectorMultiplyAdd(a, m, k, y, y), std::invalid_argument);
    // With the sizes swapped to 7 and 5, x of 7 and y of 5 no longer match, so the call is
    // rejected.
    EXPECT_THROW(matrixVectorMultiplyAdd(a, k, m, x, y), std::invalid_argument);
}

TEST(AccelVectorExtras, TanhMatchesTheLibraryAndSaturates) {
    // Large inputs and infinities check saturation to ±1, and -0 checks that the sign is kept.
    std::vector<float> v{0.0f, -0.0f, 1e-6f, 0.3f, -0.7f, 1.5f, -4.0f, 9.5f, 40.0f, -1e30f,
                         INFINITY, -INFINITY};
    const std::vector<float> in = v;
    tanh(v, v);  // in place
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_NEAR(v[i], std::tanh(static_cast<double>(in[i])), 1e-7) << in[i];
    }
    EXPECT_TRUE(std::signbit(v[1]));
    std::vector<float> nan{NAN};
    tanh(nan, nan);
    EXPECT_TRUE(std::isnan(nan[0]));
    // Input and output lengths differ (12 against 1).
    EXPECT_THROW(tanh(in, nan), std::invalid_argument);
}

TEST(AccelVectorExtras, ElementwiseRoutinesAndConversions) {
    const std::vector<double> d{0.0, 1.0, -2.0};
    std::vector<double> out(3);
    exp(d, out);
    EXPECT_THAT(out, ::testing::ElementsAre(1.0, std::exp(1.0), std::exp(-2.0)));
    naturalLog(out, out);
    EXPECT_THAT(out, ::testing::ElementsAre(0.0, 1.0, -2.0));
    // Traced: d = [0, 1, -2] scaled by 3 gives [0, 3, -6]; subtracting d gives [0, 2, -4]; the sum
    // of d is -1, and the dot product is 0 + 2 + 8 = 10.
    scale(d, 3.0, out);
    EXPECT_THAT(out, ::testing::ElementsAre(0.0, 3.0, -6.0));
    subtract(out, d, out);
    EXPECT_THAT(out, ::testing::ElementsAre(0.0, 2.0, -4.0));
    EXPECT_DOUBLE_EQ(sum(d), -1.0);
    EXPECT_DOUBLE_EQ(dot(d, out), 10.0);

    std::vector<float> f(3);
    divide(std::vector<float>{1, 6, 1}, std::vector<float>{2, 3, 0}, f);
    // Division by zero follows IEEE rules and yields infinity.
    EXPECT_THAT(f, ::testing::ElementsAre(0.5f, 2.0f, INFINITY));
    // A one-element span output shows that sizes only need to match each other, not the buffer
    // behind them.
    exp(std::vector<float>{0.0f}, std::span<float>(f).first(1));
    EXPECT_EQ(f[0], 1.0f);
    std::vector<float> t(6);
    // The 2-by-3 row-major [[1,2,3],[4,5,6]] becomes the 3-by-2 [[1,4],[2,5],[3,6]].
    transpose(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3, t);
    EXPECT_THAT(t, ::testing::ElementsAre(1, 4, 2, 5, 3, 6));

    std::vector<double> widened(2);
    convert(std::vector<float>{0.1f, -3.0f}, widened);
    // Widening is exact, so the result is 0.1f's float value, not the double 0.1.
    EXPECT_THAT(widened, ::testing::ElementsAre(static_cast<double>(0.1f), -3.0));
    std::vector<float> narrowed(2);
    convert(std::vector<double>{0.1, 1e300}, narrowed);
    // 1e300 is beyond float range and narrows to infinity.
    EXPECT_THAT(narrowed, ::testing::ElementsAre(0.1f, INFINITY));
    // The input and output lengths must match.
    EXPECT_THROW(convert(std::vector<double>{1.0}, narrowed), std::invalid_argument);
}

}  // namespace
}  // namespace platform::accel
