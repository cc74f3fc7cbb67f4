/*
 * Tests the core audio helpers resample_audio, stereo_to_mono and normalize_audio through their
 * public functions. Three local helpers support them: sine builds a test tone, middleRms measures
 * level away from the edges, and errorOf runs a callable and hands back the CoreError it throws.
 * The resampler tests cover refusals with exact kinds and messages, pass-through at equal rates,
 * tone accuracy, anti-aliasing and extreme inputs. The remaining tests cover pairwise channel
 * averaging and the sanitise, clamp and scale rules of normalisation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "quorvale/core/audio/resampler.hpp"
#include "quorvale/core/error.hpp"

using quorvale::core::CoreError;
using quorvale::core::normalize_audio;
using quorvale::core::resample_audio;
using quorvale::core::stereo_to_mono;

namespace {

// Sample i is amplitude * sin(2π·freq·i/rate); for example, 440 Hz at 48000 Hz gives about 109
// samples per cycle.
std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude = 0.8) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(amplitude *
                                    std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
    }
    return out;
}

// Root-mean-square over the middle half, away from the start-up and the unflushed end.
double middleRms(const std::vector<float>& v) {
    double sum = 0.0;
    // For 8 samples, a = 2 and b = 6, so indices 2 through 5 are summed.
    const std::size_t a = v.size() / 4, b = 3 * v.size() / 4;
    for (std::size_t i = a; i < b; ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(b - a));
}

template <typename F>
CoreError errorOf(F&& f) {
    try {
        f();
    } catch (const CoreError& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreError";
    return CoreError::internalError("none");
}

}  // namespace

TEST(ResamplerTest, RefusesUnusableInputWithItsMessage) {
    struct Case {
        std::vector<float> samples;
        std::uint32_t from, to;
        CoreError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, 0, 16000, CoreError::Kind::InvalidAudio, "Cannot resample empty audio"},
        {{}, 48000, 16000, CoreError::Kind::InvalidAudio, "Cannot resample empty audio"},
        {{0.1f},
         0,
         16000,
         CoreError::Kind::InvalidArgument,
         "Invalid sample rates: from_rate=0, to_rate=16000"},
        {{0.1f},
         48000,
         0,
         CoreError::Kind::InvalidArgument,
         "Invalid sample rates: from_rate=48000, to_rate=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const CoreError e = errorOf([&] { resample_audio(c.samples, c.from, c.to); });
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
    }
    // A ratio whose output could not be held is refused instead of exhausting memory.
    const CoreError huge =
        errorOf([] { resample_audio(std::vector<float>(1000, 0.5f), 1, 4294967295u); });
    EXPECT_EQ(huge.kind(), CoreError::Kind::InternalError);
    // rfind starting at position 0 returns 0 only when the message begins with the prefix, so the
    // text after it may vary.
    EXPECT_EQ(huge.message().rfind("Failed to create resampler: ", 0), 0u) << huge.message();
}

TEST(ResamplerTest, EqualRatesReturnTheInputUnchanged) {
    const std::vector<float> in = {0.5f, -2.0f, 0.0f, 1e-7f};
    // Vector equality compares floats exactly, so even 1e-7 must come back unchanged.
    EXPECT_EQ(resample_audio(in, 44100, 44100), in);
}

TEST(ResamplerTest, KeepsInBandTonesAcrossRatios) {
    struct Case {
        std::uint32_t from, to;
        double freq;
    };
    for (const Case c : {Case{48000, 16000, 440.0}, Case{44100, 16000, 1000.0},
                         Case{16000, 48000, 440.0}, Case{22050, 16000, 3000.0}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const std::size_t n = c.from;  // one second
        const std::vector<float> out = resample_audio(sine(c.freq, c.from, n), c.from, c.to);
        // One block without flushing: about the input length times the ratio, never more.
        EXPECT_LE(out.size(), std::size_t(c.to) + 1);
        // For 48000 to 16000 this allows between 15968 and 16001 output samples.
        EXPECT_GE(out.size(), std::size_t(c.to) - 32);
        // Output k stands for the input at time (k + 1) / to_rate.
        double bestError = 0.0;
        // Only the middle half is compared, skipping the start-up transient; bestError keeps the
        // largest deviation seen, against a 0.8 amplitude.
        for (std::size_t k = out.size() / 4; k < 3 * out.size() / 4; ++k) {
            const double t = (double(k) + 1.0) / c.to;
            bestError = std::max(
                bestError, std::fabs(out[k] - 0.8 * std::sin(2 * std::numbers::pi * c.freq * t)));
        }
        EXPECT_LT(bestError, 0.03);
    }
}

TEST(ResamplerTest, AttenuatesTonesAboveTheNewNyquistFrequency) {
    const std::vector<float> out = resample_audio(sine(20000.0, 48000, 48000), 48000, 16000);
    // An unattenuated tone has RMS 0.8/√2 ≈ 0.566, so the 20 kHz tone, above the 8 kHz limit of
    // the 16 kHz output, must fall below about 0.057.
    EXPECT_LT(middleRms(out), 0.1 * 0.8 / std::sqrt(2.0));
}

TEST(ResamplerTest, OddInputsNeverCrash) {
    // Too short for one full filter window: nothing comes out.
    EXPECT_TRUE(resample_audio({0.3f}, 48000, 16000).empty());
    // The opposite extreme: two samples at the largest rate map to almost no time at 1 Hz.
    EXPECT_TRUE(resample_audio({0.3f, 0.2f}, 4294967295u, 1).empty());
    // Non-finite samples pass through the arithmetic without failing.
    std::vector<float> noisy(4800, 0.1f);
    noisy[100] = std::numeric_limits<float>::quiet_NaN();
    noisy[200] = std::numeric_limits<float>::infinity();
    // Only that output exists is checked; values near the bad samples are not inspected.
    EXPECT_FALSE(resample_audio(noisy, 48000, 16000).empty());
}

TEST(StereoToMonoTest, AveragesPairsAndRefusesOddLengths) {
    EXPECT_EQ(stereo_to_mono({}), std::vector<float>{});
    const std::vector<float> mono = stereo_to_mono({0.2f, 0.4f, 0.6f, 0.8f});
    ASSERT_EQ(mono.size(), 2u);
    // (0.2 + 0.4) / 2 = 0.3 and (0.6 + 0.8) / 2 = 0.7.
    EXPECT_FLOAT_EQ(mono[0], 0.3f);
    EXPECT_FLOAT_EQ(mono[1], 0.7f);
    for (std::size_t n : {1u, 3u}) {
        const CoreError e = errorOf([&] { stereo_to_mono(std::vector<float>(n, 0.0f)); });
        EXPECT_EQ(e.kind(), CoreError::Kind::InvalidAudio);
        EXPECT_EQ(e.message(), "Stereo samples must have even length, got " + std::to_string(n));
    }
}

TEST(NormalizeAudioTest, SanitisesClampsAndRaisesQuietAudio) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> in, out;
    };
    // Each input is scaled so its peak magnitude becomes 1: a peak of 0.5 doubles every value. NaN
    // and infinities become 0 before the peak is found, and values over 1 are clamped first.
    // All-zero input stays zero, and input already peaking at 1 is left as it is.
    const std::vector<Case> cases = {
        {{}, {}},
        {{0.0f, 0.25f, -0.5f, 0.25f}, {0.0f, 0.5f, -1.0f, 0.5f}},
        {{2.0f, -0.5f}, {1.0f, -0.5f}},  // clamped; the peak is already full scale
        {{nan, 0.5f}, {0.0f, 1.0f}},
        {{inf, -inf, 0.25f}, {0.0f, 0.0f, 1.0f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {{-1.0f, 0.3f}, {-1.0f, 0.3f}},
    };
    for (const Case& c : cases) {
        const std::vector<float> got = normalize_audio(c.in);
        ASSERT_EQ(got.size(), c.out.size());
        // Streaming i reports which element differs when a comparison fails.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << i;
    }
}
