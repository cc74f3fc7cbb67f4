/*
 * Checks float-to-half conversion bit by bit, bulk conversion against the scalar routines, and
 * halfMaxWithIndex against maxWithIndex over the same values widened to float. halfMaxWithIndex is
 * run through every scan returned by availableHalfScans, and the cases cover ties, NaNs, signed
 * zeros, infinities and subnormals placed at many offsets, so each scan's wide blocks and tails
 * are all exercised.
 */
#include "accel/Half.hpp"

#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace platform::accel {
namespace {

TEST(AccelHalf, ScalarConversionRoundsToNearestEven) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const std::vector<Case> cases = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},  // largest finite half
        {70000.0f, 0x7C00},  // overflows to infinity
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {5.9604645e-8f, 0x0001},          // smallest subnormal
        {1.0f + 1.0f / 2048.0f, 0x3C00},  // halfway: ties to even (down)
        {1.0f + 3.0f / 2048.0f, 0x3C02},  // halfway: ties to even (up)
        {1e-9f, 0x0000},                  // underflows to zero
    };
    // Ties worked out: 1 + 1/2048 lies halfway between 0x3C00 and 0x3C01 and goes to the even
    // 0x3C00, while 1 + 3/2048 lies between 0x3C01 and 0x3C02 and goes to 0x3C02.
    for (const auto& c : cases) {
        EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    }
    EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(halfToFloat(0x0001), 5.9604645e-8f);
    // Only NaN-ness is checked, not the payload bits.
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::nanf("")))));
}

TEST(AccelHalf, BulkConversionMatchesScalarIncludingTheTail) {
    std::vector<float> values;
    // 37 generated values plus 1e6, which overflows half to infinity, give an odd count of 38, so
    // the bulk routines must handle a tail.
    for (int i = 0; i < 37; ++i) values.push_back(static_cast<float>(i) * 0.37f - 5.0f + 1e-4f * i);
    values.push_back(1e6f);
    std::vector<std::uint16_t> halves(values.size());
    convertFloatToHalf(values, halves);
    std::vector<float> back(values.size());
    convertHalfToFloat(halves, back);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(halves[i], floatToHalf(values[i])) << i;
        EXPECT_EQ(back[i], halfToFloat(halves[i])) << i;
    }
    std::vector<std::uint16_t> wrong(3);
    // An output shorter than the input is rejected.
    EXPECT_THROW(convertFloatToHalf(values, wrong), std::invalid_argument);
}

TEST(AccelHalf, MaxWithIndexOverHalvesAgreesWithTheFloatScanOnEveryPath) {
    constexpr std::uint16_t one = 0x3C00, five = 0x4500, minusOne = 0xBC00, inf = 0x7C00,
                            minusInf = 0xFC00, zero = 0x0000, minusZero = 0x8000, quietNaN = 0x7E00,
                            minusNaN = 0xFE00, payloadNaN = 0x7C01, tiny = 0x0001, tiny2 = 0x0002,
                            minusTiny = 0x8001, largest = 0x7BFF;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<std::uint16_t> halves;
        float max;
        std::size_t index;
    };
    // An empty input yields negative infinity at index 0; on ties the lowest index wins, and NaN
    // is never the maximum.
    const std::vector<Case> cases = {
        {{}, -kInf, 0},
        {{one}, 1.0f, 0},
        {{one, five, minusOne, five}, 5.0f, 1},  // tie: the lowest index
        {{minusOne, minusOne}, -1.0f, 0},
        {{quietNaN, one, payloadNaN, five, minusNaN}, 5.0f, 3},  // NaN never wins
        {{quietNaN, minusNaN, payloadNaN}, -kInf, 0},            // nothing is a number
        {{quietNaN, minusInf, minusInf}, -kInf, 1},
        {{largest, inf, one, inf}, kInf, 1},
        {{minusOne, minusZero, zero}, -0.0f, 1},  // -0 and +0 are equal
        {{minusOne, zero, minusZero}, 0.0f, 1},
        {{minusTiny, tiny, tiny2, tiny2}, halfToFloat(tiny2), 2},  // subnormals keep their order
        {{minusTiny, minusZero}, -0.0f, 1},
    };
    // Each case also sits behind NaNs and before more NaNs, so its values fall in the middle
    // of wide blocks and in the tails of every scan.
    for (const HalfScan scan : availableHalfScans()) {
        for (const auto& c : cases) {
            // Leading padding of 0, 5, 37 and 70 moves each case across block boundaries, and
            // trailing padding of up to 90 NaNs fills the tails.
            for (const std::size_t before : {0, 5, 37, 70}) {
                for (const std::size_t after : {0, 3, 90}) {
                    std::vector<std::uint16_t> halves(before, quietNaN);
                    halves.insert(halves.end(), c.halves.begin(), c.halves.end());
                    halves.insert(halves.end(), after, minusNaN);
                    // Without any number the answer stays index 0.
                    const bool number = std::any_of(c.halves.begin(), c.halves.end(), [](auto h) {
                        return !std::isnan(halfToFloat(h));
                    });
                    // For example, the {one, five, minusOne, five} case with 37 leading NaNs
                    // expects index 1 + 37 = 38.
                    const std::size_t index = c.index + (number ? before : 0);
                    const auto got = halfMaxWithIndex(halves, scan);
                    const std::string where = "scan " + std::to_string(static_cast<int>(scan)) +
                                              ", " + std::to_string(before) + " before, " +
                                              std::to_string(halves.size()) + " in all";
                    EXPECT_EQ(got.index, index) << where;
                    EXPECT_EQ(got.value, c.max) << where;
                    // EXPECT_EQ treats -0 and +0 as equal, so the sign is checked on its own.
                    EXPECT_EQ(std::signbit(got.value), std::signbit(c.max)) << where;

                    std::vector<float> floats(halves.size());
                    convertHalfToFloat(halves, floats);
                    // The float scan over the same values serves as an independent reference for
                    // index and sign.
                    const auto reference = maxWithIndex(floats);
                    EXPECT_EQ(reference.index, got.index) << where;
                    EXPECT_EQ(std::signbit(reference.value), std::signbit(got.value)) << where;
                }
            }
        }
    }
    // The portable scan is always offered, and it comes last.
    EXPECT_EQ(availableHalfScans().back(), HalfScan::portable);
}

TEST(AccelHalf, MaxWithIndexOverLongRunsFindsTheFirstMaximumWhereverItLies) {
    // Long enough to be scanned in several pieces, with a tail after the last wide block.
    constexpr std::size_t n = 9000 + 5;
    // Each case starts from a run of n copies of fill, and set then overrides single positions, so
    // the expected index is the first position holding the maximum.
    constexpr std::uint16_t minusOne = 0xBC00, two = 0x4000, three = 0x4200, minusInf = 0xFC00,
                            zero = 0x0000, minusZero = 0x8000, nan = 0x7E00;
    struct Case {
        std::vector<std::pair<std::size_t, std::uint16_t>> set;  // over a run of -1
        std::uint16_t fill;
        std::size_t index;
    };
    const std::vector<Case> cases = {
        {{{3000, two}, {7000, two}}, minusOne, 3000},
        {{{3000, two}, {1001, two}}, minusOne, 1001},      // the later one in a lower lane
        {{{4095, three}, {4096, three}}, minusOne, 4095},  // equal maxima across a boundary
        {{{100, two}, {8000, three}, {8500, three}}, minusOne, 8000},
        {{{2000, two}, {n - 2, three}}, minusOne, n - 2},  // in the tail
        {{{n - 1, two}, {n - 3, two}}, minusOne, n - 3},
        {{{6000, minusInf}, {7000, minusInf}}, nan, 6000},  // nothing above -infinity
        {{}, nan, 0},                                       // nothing is a number
        {{{5000, minusZero}, {5001, zero}, {200, minusInf}}, nan, 5000},
        {{{8999, zero}, {3, nan}}, minusZero, 0},  // every zero is a maximum
    };
    for (const HalfScan scan : availableHalfScans()) {
        for (const auto& c : cases) {
            std::vector<std::uint16_t> halves(n, c.fill);
            for (const auto& [at, bits] : c.set) halves[at] = bits;
            const auto got = halfMaxWithIndex(halves, scan);
            EXPECT_EQ(got.index, c.index) << "scan " << static_cast<int>(scan);
            std::vector<float> floats(n);
            convertHalfToFloat(halves, floats);
            const auto reference = maxWithIndex(floats);
            EXPECT_EQ(got.index, reference.index);
            EXPECT_EQ(std::signbit(got.value), std::signbit(reference.value));
            // Value, index and sign must all agree with the float scan, including when nothing is
            // a number.
            EXPECT_EQ(got.value, reference.value);
        }
    }
}

}  // namespace
}  // namespace platform::accel
