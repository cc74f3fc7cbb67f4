// The post-filters' defining examples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sonaveil/tts/frontend/AudioPostProcessor.hpp"

namespace sonaveil::audio_post_processor_test {
namespace {

namespace post = AudioPostProcessor;

// A one-sample buffer comes back unchanged from every filter and from the whole chain. A
// two-sample buffer is also left as it is by the shelf, so the shelf needs at least three samples
// before it changes anything.
TEST(AudioPostProcessorTest, ShortBuffersAreLeftAlone) {
    std::vector<float> one{0.5f};
    post::highPass(one, 16000, 80);
    post::lowPass(one, 16000, 80);
    post::highShelf(one, 16000, 6000, -6);
    post::process(one, 16000, -6, true);
    EXPECT_EQ(one, std::vector<float>{0.5f});
    std::vector<float> two{0.5f, -0.25f};
    post::highShelf(two, 16000, 6000, -6);
    EXPECT_EQ(two, (std::vector<float>{0.5f, -0.25f}));
}

// With a constant input of 1, only the first sample survives, because every later sample differs
// from the one before by zero. The step {0, 1} gives alpha, which is about 0.9695 at 80 Hz and 16
// kHz. That means the recursion starts from a zero state while the first sample is written out
// unchanged.
TEST(AudioPostProcessorTest, HighPassStartsFromZeroAndKeepsTheFirstSample) {
    std::vector<float> constant{1, 1, 1, 1};
    post::highPass(constant, 24000, 80);
    EXPECT_EQ(constant, (std::vector<float>{1, 0, 0, 0}));

    std::vector<float> step{0, 1};
    post::highPass(step, 16000, 80);
    // The expected alpha is rebuilt here with 6.283185 standing in for 2π: rc = 1/(80·2π) ≈
    // 0.0019894, dt = 1/16000 = 0.0000625, so alpha = rc/(rc+dt) ≈ 0.9695.
    const float rc = 1.0f / (80.0f * 6.283185f);
    const float alpha = rc / (rc + 1.0f / 16000.0f);
    EXPECT_FLOAT_EQ(step[0], 0.0f);
    EXPECT_FLOAT_EQ(step[1], alpha);
}

TEST(AudioPostProcessorTest, LowPassMovesTowardsAConstantInput) {
    std::vector<float> samples{0, 1, 1};
    post::lowPass(samples, 16000, 1000);
    const float rc = 1.0f / (1000.0f * 6.283185f);
    const float dt = 1.0f / 16000.0f;
    // At 1000 Hz: rc ≈ 0.00015915, so a ≈ 0.2820. Each step closes the fraction a of the remaining
    // gap to the input, so the second 1 gives a + a·(1−a) ≈ 0.4844.
    const float a = dt / (rc + dt);
    EXPECT_FLOAT_EQ(samples[0], 0.0f);
    EXPECT_FLOAT_EQ(samples[1], a);
    EXPECT_FLOAT_EQ(samples[2], a + a * (1 - a));
}

// The sine has amplitude 0.5 and sits on a 0.1 offset, so the energy sums below can take the
// offset out.
std::vector<float> tone(std::size_t n, float hz, float rate) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = 0.5f * std::sin(6.283185f * hz * static_cast<float>(i) / rate) + 0.1f;
    return out;
}

TEST(AudioPostProcessorTest, ShelfAtZeroGainPassesTheSignalAndCutsHighsWhenNegative) {
    // 9000 Hz at a 24 kHz rate lies above the 6000 Hz shelf corner, so a cut should show up in
    // full. At 0 dB the output must match the input to within 1e-5 at every sample.
    const auto input = tone(512, 9000, 24000);
    auto flat = input;
    post::highShelf(flat, 24000, 6000, 0);
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(flat[i], input[i], 1e-5f);

    auto cut = input;
    post::highShelf(cut, 24000, 6000, -12);
    // Only the second half is summed, which skips the filter's start-up. The 0.1 offset is
    // subtracted so that only the tone's energy counts. A −12 dB cut is about a sixteenth in
    // power, and the test asks for less than a quarter.
    double before = 0;
    double after = 0;
    for (std::size_t i = 256; i < input.size(); ++i) {
        before += (input[i] - 0.1f) * (input[i] - 0.1f);
        after += (cut[i] - 0.1f) * (cut[i] - 0.1f);
    }
    EXPECT_LT(after, before * 0.25);
}

// The equality is exact, so the chain must run the same filters in the same order as the
// hand-built reference. With gain 0 or +6 and no low-pass flag, the result is the 80 Hz high-pass
// alone. With −3 it is the high-pass, then the 6000 Hz shelf, then the 10000 Hz low-pass.
TEST(AudioPostProcessorTest, ChainAppliesTheShelfOnlyToCutAndTheLowPassOnlyWhenAsked) {
    const auto input = tone(256, 7000, 24000);
    auto highPassed = input;
    post::highPass(highPassed, 24000, 80);

    for (const float gain : {0.0f, 6.0f}) {
        auto chain = input;
        post::process(chain, 24000, gain, false);
        EXPECT_EQ(chain, highPassed) << gain;
    }
    auto expected = highPassed;
    post::highShelf(expected, 24000, 6000, -3);
    post::lowPass(expected, 24000, 10000);
    auto chain = input;
    post::process(chain, 24000, -3, true);
    EXPECT_EQ(chain, expected);
}

}  // namespace
}  // namespace sonaveil::audio_post_processor_test
