/*
 * Tests AudioWAV::data, which builds a mono 16-bit PCM WAV in memory with a 44-byte header. The
 * tests check every header field, scaling of the samples to full scale, and which sample rates are
 * refused. The local helpers read little-endian fields and samples back out of the returned bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "sonaveil/foundation/AudioWAV.hpp"

using sonaveil::AudioWAV;

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to uint32 before the 24-bit shift so it never shifts into the sign
    // bit of an int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
    std::vector<std::int16_t> out;
    // Samples start right after the 44-byte header; an odd last byte is ignored.
    for (std::size_t at = 44; at + 1 < b.size(); at += 2)
        out.push_back(static_cast<std::int16_t>(u16(b, at)));
    return out;
}

}  // namespace

TEST(AudioWAVTest, WritesTheCanonicalHeader) {
    const auto bytes = AudioWAV::data(std::vector<float>{0.1f, 0.2f, 0.3f}, 24000);
    // Three samples × 2 bytes give 6 data bytes and 50 in all. The RIFF size excludes its own 8
    // bytes (42), and the byte rate is 24000 × 2 = 48000.
    ASSERT_EQ(bytes.size(), 50u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u32(bytes, 4), 42u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(u16(bytes, 20), 1u);
    EXPECT_EQ(u16(bytes, 22), 1u);
    EXPECT_EQ(u32(bytes, 24), 24000u);
    EXPECT_EQ(u32(bytes, 28), 48000u);
    EXPECT_EQ(u16(bytes, 32), 2u);
    EXPECT_EQ(u16(bytes, 34), 16u);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(bytes, 40), 6u);

    const auto empty = AudioWAV::data({}, 16000);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(u32(empty, 40), 0u);

    // The rate field is truncated to 22050, but the byte rate is computed from the unrounded rate:
    // 22050.5 × 2 = 44101.
    const auto fractional = AudioWAV::data({}, 22050.5);
    EXPECT_EQ(u32(fractional, 24), 22050u);
    EXPECT_EQ(u32(fractional, 28), 44101u);
}

TEST(AudioWAVTest, NormalisesToFullScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<float> in;
        std::vector<std::int16_t> out;
    } cases[] = {
        {"peak 0.5 scales up", {0.25f, -0.5f}, {16383, -32767}},
        {"zeros stay zeros", {0.0f, 0.0f, 0.0f}, {0, 0, 0}},
        {"quiet recording", {0.01f, -0.005f, 0.0025f}, {32767, -16383, 8191}},
        {"loud recording", {-4.0f, 2.0f}, {-32767, 16383}},
        {"NaN peak leaves samples as they are", {0.5f, nan, -2.0f}, {16383, 32767, -32767}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(samplesOf(AudioWAV::data(c.in, 16000)), c.out);
    }
}

TEST(AudioWAVTest, RefusesRatesTheHeaderCannotHold) {
    EXPECT_THROW(AudioWAV::data({}, -1.0), std::invalid_argument);
    EXPECT_THROW(AudioWAV::data({}, std::nan("")), std::invalid_argument);
    // 3e9 is below 2^32, but its byte rate of 6e9 is not. A rate of 0 is still accepted.
    EXPECT_THROW(AudioWAV::data({}, 3e9), std::invalid_argument);
    EXPECT_NO_THROW(AudioWAV::data({}, 0.0));
}
