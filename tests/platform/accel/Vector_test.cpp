/*
 * Checks the accel vector routines against hand-worked values and against a plain one-by-one scan.
 * The max and min searches are held to these rules: ties go to the lowest index, NaN never wins,
 * and an empty or all-NaN input gives -infinity for max and +infinity for min, at index 0. The
 * search inputs are sized around the block widths the routines scan in. The reductions and
 * elementwise operations are checked for their results, for writing into their own input, and for
 * throwing std::invalid_argument on mismatched lengths, a zero stride or inverted clip bounds.
 */
#include "accel/Vector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace platform::accel {
namespace {

// Shared infinity: -kInf is the expected max and kInf the expected min when no number is found.
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(AccelVector, MaxAndMinWithIndexPreferTheLowestIndexOnTies) {
    // One input together with the expected value and index of both its maximum and its minimum.
    struct Case {
        std::vector<float> values;
        float max;
        std::size_t maxIndex;
        float min;
        std::size_t minIndex;
    };
    // An empty tag to nanf gives a quiet NaN, which compares false with everything.
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {{}, -kInf, 0, kInf, 0},
        {{3.0f}, 3.0f, 0, 3.0f, 0},
        {{1.0f, 5.0f, 5.0f, -2.0f, -2.0f}, 5.0f, 1, -2.0f, 3},
        {{-kInf, -kInf}, -kInf, 0, -kInf, 0},
        {{nan, 2.0f, nan, 7.0f}, 7.0f, 3, 2.0f, 1},
        // Longer than one block of lanes: ties across lanes and a winner in the tail.
        {{0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 1}, 4.0f, 1, 0.0f, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nan, 0, 0, 0, 0, 0, 0, 9}, 9.0f, 17, 0.0f, 0},
        {{nan, nan, nan, nan, nan, nan, nan, nan, nan}, -kInf, 0, kInf, 0},
    };
    // Each case is checked both ways, e.g. {1, 5, 5, -2, -2} must give max 5 at index 1 and min -2
    // at index 3, the first of each tie.
    for (const auto& c : cases) {
        const auto mx = maxWithIndex(c.values);
        const auto mn = minWithIndex(c.values);
        EXPECT_EQ(mx.value, c.max);
        EXPECT_EQ(mx.index, c.maxIndex);
        EXPECT_EQ(mn.value, c.min);
        EXPECT_EQ(mn.index, c.minIndex);
    }
    // Long runs, scanned in wide blocks: the first of equal maxima in a later block, NaN between,
    // -0 before +0, and a maximum in the tail.
    std::vector<float> values(53, -1.0f);
    // A NaN before both maxima must neither be chosen nor hide the later values.
    values[5] = nan;
    values[21] = 4.0f;
    values[37] = 4.0f;
    // Indices 21 and 37 both hold 4, so the earlier one, 21, is expected.
    EXPECT_EQ(maxWithIndex(values).index, 21u);
    values[52] = 9.0f;
    // A strictly larger value at the very last index (52 of 53) beats the earlier ties.
    EXPECT_EQ(maxWithIndex(values).index, 52u);
    std::vector<float> zeros(40, nan);
    // -0 and +0 compare equal, so the first of them wins; signbit confirms that the -0 itself is
    // returned.
    zeros[19] = -0.0f;
    zeros[33] = 0.0f;
    const auto zero = maxWithIndex(zeros);
    EXPECT_EQ(zero.index, 19u);
    EXPECT_TRUE(std::signbit(zero.value));
    EXPECT_EQ(maxWithIndex(std::vector<float>(40, nan)).index, 0u);
}

// The first index of the largest number, scanned one by one; NaN never wins.
MaxWithIndex plainMax(const std::vector<float>& values) {
    // Starting at -infinity with found false lets the first non-NaN element be taken even when it
    // equals -infinity. For example, {NaN, -inf} gives index 1. After that, only strictly greater
    // values replace it, so ties keep the first index.
    MaxWithIndex best{-kInf, 0};
    bool found = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > best.value || (!found && values[i] == best.value)) {
            best = {values[i], i};
            found = true;
        }
    }
    return best;
}

TEST(AccelVector, MaxWithIndexOverLongRunsMatchesAPlainScan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Lengths around the widest block (64) and a whole vocabulary, with the maximum at the start,
    // inside a block, at a block's last element and in the tail, tied, behind NaN and as -0/+0.
    for (const std::size_t n : {64u, 65u, 127u, 128u, 1000u, 151936u, 151939u}) {
        for (const std::size_t at :
             {std::size_t{0}, std::size_t{17}, std::size_t{63}, n / 2, n - 1}) {
            std::vector<float> values(n);
            for (std::size_t i = 0; i < n; ++i)
                values[i] = static_cast<float>(i % 97) * 0.01f - 2.0f;
            values[at] = 5.0f;
            EXPECT_EQ(maxWithIndex(values).index, plainMax(values).index) << n << " " << at;
            // The tie three places later must lose to the earlier 5.
            if (at + 3 < n) values[at + 3] = 5.0f;  // a later tie loses
            // A NaN right before the maximum must not be picked up.
            if (at > 0) values[at - 1] = nan;
            EXPECT_EQ(maxWithIndex(values).index, at) << n << " " << at;
            std::fill(values.begin(), values.end(), -kInf);
            values[at] = nan;
            // Every element is -inf except a NaN at position at, so the first -inf wins: index 1
            // when the NaN sits at 0, otherwise index 0.
            EXPECT_EQ(maxWithIndex(values).index, at == 0 ? 1u : 0u) << n << " " << at;
            std::fill(values.begin(), values.end(), nan);
            values[at] = -0.0f;
            // +0 goes at the last index, or at the one before it when at is the last index, so
            // that it does not overwrite the -0.
            values[n - 1 - (at == n - 1 ? 1 : 0)] = 0.0f;
            const auto zero = maxWithIndex(values);
            EXPECT_EQ(zero.index, plainMax(values).index) << n << " " << at;
            // -0 == 0 holds, so this accepts either sign; the index check above decides which zero
            // was chosen.
            EXPECT_EQ(zero.value, 0.0f);
        }
        // An all-NaN run of any length gives index 0.
        EXPECT_EQ(maxWithIndex(std::vector<float>(n, nan)).index, 0u);
    }
}

TEST(AccelVector, ReductionsAndElementwiseOperations) {
    const std::vector<float> a = {1, 2, 3, 4};
    const std::vector<float> b = {0.5f, -1, 2, 0};
    EXPECT_FLOAT_EQ(sum(a), 10.0f);
    EXPECT_FLOAT_EQ(mean(a), 2.5f);
    // The mean of an empty vector is 0, not a division by zero.
    EXPECT_FLOAT_EQ(mean(std::vector<float>{}), 0.0f);
    EXPECT_FLOAT_EQ(sumOfSquares(a), 30.0f);
    // 1*0.5 + 2*(-1) + 3*2 + 4*0 = 4.5.
    EXPECT_FLOAT_EQ(dot(a, b), 0.5f - 2 + 6);

    std::vector<float> out(4);
    add(a, b, out);
    EXPECT_THAT(out, ::testing::ElementsAre(1.5f, 1, 5, 4));
    multiply(a, b, out);
    EXPECT_THAT(out, ::testing::ElementsAre(0.5f, -2, 6, 0));
    square(b, out);
    EXPECT_THAT(out, ::testing::ElementsAre(0.25f, 1, 4, 0));
    squaredMagnitude(a, b, out);
    // Per element a*a + b*b: 1+0.25, 4+1, 9+4, 16+0.
    EXPECT_THAT(out, ::testing::ElementsAre(1.25f, 5, 13, 16));
    out = a;
    // The same vector is both source and destination.
    scale(out, -2.0f, out);  // in place
    EXPECT_THAT(out, ::testing::ElementsAre(-2, -4, -6, -8));
    fill(out, 7.0f);
    EXPECT_THAT(out, ::testing::Each(7.0f));

    std::vector<float> shorter(3);
    // An output shorter than the inputs is rejected instead of being written past its end.
    EXPECT_THROW(add(a, b, shorter), std::invalid_argument);
    EXPECT_THROW(dot(a, shorter), std::invalid_argument);
}

TEST(AccelVector, StridedCopyHonoursBothStrides) {
    const std::vector<float> src = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> dst(6, -1.0f);
    // Three elements are copied; the source steps by 3 and the destination by 2, so the odd
    // destination slots keep -1.
    copyStrided(3, src.data(), 3, dst.data(), 2);  // src 0,3,6 -> dst 0,2,4
    EXPECT_THAT(dst, ::testing::ElementsAre(0, -1, 3, -1, 6, -1));
    // A zero source stride is rejected.
    EXPECT_THROW(copyStrided(1, src.data(), 0, dst.data(), 1), std::invalid_argument);
}

TEST(AccelVector, MatrixProductsMatchHandComputedValues) {
    // A = [[1 2 3] [4 5 6]], x = [1 0 -1]
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    const std::vector<float> x = {1, 0, -1};
    std::vector<float> y(2);
    // A is row-major 2x3: 1*1 + 2*0 + 3*(-1) = -2 and 4 - 6 = -2.
    matrixVectorMultiply(a, 2, 3, x, y);
    EXPECT_THAT(y, ::testing::ElementsAre(-2, -2));

    // B = [[1 0] [0 1] [1 1]] -> C = [[4 5] [10 11]]
    const std::vector<float> b = {1, 0, 0, 1, 1, 1};
    std::vector<float> c(4);
    // The arguments are rows 2, inner 3, columns 2; for example C[0][0] = 1*1 + 2*0 + 3*1 = 4.
    matrixMultiply(a, b, c, 2, 3, 2);
    EXPECT_THAT(c, ::testing::ElementsAre(4, 5, 10, 11));

    // Claiming 3 rows of 3 needs 9 elements, but a holds 6.
    EXPECT_THROW(matrixVectorMultiply(a, 3, 3, x, y), std::invalid_argument);
}

TEST(AccelVector, NaturalLogAndPreEmphasisWorkInPlace) {
    std::vector<float> values = {1.0f, std::exp(2.0f), 0.0f};
    naturalLog(values, values);
    EXPECT_FLOAT_EQ(values[0], 0.0f);
    EXPECT_FLOAT_EQ(values[1], 2.0f);
    // The log of 0 is -infinity, not an exception.
    EXPECT_EQ(values[2], -kInf);

    // The carried sample keeps an in-place run from reading its own output.
    std::vector<float> signal = {1.0f, 2.0f, 4.0f, 8.0f};
    // out[i] = x[i] - 0.5*previous, where previous starts at the carried 2.0: 1-1=0, 2-0.5=1.5,
    // 4-1=3, 8-2=6.
    preEmphasis(signal, 0.5f, 2.0f, signal);
    EXPECT_THAT(signal, ::testing::ElementsAre(0.0f, 1.5f, 3.0f, 6.0f));

    std::vector<float> shorter(3);
    EXPECT_THROW(naturalLog(signal, shorter), std::invalid_argument);
    EXPECT_THROW(preEmphasis(signal, 0.5f, 0.0f, shorter), std::invalid_argument);
}

TEST(AccelVector, Log10ClipAndScalarAddWorkInPlace) {
    const float kMax = std::numeric_limits<float>::max();
    std::vector<float> values = {0.0f, 1e-12f, 100.0f, kInf};
    // Clipping to [1e-10, FLT_MAX] raises 0 and 1e-12 and lowers infinity, so the log10 after it
    // stays finite.
    clip(values, 1e-10f, kMax, values);
    EXPECT_THAT(values, ::testing::ElementsAre(1e-10f, 1e-10f, 100.0f, kMax));
    log10(values, values);
    EXPECT_FLOAT_EQ(values[0], -10.0f);
    EXPECT_FLOAT_EQ(values[2], 2.0f);
    // log10 of FLT_MAX is about 38.53.
    EXPECT_NEAR(values[3], 38.53f, 0.01f);
    addScalar(values, 4.0f, values);
    // -10 + 4 = -6.
    EXPECT_FLOAT_EQ(values[0], -6.0f);

    std::vector<float> shorter(3);
    EXPECT_THROW(log10(values, shorter), std::invalid_argument);
    EXPECT_THROW(clip(values, 0.0f, 1.0f, shorter), std::invalid_argument);
    // A lower bound above the upper bound is rejected.
    EXPECT_THROW(clip(values, 2.0f, 1.0f, values), std::invalid_argument);
    EXPECT_THROW(addScalar(values, 1.0f, shorter), std::invalid_argument);
}

}  // namespace
}  // namespace platform::accel
