/*
 * Tests for AudioMelSpectrogram's building blocks and its two output layouts. The Hann window and
 * mel filterbank builders are checked against fixed values, and frame counting is checked for both
 * padding modes. The band-major computeFlat is compared value for value with the frame-major
 * computeFlatTransposed. One frame is recomputed with a double-precision DFT as a reference.
 * Further tests cover log floors, the pre-emphasis carry-over sample, a requested frame count, the
 * caller-driven frame buffers and the constructor's refusals. Every instance runs at 16000 Hz with
 * a 512-point transform, a 160-sample hop and a 400-sample window unless a test says otherwise.
 */
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace sonaveil {
namespace {

using Mel = AudioMelSpectrogram;

// Builds a test tone of amplitude 0.5. Its sample i is 0.5·sin(2π·hz·i/rate), so the waveform
// stays well inside [-1, 1].
std::vector<float> sine(std::size_t n, double hz, double rate = 16000.0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return v;
}

TEST(AudioMelSpectrogram, HannWindows) {
    struct Case {
        std::size_t length;
        bool periodic;
        std::vector<float> expected;
    };
    // Periodic windows divide by the length and symmetric ones by length minus one. For length 4
    // periodic, 0.5 − 0.5·cos(2π·1/4) = 0.5. Symmetric gives 0.5 − 0.5·cos(2π/3) = 0.75. Length 1
    // must give 1 in both modes rather than dividing by zero, and length 0 gives an empty window.
    const std::vector<Case> cases = {
        {4, true, {0.0f, 0.5f, 1.0f, 0.5f}},
        {4, false, {0.0f, 0.75f, 0.75f, 0.0f}},
        {1, false, {1.0f}},  // no division by zero
        {1, true, {1.0f}},
        {0, false, {}},
    };
    for (const auto& c : cases) {
        const auto w = Mel::makeHannWindow(c.length, c.periodic);
        ASSERT_EQ(w.size(), c.expected.size());
        for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-6f);
    }
}

TEST(AudioMelSpectrogram, FilterbankRowsAreTrianglesWithinTheirEdges) {
    // 80 bands over 0–8000 Hz on a 512-point transform, so each row spans the 512/2 + 1 = 257
    // non-negative frequency bins.
    const auto bank = Mel::makeMelFilterbank(512, 80, 16000, 0.0f, 8000.0f);
    ASSERT_EQ(bank.size(), 80u);
    std::size_t previousPeak = 0;
    for (std::size_t b = 0; b < bank.size(); ++b) {
        ASSERT_EQ(bank[b].size(), 257u);
        EXPECT_EQ(bank[b][0], 0.0f) << b;
        // Non-zero weights form one contiguous run that rises then falls.
        std::vector<std::size_t> nonZero;
        for (std::size_t j = 0; j < bank[b].size(); ++j) {
            EXPECT_GE(bank[b][j], 0.0f);
            if (bank[b][j] > 0.0f) nonZero.push_back(j);
        }
        ASSERT_FALSE(nonZero.empty()) << b;
        // The run is contiguous only if its last index minus its first plus one equals the number
        // of non-zero weights.
        EXPECT_EQ(nonZero.back() - nonZero.front() + 1, nonZero.size()) << b;
        const auto peak = static_cast<std::size_t>(
            std::max_element(bank[b].begin(), bank[b].end()) - bank[b].begin());
        // Band peaks never move down in frequency from one band to the next; equal peaks are
        // allowed.
        EXPECT_GE(peak, previousPeak);
        previousPeak = peak;
    }
    // Slaney normalisation: a band's weights integrate (in Hz) to about 1.
    double area = 0.0;
    // Each bin is 16000 / 512 = 31.25 Hz wide, so weight times bin width summed over a middle band
    // approximates its area.
    for (float w : bank[40]) area += w * (16000.0 / 512.0);
    EXPECT_NEAR(area, 1.0, 0.1);
}

TEST(AudioMelSpectrogram, FrameCountsAndPadding) {
    struct Case {
        std::size_t samples;
        Mel::PaddingMode mode;
        int padTo;
        std::size_t frames;
        std::size_t padded;
    };
    // Center mode gives 16000 / 160 + 1 = 101 frames, and padTo 8 rounds the padded count up to
    // 104. The prePadded pairs 352/353 and 671/672 fix the exact lengths where the first and
    // second frame appear. With no frames there is still one padded frame.
    const std::vector<Case> cases = {
        {16000, Mel::PaddingMode::center, 1, 101, 101},
        {16000, Mel::PaddingMode::center, 8, 101, 104},
        {352, Mel::PaddingMode::prePadded, 1, 0, 1},
        {353, Mel::PaddingMode::prePadded, 1, 1, 1},
        {671, Mel::PaddingMode::prePadded, 1, 1, 1},
        {672, Mel::PaddingMode::prePadded, 1, 2, 2},
        {0, Mel::PaddingMode::center, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        Mel mel(16000, 128, 512, 160, 400, c.padTo);
        const auto audio = sine(c.samples, 440.0);
        const auto r = mel.computeFlatTransposed(audio, c.mode);
        EXPECT_EQ(r.frameCount, c.frames);
        EXPECT_EQ(r.paddedFrameCount, c.padded);
        // With no frames the buffer still holds one frame's 128 values, all zero; otherwise it
        // holds padded frames times 128 bands.
        EXPECT_EQ(r.mel.size(), c.frames == 0 ? 128u : c.padded * 128u);
        if (c.frames == 0) {
            EXPECT_THAT(r.mel, ::testing::Each(0.0f));
        }
        // Padded frames hold zeros.
        for (std::size_t i = c.frames * 128; c.frames > 0 && i < r.mel.size(); ++i) {
            // Only the padding after the real frames is checked here, so real frames may hold any
            // value.
            EXPECT_EQ(r.mel[i], 0.0f);
        }
        // computeFlat takes no padding mode, so it is compared only for center mode; its counts
        // must match the transposed call.
        if (c.mode == Mel::PaddingMode::center) {
            const auto flat = mel.computeFlat(audio);
            EXPECT_EQ(flat.frameCount, c.frames);
            EXPECT_EQ(flat.paddedFrameCount, c.padded);
        }
    }
}

// The frame-major layout windows the audio where it lies; the band-major one frames a padded,
// pre-emphasised copy first. Both must give the very same values, at the edges too.
TEST(AudioMelSpectrogram, BothLayoutsHoldTheSameFeatures) {
    struct Case {
        std::size_t samples;
        float preemph;
        float lastAudioSample;
    };
    // Cases cover pre-emphasis on and off and odd and even lengths. They include a signal shorter
    // than one window and a single sample. Each case also gives a different sample preceding the
    // audio.
    const Case cases[] = {
        {8000, 0.0f, 0.25f}, {8000, 0.97f, 0.25f},
        {8001, 0.97f, 0.0f}, {100, 0.97f, -0.5f},  // shorter than one window
        {1, 0.0f, 0.0f},     {1, 0.97f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.samples << " samples, pre-emphasis " << c.preemph);
        // padTo 8 makes the band-major rows longer than the frame count, which exercises the row
        // stride.
        Mel mel(16000, 80, 512, 160, 400, 8, c.preemph);
        const auto audio = sine(c.samples, 1000.0);
        const auto bandMajor = mel.computeFlat(audio, c.lastAudioSample);
        const auto frameMajor = mel.computeFlatTransposed(audio, Mel::PaddingMode::center,
                                                          std::nullopt, c.lastAudioSample);
        ASSERT_EQ(bandMajor.frameCount, frameMajor.frameCount);
        const std::size_t padded = bandMajor.paddedFrameCount;
        for (std::size_t t = 0; t < bandMajor.frameCount; ++t) {
            for (std::size_t b = 0; b < 80; ++b) {
                // Band-major stores band b as a row of paddedFrameCount entries, while frame-major
                // stores frame t as 80 consecutive bands. The comparison is exact, not
                // approximate.
                ASSERT_EQ(bandMajor.mel[b * padded + t], frameMajor.mel[t * 80 + b])
                    << t << "," << b;
            }
        }
    }
}

// One frame of algorithm 4 computed independently in double precision.
TEST(AudioMelSpectrogram, FrameFeaturesMatchADirectComputation) {
    const int nFFT = 512, win = 400, hop = 160, nMels = 40;
    // Clamped log floor and no pre-emphasis, so the reference below only needs log(max(energy,
    // 1e-10)).
    Mel mel(16000, nMels, nFFT, hop, win, 1, 0.0f, 1e-10f, Mel::LogFloorMode::clamped, false);
    const auto audio = sine(4000, 1000.0);
    const auto r = mel.computeFlatTransposed(audio, Mel::PaddingMode::prePadded);
    ASSERT_GT(r.frameCount, 3u);

    const std::size_t t = 3;
    // The 400-sample window sits centred in the 512-sample transform frame: (512 − 400) / 2 = 56
    // zeros precede it. Frame t in prePadded mode then reads audio from t·160 + 56.
    const std::size_t offset = (nFFT - win) / 2;
    const auto window = Mel::makeHannWindow(win, false);
    std::vector<double> frame(nFFT, 0.0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(win); ++i) {
        frame[offset + i] = audio[t * hop + offset + i] * window[i];
    }
    const auto& bank = mel.melFilterbank();
    std::size_t loudest = 0;
    for (std::size_t b = 0; b < static_cast<std::size_t>(nMels); ++b) {
        double energy = 0.0;
        for (std::size_t k = 0; k <= static_cast<std::size_t>(nFFT / 2); ++k) {
            std::complex<double> x;
            // A direct O(N²) DFT of bin k, used as an independent reference to the class's
            // transform.
            for (std::size_t n = 0; n < static_cast<std::size_t>(nFFT); ++n) {
                x += frame[n] *
                     std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n) / nFFT);
            }
            energy += bank[b][k] * std::norm(x);
        }
        // The reference applies the same floor of 1e-10 that the instance was built with.
        const double expected = std::log(std::max(energy, 1e-10));
        // The tolerance is relative (1e-3 of the magnitude) for large logs and absolute 1e-3 when
        // |expected| is below 1.
        EXPECT_NEAR(r.mel[t * nMels + b], expected, 1e-3 * std::max(1.0, std::fabs(expected))) << b;
        if (r.mel[t * nMels + b] > r.mel[t * nMels + loudest]) loudest = b;
    }
    // The loudest band holds 1000 Hz.
    const float binHz = 16000.0f / nFFT;
    const auto peakBin = static_cast<std::size_t>(
        std::max_element(bank[loudest].begin(), bank[loudest].end()) - bank[loudest].begin());
    EXPECT_NEAR(static_cast<float>(peakBin) * binHz, 1000.0f, 200.0f);
}

TEST(AudioMelSpectrogram, FloorModesPreEmphasisAndTheFirstSample) {
    // An all-zero frame gives the logarithm of the floor in both modes.
    for (auto mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
        Mel mel(16000, 16, 512, 160, 400, 1, 0.97f, 1e-10f, mode);
        // Silent input has zero energy, and both floor modes then give log(1e-10) in every band.
        const auto r = mel.computeFlat(std::vector<float>(1000, 0.0f));
        for (float v : r.mel) EXPECT_NEAR(v, std::log(1e-10f), 1e-4f);
    }
    // With pre-emphasis off the previous sample changes nothing; with it on it changes frame 0.
    const auto audio = sine(2000, 300.0);
    Mel plain(16000, 16, 512, 160, 400, 1, 0.0f);
    // This overload's second value is the sample that preceded the audio; with pre-emphasis at
    // zero it must not matter.
    EXPECT_EQ(plain.computeFlatTransposed(audio, 0.0f).mel,
              plain.computeFlatTransposed(audio, 0.9f).mel);
    Mel emphasised(16000, 16, 512, 160, 400, 1, 0.97f);
    const auto a = emphasised.computeFlatTransposed(audio, 0.0f).mel;
    const auto b = emphasised.computeFlatTransposed(audio, 0.9f).mel;
    // With pre-emphasis on, the preceding sample changes frame 0's 16 bands.
    EXPECT_NE(std::vector<float>(a.begin(), a.begin() + 16),
              std::vector<float>(b.begin(), b.begin() + 16));
    // From frame 3 on, the two runs are identical, so the preceding sample's effect does not reach
    // those frames.
    EXPECT_EQ(std::vector<float>(a.begin() + 16 * 3, a.end()),
              std::vector<float>(b.begin() + 16 * 3, b.end()));
}

TEST(AudioMelSpectrogram, ExpectedFrameCountBeyondTheSignalReadsZeros) {
    Mel mel(16000, 8, 512, 160, 400, 1, 0.0f, 1e-6f, Mel::LogFloorMode::additive);
    // Asking for 20 frames from 1000 samples makes frames read past the signal. The last frame
    // then sees only zeros, giving the additive floor's log(1e-6) in all 8 bands.
    const auto r = mel.computeFlatTransposed(sine(1000, 500.0), Mel::PaddingMode::prePadded, 20);
    EXPECT_EQ(r.frameCount, 20u);
    for (std::size_t i = 19 * 8; i < 20 * 8; ++i) EXPECT_NEAR(r.mel[i], std::log(1e-6f), 1e-5f);
    // An explicit count of zero yields no frames but still one padded frame.
    const auto none = mel.computeFlatTransposed(sine(1000, 500.0), Mel::PaddingMode::prePadded, 0);
    EXPECT_EQ(none.frameCount, 0u);
    EXPECT_EQ(none.paddedFrameCount, 1u);
}

TEST(AudioMelSpectrogram, SimpleComputeAndTheCallerFrameLoopAgree) {
    Mel mel(16000, 32, 512, 160, 400);
    // 200 samples give no frames and an empty features list, while 300 samples give one frame
    // below.
    EXPECT_EQ(mel.compute(sine(200, 440.0)).frameCount, 0u);
    EXPECT_TRUE(mel.compute(sine(200, 440.0)).features.empty());
    const auto audio = sine(300, 440.0);
    const auto r = mel.compute(audio);
    ASSERT_EQ(r.frameCount, 1u);
    ASSERT_EQ(r.features.size(), 1u);
    ASSERT_EQ(r.features[0].size(), 32u);

    // The same frame through the caller-facing buffers.
    const auto& window = mel.hannWindow();
    // frame() exposes the instance's writable transform buffer. Filling it with the windowed first
    // 400 samples reproduces frame 0 by hand, zeroing positions past the audio.
    auto frame = mel.frame();
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (std::size_t j = 0; j < window.size(); ++j)
        frame[j] = j < audio.size() ? audio[j] * window[j] : 0.0f;
    // computePowerSpectrum works in place on the buffer just filled, and powerSpec() reads its
    // result. That result must equal the standalone powerSpectrum applied to a copy of the same
    // frame.
    mel.computePowerSpectrum();
    const std::vector<float> power(mel.powerSpec().begin(), mel.powerSpec().end());
    EXPECT_EQ(power, mel.powerSpectrum(std::vector<float>(frame.begin(), frame.end())));
    const auto energies = mel.melEnergies(power);
    // features is indexed [frame][band][0], and frame 0 must equal the mel energies of the
    // hand-built spectrum.
    for (std::size_t b = 0; b < 32; ++b) EXPECT_FLOAT_EQ(r.features[0][b][0], energies[b]);
}

TEST(AudioMelSpectrogram, RejectsConfigurationsItCannotCompute) {
    struct Case {
        int sampleRate, nMels, nFFT, hop, win;
    };
    const std::vector<Case> cases = {
        {16000, 128, 400, 160, 400},  // transform length not a power of two
        {16000, 128, 0, 160, 0},     {16000, 128, 512, 0, 400},  // hop must be positive
        {16000, 128, 512, 160, 600},                             // window longer than the transform
        {0, 128, 512, 160, 400},     {16000, -1, 512, 160, 400},
    };
    // Each case must raise std::invalid_argument from the constructor; a different exception type
    // or none fails the check.
    for (const auto& c : cases) {
        EXPECT_THROW(Mel(c.sampleRate, c.nMels, c.nFFT, c.hop, c.win), std::invalid_argument)
            << c.nFFT << " " << c.hop << " " << c.win;
    }
    // The default instance uses an 8000 Hz upper edge and padTo 1, and a negative padTo is raised
    // to 1.
    const Mel mel;
    EXPECT_EQ(mel.fMax(), 8000.0f);
    EXPECT_EQ(mel.padTo(), 1);
    EXPECT_EQ(Mel(16000, 128, 512, 160, 400, -4).padTo(), 1);
}

}  // namespace
}  // namespace sonaveil
