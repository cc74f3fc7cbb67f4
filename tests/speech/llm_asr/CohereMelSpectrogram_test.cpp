/*
 * Checks CohereMelSpectrogram on several points. It counts valid frames, normalises each band over
 * them, and centres its Hann window inside a power-of-two transform. The tests also cover the
 * Slaney filterbank, a single frame against a direct double-precision DFT, padding to a fixed
 * width, the settings it refuses and repeated concurrent calls on one instance. published gives
 * the same positional settings as the pipeline tests, and tone mixes two sines with a small fixed
 * ripple.
 */
#include "sonaveil/llm_asr/cohere/CohereMelSpectrogram.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace sonaveil {
namespace {

constexpr float kGuard = 5.9604645e-8f;  // 2^-24

CohereMelSpectrogram::Config published(int winLength = 400) {
    return {16000, winLength, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, kGuard, 1e-5f};
}

std::vector<float> tone(std::size_t n, float hz = 440.0f) {
    std::vector<float> audio(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // The last term adds a 13-step repeating ripple of at most 0.01 on top of the two sines.
        audio[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * hz * t) +
                   0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 2.7f * hz * t) +
                   0.01f * static_cast<float>((i * 7919) % 13) / 13.0f;
    }
    return audio;
}

TEST(CohereMelSpectrogram, ValidFramesAndTheZeroedTail) {
    const CohereMelSpectrogram mel(published());
    struct Case {
        std::size_t samples;
        int valid;
    };
    // Valid frames are samples / 160 rounded down: 159 → 0, 320 → 2, 560000 → 3500. Each band row
    // has one column more than that, and the extra column is always 0.
    for (const Case c : {Case{159, 0}, Case{320, 2}, Case{560000, 3500}}) {
        const auto out = mel.compute(tone(c.samples));
        EXPECT_EQ(out.validFrames, c.valid) << c.samples;
        EXPECT_EQ(mel.validFrameCount(static_cast<std::int64_t>(c.samples)), c.valid);
        ASSERT_EQ(out.mel.size(), 128u);
        for (const auto& row : out.mel) {
            ASSERT_EQ(row.size(), static_cast<std::size_t>(c.valid) + 1);
            EXPECT_EQ(row.back(), 0.0f);
        }
    }
    // Two valid frames are normalised with the sample variance (divisor 1): ±1/√2 each.
    const auto two = mel.compute(tone(320));
    for (const auto& row : two.mel) {
        EXPECT_NEAR(row[0] + row[1], 0.0f, 1e-4f);
        // Bands whose two frames are nearly equal normalise to about zero and are skipped here.
        if (std::abs(row[0]) > 1e-3f) {
            EXPECT_NEAR(std::abs(row[0]), std::sqrt(0.5f), 1e-3f);
        }
    }
    EXPECT_EQ(mel.validFrameCount(-5), 0);
}

TEST(CohereMelSpectrogram, SilenceGivesTheLogOfTheGuardThenZero) {
    const CohereMelSpectrogram mel(published());
    const auto one = mel.compute(std::vector<float>(200, 0.0f));  // one valid frame: no statistics
    ASSERT_EQ(one.validFrames, 1);
    for (const auto& row : one.mel) EXPECT_FLOAT_EQ(row[0], std::log(kGuard));
    const auto many = mel.compute(std::vector<float>(16000, 0.0f));
    // Equal frames have no spread, so normalisation maps every valid column to 0, and the tail
    // column is zero as always.
    for (const auto& row : many.mel) EXPECT_THAT(row, ::testing::Each(0.0f));
}

TEST(CohereMelSpectrogram, WindowSitsCentredInTheTransform) {
    const CohereMelSpectrogram mel(published(400));
    // 400 rounds up to a 512-point transform. The window is padded by (512 - 400) / 2 = 56 zeros
    // on the left and occupies indices 56 to 455.
    EXPECT_EQ(mel.nFFT(), 512);
    const auto& w = mel.paddedWindow();
    ASSERT_EQ(w.size(), 512u);
    for (std::size_t i = 0; i < 512; ++i) {
        const bool inside = i >= 56 && i <= 455;
        if (!inside) {
            EXPECT_EQ(w[i], 0.0f) << i;
        }
    }
    // The symmetric Hann window divides by winLength - 1 = 399, so its end values at 56 and 455
    // are 0 and the positivity checks look one step inside.
    EXPECT_FLOAT_EQ(w[56 + 200], 0.5f * (1.0f - std::cos(6.283185f * 200.0f / 399.0f)));
    EXPECT_GT(w[57], 0.0f);
    EXPECT_GT(w[454], 0.0f);

    // A 512-long window already fills the transform, so nothing is padded and index 1 holds the
    // window's own second value.
    const CohereMelSpectrogram full(published(512));
    EXPECT_EQ(full.nFFT(), 512);
    EXPECT_FLOAT_EQ(full.paddedWindow()[1], 0.5f * (1.0f - std::cos(6.283185f / 511.0f)));
}

TEST(CohereMelSpectrogram, FilterWeightsStayInsideTheBandLimits) {
    // 40 bands between 300 and 4000 Hz over 257 bins, each 16000 / 512 = 31.25 Hz wide.
    const auto bank = CohereMelSpectrogram::slaneyMelFilterbank(16000, 512, 40, 300.0f, 4000.0f);
    ASSERT_EQ(bank.size(), 40u);
    for (const auto& row : bank) {
        ASSERT_EQ(row.size(), 257u);
        std::size_t peak = 0;
        for (std::size_t k = 0; k < row.size(); ++k) {
            const float hz = static_cast<float>(k) * 16000.0f / 512.0f;
            if (hz < 300.0f || hz > 4000.0f) {
                EXPECT_EQ(row[k], 0.0f) << k;
            }
            EXPECT_GE(row[k], 0.0f);
            if (row[k] > row[peak]) peak = k;
        }
        // Rising to the centre, falling after it.
        for (std::size_t k = 1; k <= peak; ++k) EXPECT_GE(row[k], row[k - 1]);
        for (std::size_t k = peak + 1; k < row.size(); ++k) EXPECT_LE(row[k], row[k - 1]);
    }
}

// Frame 0 of a clip with one valid frame, from the definitions in double precision, for the
// power spectrum and for plain magnitudes.
TEST(CohereMelSpectrogram, OneFrameMatchesADirectComputation) {
    const auto audio = tone(300, 1234.0f);
    for (const float magPower : {2.0f, 1.0f}) {
        auto config = published();
        config.magPower = magPower;
        const CohereMelSpectrogram mel(config);
        const auto out = mel.compute(audio);
        ASSERT_EQ(out.validFrames, 1);

        // Centre padding puts nFFT / 2 = 256 zeros before the clip. The 0.97 first-difference
        // filter leaves sample 0 unchanged. Frame 0 is then the first 512 padded samples.
        std::vector<double> padded(512 + audio.size(), 0.0);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            padded[256 + i] = audio[i] - (i == 0 ? 0.0 : 0.97 * audio[i - 1]);
        }
        std::vector<double> spectrum(257);
        for (std::size_t k = 0; k < 257; ++k) {
            std::complex<double> x = 0.0;
            for (std::size_t n = 0; n < 512; ++n) {
                const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * n) / 512.0;
                x += padded[n] * mel.paddedWindow()[n] * std::polar(1.0, angle);
            }
            // magPower 2 gives the power spectrum and 1 the plain magnitude.
            spectrum[k] = std::pow(std::abs(x), magPower);
        }
        for (std::size_t b = 0; b < 128; ++b) {
            double energy = 0.0;
            for (std::size_t k = 0; k < 257; ++k) energy += mel.melFilter()[b][k] * spectrum[k];
            // With one valid frame there is no normalisation, so the output is the plain log of
            // the filtered energy plus the guard.
            EXPECT_NEAR(out.mel[b][0], std::log(energy + kGuard), 2e-3)
                << "band " << b << ", power " << magPower;
        }
    }
}

TEST(CohereMelSpectrogram, PadOrTruncateFitsEveryRow) {
    std::vector<std::vector<float>> longRows(2, std::vector<float>(3501, 1.0f));
    // featureLength is the valid count clamped to the target: 3500 stays 3500, 4000 with a 3000
    // target becomes 3000, and no rows give 0.
    const auto cut = CohereMelSpectrogram::padOrTruncate(longRows, 3500, 3500);
    EXPECT_EQ(cut.featureLength, 3500);
    for (const auto& row : cut.mel) EXPECT_EQ(row.size(), 3500u);

    std::vector<std::vector<float>> shortRows(2, std::vector<float>(3000, 1.0f));
    const auto grown = CohereMelSpectrogram::padOrTruncate(shortRows, 2999, 3500);
    EXPECT_EQ(grown.featureLength, 2999);
    for (const auto& row : grown.mel) {
        ASSERT_EQ(row.size(), 3500u);
        // Column 2999 lies beyond featureLength but inside the original rows, so it keeps its
        // value; only the added columns from 3000 on are zero.
        EXPECT_EQ(row[2999], 1.0f);
        EXPECT_EQ(row[3000], 0.0f);
        EXPECT_EQ(row[3499], 0.0f);
    }
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 7, 3500).featureLength, 0);
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate(shortRows, 4000, 3000).featureLength, 3000);
}

TEST(CohereMelSpectrogram, RefusesSettingsOutsideItsDomain) {
    auto noHop = published();
    noHop.hopLength = 0;
    EXPECT_THROW(CohereMelSpectrogram{noHop}, std::invalid_argument);
    for (int win : {1, 0, -4})
        EXPECT_THROW(CohereMelSpectrogram{published(win)}, std::invalid_argument);
    try {
        // A window of 2^30 + 1 rounds up to a 2^31-point transform. The FFT setup rejects it, and
        // the rejection surfaces as runtime_error naming n.
        CohereMelSpectrogram huge(published((1 << 30) + 1));
        FAIL() << "a transform of 2^31 points was set up";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "vDSP.FFT setup failed for n=2147483648");
    }
}

TEST(CohereMelSpectrogram, OverlappingCallsGiveTheSameFeatures) {
    const CohereMelSpectrogram mel(published());
    const auto audio = tone(32000);
    const auto expected = mel.compute(audio).mel;
    std::vector<std::vector<std::vector<float>>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        // Four threads each call compute three times on the same const extractor, and every result
        // must equal the single-threaded one.
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) result = mel.compute(audio).mel;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace sonaveil
