#include "accel/Half.hpp"

#include <gtest/gtest.h>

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
    for (const auto& c : cases) {
        EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    }
    EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(halfToFloat(0x0001), 5.9604645e-8f);
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::nanf("")))));
}

TEST(AccelHalf, BulkConversionMatchesScalarIncludingTheTail) {
    std::vector<float> values;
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
    EXPECT_THROW(convertFloatToHalf(values, wrong), std::invalid_argument);
}

}  // namespace
}  // namespace platform::accel
