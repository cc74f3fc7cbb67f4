#include "sonaveil/llm_asr/qwen3/WhisperMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace sonaveil {
namespace {

std::vector<float> tone(std::size_t n, float frequency, float amplitude) {
    std::vector<float> audio(n);
    for (std::size_t i = 0; i < n; ++i) {
        audio[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * frequency *
                                        static_cast<float>(i) / 16000.0f);
    }
    return audio;
}

TEST(WhisperMelSpectrogram, FrameCountsFollowTheHop) {
    WhisperMelSpectrogram mel;
    const struct {
        std::size_t samples;
        std::size_t frames;
    } cases[] = {{159, 0}, {160, 1}, {16000, 100}, {16159, 100}, {16160, 101}};
    for (const auto& c : cases) {
        const auto rows = mel.compute(tone(c.samples, 440.0f, 0.5f));
        if (c.frames == 0) {
            EXPECT_TRUE(rows.empty()) << c.samples;
            continue;
        }
        ASSERT_EQ(rows.size(), 128u) << c.samples;
        for (const auto& row : rows) ASSERT_EQ(row.size(), c.frames) << c.samples;
    }
}

TEST(WhisperMelSpectrogram, OneFrameReadsZerosPastTheEnd) {
    // 160 samples of a tone against the same tone followed by 240 zeros: the frame of 400 samples
    // must see exactly the same window.
    WhisperMelSpectrogram mel;
    auto padded = tone(160, 1000.0f, 0.5f);
    const auto shortRows = mel.compute(padded);
    padded.resize(400, 0.0f);
    const auto longRows = mel.compute(padded);
    for (int b = 0; b < 128; ++b) EXPECT_FLOAT_EQ(shortRows[b][0], longRows[b][0]) << b;
}

TEST(WhisperMelSpectrogram, SilenceSitsAtTheFloorAndALoudFrameLiftsIt) {
    WhisperMelSpectrogram mel;
    for (const auto& row : mel.compute(std::vector<float>(1600, 0.0f))) {
        for (float v : row) ASSERT_FLOAT_EQ(v, -1.5f);
    }

    // A quiet clip with one loud burst: every value is at least (M - 8 + 4) / 4.
    std::vector<float> audio = tone(16000, 300.0f, 1e-6f);
    const auto burst = tone(400, 1000.0f, 0.9f);
    std::copy(burst.begin(), burst.end(), audio.begin() + 8000);
    const auto rows = mel.compute(audio);
    float loudest = -100.0f;
    float quietest = 100.0f;
    for (const auto& row : rows) {
        loudest = std::max(loudest, *std::max_element(row.begin(), row.end()));
        quietest = std::min(quietest, *std::min_element(row.begin(), row.end()));
    }
    const float m = loudest * 4.0f - 4.0f;  // the loudest log10 value
    EXPECT_GT(m, -2.0f);
    EXPECT_NEAR(quietest, (m - 8.0f + 4.0f) / 4.0f, 1e-5f);
    // Without the floor the quiet frames would sit far lower.
    EXPECT_GT(quietest, -1.5f);
}

TEST(WhisperMelSpectrogram, FilterBankSpansTheBandAndIsNonNegative) {
    WhisperMelSpectrogram mel;
    const auto& filters = mel.melFilterbankFlat();
    ASSERT_EQ(filters.size(), 128u * 201u);
    EXPECT_TRUE(std::all_of(filters.begin(), filters.end(), [](float w) { return w >= 0.0f; }));
    // Band 127 falls to nothing at 8000 Hz, the last bin.
    EXPECT_GT(filters[127 * 201 + 199], 0.0f);
    EXPECT_NEAR(filters[127 * 201 + 200], 0.0f, 1e-6f);  // rounding of the top edge
    EXPECT_FLOAT_EQ(mel.hannWindow()[0], 0.0f);
    EXPECT_FLOAT_EQ(mel.hannWindow()[200], 1.0f);
}

}  // namespace
}  // namespace sonaveil
