/*
 * Checks that Qwen3RoPE precomputes cosine and sine tables of 512 positions by 128 columns, stored
 * row after row at position * 128 + column. It also checks that computeRange, fill and compute
 * give the same values as the table for any position, including positions past 511 that the table
 * does not hold. Each row uses 64 frequencies, invFreq[j] = 1e6^(-2j/128), repeated in both halves
 * of the row.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3RoPE.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonaveil {
namespace {

TEST(Qwen3RoPE, TableRowsRepeatTheirFrequenciesInBothHalves) {
    const Qwen3RoPE rope;
    ASSERT_EQ(rope.cosTable.size(), 512u * 128u);
    for (int j = 0; j < 128; ++j) {
        // Position 0 has angle zero in every column, so its cosine is 1 and its sine is 0.
        EXPECT_EQ(rope.cosTable[j], 1.0f);
        EXPECT_EQ(rope.sinTable[j], 0.0f);
    }
    for (std::size_t p = 0; p < 512; ++p) {
        for (std::size_t j = 0; j < 64; ++j) {
            // Column j and column j + 64 share a frequency, so the two halves of each row are
            // equal.
            ASSERT_EQ(rope.cosTable[p * 128 + j], rope.cosTable[p * 128 + j + 64]) << p;
            ASSERT_EQ(rope.sinTable[p * 128 + j], rope.sinTable[p * 128 + j + 64]) << p;
        }
    }
    // Row 1 holds the frequencies themselves as angles: 1, then down to 1e6^(-126/128).
    EXPECT_FLOAT_EQ(rope.sinTable[128], std::sin(1.0f));
    EXPECT_NEAR(rope.invFreq[63], std::pow(1e6, -126.0 / 128.0), 1e-9);
}

TEST(Qwen3RoPE, RowsPastTheTableAreComputedLikeTheTable) {
    const Qwen3RoPE rope;
    const auto [cosines, sines] = rope.computeRange(500, 20);
    ASSERT_EQ(cosines.size(), 20u * 128u);
    // computeRange(500, 20) covers positions 500 to 519. Its first 12 rows, positions 500 to 511,
    // lie inside the table and must match it exactly.
    for (std::size_t i = 0; i < 12 * 128; ++i) {
        ASSERT_EQ(cosines[i], rope.cosTable[500 * 128 + i]) << i;
        ASSERT_EQ(sines[i], rope.sinTable[500 * 128 + i]) << i;
    }
    std::vector<float> c(128);
    std::vector<float> s(128);
    rope.fill(511, c.data(), s.data());
    EXPECT_TRUE(std::equal(c.begin(), c.end(), rope.cosTable.begin() + 511 * 128));
    // Position 512 is the first one outside the table, so fill must agree with row 12 of
    // computeRange, which holds that same position.
    rope.fill(512, c.data(), s.data());
    EXPECT_TRUE(std::equal(c.begin(), c.end(), cosines.begin() + 12 * 128));
    EXPECT_TRUE(std::equal(s.begin(), s.end(), sines.begin() + 12 * 128));
    // Column 0 has frequency 1, so its angle is the position itself.
    EXPECT_FLOAT_EQ(c[0], std::cos(512.0f));
    const auto [one, oneSin] = rope.compute(3);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), rope.cosTable.begin() + 3 * 128));
}

}  // namespace
}  // namespace sonaveil
