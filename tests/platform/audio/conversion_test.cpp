/*
 * Checks mixToMono, peakLevel and SampleRateConverter. mixToMono averages the channels frame by
 * frame and empties its output for zero frames, and peakLevel gives the largest magnitude.
 * SampleRateConverter::create refuses zero, negative, NaN and infinite rates. Fed a one-second 440
 * Hz tone in blocks of 1024, the converter must keep the length, pitch and level and leave no jump
 * at block borders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "VirtualMicrophone.hpp"
#include "audio/Mixdown.hpp"
#include "audio/SampleRateConverter.hpp"

using platform::audio::PcmBuffer;
using platform::audio::SampleRateConverter;

namespace {

// offset continues the phase from an earlier sample index, so pieces can join into one tone.
std::vector<float> sine(double hz, double rate, size_t count, double amplitude, size_t offset = 0) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude *
                                    std::sin(2 * std::numbers::pi * hz * (i + offset) / rate));
    return out;
}

TEST(MixdownTest, MeanOfChannelsPerFrameAndPeakOfTheResult) {
    const std::vector<float> left{1.0f, -0.5f, 0.25f}, right{0.0f, -0.5f, -0.75f},
        third{0.5f, 0.5f, 0.5f};
    const float* two[] = {left.data(), right.data()};
    const float* three[] = {left.data(), right.data(), third.data()};
    const float* one[] = {right.data()};
    struct Case {
        std::span<const float* const> channels;
        std::vector<float> expected;
    } cases[] = {
        {two, {0.5f, -0.5f, -0.25f}},
        {three, {0.5f, -0.5f / 3.0f, 0.0f}},
        {one, right},
    };
    std::vector<float> mono;
    // For example, with three channels the second frame is (-0.5 - 0.5 + 0.5) / 3 = -0.5/3.
    for (const auto& c : cases) {
        platform::audio::mixToMono(PcmBuffer{c.channels, 3}, mono);
        ASSERT_EQ(mono.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(mono[i], c.expected[i]) << c.channels.size();
    }
    // Zero frames must empty mono, even though it still holds three samples from the previous
    // case.
    platform::audio::mixToMono(PcmBuffer{two, 0}, mono);
    EXPECT_TRUE(mono.empty());
    EXPECT_EQ(platform::audio::peakLevel({}), 0.0f);
    // The peak is a magnitude, so -0.9 gives 0.9.
    EXPECT_EQ(platform::audio::peakLevel(std::vector<float>{0.1f, -0.9f, 0.5f}), 0.9f);
}

TEST(SampleRateConverterTest, RejectsUnusableRates) {
    EXPECT_EQ(SampleRateConverter::create(0, 16000), nullptr);
    EXPECT_EQ(SampleRateConverter::create(-48000, 16000), nullptr);
    // NaN and infinity must be refused like zero and negative rates.
    EXPECT_EQ(SampleRateConverter::create(NAN, 16000), nullptr);
    EXPECT_EQ(SampleRateConverter::create(48000, INFINITY), nullptr);
    EXPECT_NE(SampleRateConverter::create(44100, 16000), nullptr);
}

// A tone cut into capture-sized blocks comes out at the new rate as one continuous tone.
TEST(SampleRateConverterTest, BlockwiseConversionKeepsToneLengthAndContinuity) {
    for (double rate : {48000.0, 44100.0, 96000.0, 8000.0}) {
        auto converter = SampleRateConverter::create(rate, 16000);
        ASSERT_NE(converter, nullptr);
        const size_t total = static_cast<size_t>(rate);  // one second
        const auto input = sine(440, rate, total, 0.5);
        std::vector<float> output;
        // The last block is shorter when the rate is not a multiple of 1024; for example, 44100 =
        // 43*1024 + 68.
        for (size_t pos = 0; pos < total; pos += 1024) {
            const size_t n = std::min<size_t>(1024, total - pos);
            converter->process(std::span(input).subspan(pos, n), output);
        }
        // Only the filter's short tail stays inside the converter.
        EXPECT_NEAR(static_cast<double>(output.size()), 16000.0, 200.0) << rate;
        // Samples 2000 to 14000 leave out the start-up and end of the filter.
        const std::vector<float> middle(output.begin() + 2000, output.begin() + 14000);
        EXPECT_NEAR(testsupport::estimateFrequency(middle, 16000), 440.0, 5.0) << rate;
        // A sine of amplitude 0.5 has an RMS of 0.5/sqrt(2), about 0.354.
        EXPECT_NEAR(testsupport::rms(middle), 0.5 / std::sqrt(2.0), 0.02) << rate;
        // No seam at block borders: neighbouring samples of a 440 Hz tone differ little.
        float maxStep = 0;
        for (size_t i = 1; i < middle.size(); ++i)
            maxStep = std::max(maxStep, std::fabs(middle[i] - middle[i - 1]));
        // The steepest step of 0.5*sin(2*pi*440*t) at 16 kHz is 0.5*2*pi*440/16000, about 0.086;
        // with 10% margin, any seam would exceed this.
        EXPECT_LT(maxStep, 0.5f * 2 * std::numbers::pi * 440 / 16000 * 1.1) << rate;
    }
}

}  // namespace
