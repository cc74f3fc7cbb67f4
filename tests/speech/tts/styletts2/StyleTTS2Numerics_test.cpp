// StyleTTS2 error texts, the reference mel, the noise source and the tensor helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2MelExtractor.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Numerics.hpp"

namespace sonaveil {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Pins the exact what() text of every StyleTTS2Error factory, including how numeric arguments such
// as 300 tokens and the 256 limit are spliced into the sentence. The bucket list is checked
// alongside because the textTooLong and noBucketAvailable texts quote 256 as the largest bucket.
TEST(StyleTTS2ErrorTest, EveryCaseHasItsText) {
    const std::pair<StyleTTS2Error, std::string> cases[] = {
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"),
         "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad"),
         "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad)"},
        {StyleTTS2Error::downloadFailed("offline"), "StyleTTS2 download failed: offline"},
        {StyleTTS2Error::unsupportedReferenceAudio("x"),
         "StyleTTS2 reference audio could not be loaded: x"},
        {StyleTTS2Error::textTooLong(300, 256),
         "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(300),
         "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("x"), "StyleTTS2 phonemization failed: x"},
        {StyleTTS2Error::inferenceFailed("bert", "boom"), "StyleTTS2 bert inference failed: boom"},
        {StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, 64]", "[1, 3]"),
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 3]"},
        {StyleTTS2Error::notInitialized(),
         "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    EXPECT_THAT(StyleTTS2Constants::tokenBuckets, ElementsAre(64, 128, 256));
}

// Builds the extractor from the StyleTTS2Constants values, so the window, frame and bin counts
// asserted below (2048-point window, 1025 bins, 300-sample hop, 80 bands) follow from these
// constants.
StyleTTS2MelExtractor engineExtractor() {
    return {StyleTTS2Constants::nFFT,    StyleTTS2Constants::winLength,
            StyleTTS2Constants::hopLength, StyleTTS2Constants::nMels,
            StyleTTS2Constants::melSampleRate, StyleTTS2Constants::melMean,
            StyleTTS2Constants::melStd,   StyleTTS2Constants::logEps};
}

TEST(StyleTTS2MelExtractorTest, FrameCountsFollowTheHop) {
    const StyleTTS2MelExtractor extractor = engineExtractor();
    // One frame is produced for each hop start over the centre-padded signal, so frames = samples
    // / 300 + 1 with integer division. For example, 72000 gives 240 + 1 = 241, 299 gives 1 and 300
    // gives 2. An empty input still gives one frame.
    const std::pair<std::size_t, std::int64_t> cases[] = {{72000, 241}, {299, 1}, {300, 2}, {0, 1}};
    for (const auto& [samples, frames] : cases) {
        const auto mel = extractor.compute(std::vector<float>(samples, 0.1f));
        EXPECT_EQ(mel.frames, frames) << samples;
        // Values are stored band-major: 80 bands of `frames` values each.
        EXPECT_EQ(mel.values.size(), static_cast<std::size_t>(80 * frames)) << samples;
    }
    // Nothing in: one frame of silence.
    const float silent = (std::log(1e-5f) + 4.0f) / 4.0f;
    // With no samples the power is zero, so every band holds log of the epsilon alone, under the
    // same (log + 4) / 4 normalisation that the double-precision check below applies.
    for (const float v : extractor.compute({}).values) EXPECT_FLOAT_EQ(v, silent);
}

TEST(StyleTTS2MelExtractorTest, WindowFilterbankAndPadding) {
    const StyleTTS2MelExtractor extractor = engineExtractor();
    const auto& window = extractor.window();
    // The window spans the whole 2048-point FFT, but only its middle 1200 points (2048 − 2 × 424)
    // can be non-zero, with 424 zeros on each side.
    ASSERT_EQ(window.size(), 2048u);
    for (std::size_t i = 0; i < 424; ++i) {
        EXPECT_EQ(window[i], 0.0f);
        EXPECT_EQ(window[2047 - i], 0.0f);
    }
    // The window's own first sample is zero and its middle sample, 600 points in, is exactly 1.
    // The sample right after the start must already be positive.
    EXPECT_EQ(window[424], 0.0f);
    EXPECT_FLOAT_EQ(window[424 + 600], 1.0f);
    EXPECT_GT(window[425], 0.0f);

    // The spectrum is one-sided: 2048 / 2 + 1 = 1025 bins.
    EXPECT_EQ(extractor.nFreqBins(), 1025);
    const auto& bank = extractor.melFilterbankFlat();
    // The filterbank is flat and band-major, with the weight of bin k in band b at b × 1025 + k.
    // Every weight lies within [0, 1].
    ASSERT_EQ(bank.size(), 80u * 1025u);
    for (const float w : bank) {
        EXPECT_GE(w, 0.0f);
        EXPECT_LE(w, 1.0f);
    }
    // Bin 1024 is 8000 Hz, the top of the last band (up to single-precision rounding).
    EXPECT_NEAR(bank[79 * 1025 + 1024], 0.0f, 1e-4f);
    // Bin 1000 lies inside the last band, so that band's weight there must be positive.
    EXPECT_GT(bank[79 * 1025 + 1000], 0.0f);

    const std::vector<float> five = {1, 2, 3, 4, 5};
    // Reflection mirrors about the edge sample without repeating it: padding [1..5] by 2 puts 3, 2
    // in front and 4, 3 behind.
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad(five, 2), ElementsAre(3, 2, 1, 2, 3, 4, 5, 4, 3));
    // A single sample has nothing else to mirror, so it is repeated: 1 + 2 × 3 = 7 copies.
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad(std::vector<float>{7}, 3),
                ElementsAre(7, 7, 7, 7, 7, 7, 7));
    // An empty input is padded with zeros, 2 on each side.
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({}, 2), ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad(five, 0), ElementsAreArray(five));
}

// Recomputes chosen frames from the definition in double precision. It reflect-pads by 1024, takes
// 2048 samples starting at frame × 300 and multiplies them by the window. It then takes the power
// per bin from a naive DFT, weights it by each band's filter, and applies log(energy + 1e-5)
// followed by (x + 4) / 4. The extractor's float result must agree within 2e-4.
TEST(StyleTTS2MelExtractorTest, MatchesADoublePrecisionSpectrogram) {
    const StyleTTS2MelExtractor extractor = engineExtractor();
    std::vector<float> samples(2400);
    // Two sinusoids at different rates put energy into several bands, so the comparison is not
    // dominated by the epsilon, as it would be for silence.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) +
                     0.1f * std::cos(0.71f * static_cast<float>(i));
    }
    const auto mel = extractor.compute(samples);
    // 2400 / 300 + 1 = 9 frames.
    ASSERT_EQ(mel.frames, 9);
    const auto padded = StyleTTS2MelExtractor::reflectPad(samples, 1024);
    const auto& window = extractor.window();
    const auto& bank = extractor.melFilterbankFlat();
    // These are the first, middle and last frames; frames 0 and 8 read into the reflected padding
    // on either side.
    for (const std::int64_t frame : {0, 4, 8}) {
        std::vector<double> power(1025);
        for (std::size_t k = 0; k < 1025; ++k) {
            std::complex<double> sum = 0;
            for (std::size_t j = 0; j < 2048; ++j) {
                const double x = static_cast<double>(padded[static_cast<std::size_t>(frame) * 300 + j]) * window[j];
                sum += x * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * j) / 2048.0);
            }
            power[k] = std::norm(sum);
        }
        for (std::size_t band = 0; band < 80; ++band) {
            double energy = 0;
            for (std::size_t k = 0; k < 1025; ++k) energy += bank[band * 1025 + k] * power[k];
            const double expected = (std::log(energy + 1e-5) + 4.0) / 4.0;
            // The mel output is band-major, so band b of frame f is at b × 9 + f.
            EXPECT_NEAR(mel.values[band * 9 + static_cast<std::size_t>(frame)], expected, 2e-4)
                << "band " << band << " frame " << frame;
        }
    }
}

// A source's output depends only on its seed and on how many values were drawn before, not on how
// the draws are grouped into calls.
TEST(StyleTTS2NoiseSourceTest, SeedsAndBlocksGiveOneStream) {
    // Seed 0 gives the same stream as the explicit constant seed, which the definition check below
    // also starts from.
    StyleTTS2NoiseSource zero(0), fixed(0xDEADBEEFCAFEBABEull), other(7);
    const auto a = zero.gaussian(1280);
    EXPECT_EQ(a, fixed.gaussian(1280));
    EXPECT_NE(a, other.gaussian(1280));

    StyleTTS2NoiseSource split(0);
    auto b = split.gaussian(256);
    const auto rest = split.gaussian(1024);
    b.insert(b.end(), rest.begin(), rest.end());
    // Drawing 256 values and then 1024 more equals one draw of 1280, so a block draw carries on
    // exactly where the last one stopped.
    EXPECT_EQ(a, b);

    // The vectorised draw gives the scalar definition's values, value by value.
    StyleTTS2NoiseSource scalar(0);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], scalar.nextGaussian()) << i;

    // Value 0 of the default seed from the definition itself.
    const auto mix = [](std::uint64_t z) {
        // This is the mixing function applied to each state value; its constants are copied as
        // they stand.
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    const std::uint64_t gamma = 0x9E3779B97F4A7C15ull;
    // The state advances by gamma per uniform, so the first two uniforms come from seed + gamma
    // and seed + 2 × gamma. Shifting right by 11 keeps the top 53 bits, and scaling by 2^-53 maps
    // them into [0, 1).
    const double u1 = static_cast<double>(mix(0xDEADBEEFCAFEBABEull + gamma) >> 11) * 0x1p-53;
    const double u2 = static_cast<double>(mix(0xDEADBEEFCAFEBABEull + 2 * gamma) >> 11) * 0x1p-53;
    // The first Gaussian is the cosine branch of the Box-Muller transform on those two uniforms.
    // It is computed in double and narrowed to float only at the end, which the source must match
    // for this exact comparison to pass.
    EXPECT_EQ(a[0], static_cast<float>(std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2)));

    StyleTTS2NoiseSource empty(3);
    EXPECT_TRUE(empty.gaussian(0).empty());
    // Drawing zero values leaves the state untouched, and a non-zero seed is reported back as
    // given.
    EXPECT_EQ(empty.state(), 3u);
}

// Lays the rows out as a [1, T, K] array in row-major order, with K taken from the first row. No
// rows gives [1, 0, 0].
MultiArray logitsFor(const std::vector<std::vector<float>>& rows, MultiArrayDataType type) {
    const auto k = static_cast<std::int64_t>(rows.empty() ? 0 : rows[0].size());
    MultiArray array({1, static_cast<std::int64_t>(rows.size()), k}, type);
    for (std::size_t t = 0; t < rows.size(); ++t)
        for (std::int64_t c = 0; c < k; ++c) array.setValue(static_cast<std::int64_t>(t) * k + c, rows[t][static_cast<std::size_t>(c)]);
    return array;
}

// The logit whose sigmoid is p.
float logit(double p) { return static_cast<float>(std::log(p / (1 - p))); }

TEST(StyleTTS2GlueOpsTest, DurationsRoundHalfAwayAndKeepOneFrame) {
    const struct {
        std::vector<double> sigmoids;
        std::int64_t duration;
    } cases[] = {
        {{0.4999}, 1}, {{0.5}, 1}, {{0.5, 0.5, 0.5, 0.5, 0.5}, 3},  // 2.5 rounds up
        {{0.2}, 1},    {{0.8, 0.7}, 2}, {{0.83, 0.83, 0.83}, 2},   // 2.49
        {{0.99, 0.99, 0.99, 0.99}, 4},
    };
    for (const auto& c : cases) {
        std::vector<float> row;
        for (const double p : c.sigmoids) row.push_back(logit(p));
        // Both element types must give the same durations, so storing these logits in half
        // precision may not push any sum across a .5 boundary.
        for (const auto type : {MultiArrayDataType::float32, MultiArrayDataType::float16}) {
            EXPECT_THAT(StyleTTS2GlueOps::durations(logitsFor({row}, type)), ElementsAre(c.duration))
                << c.sigmoids.size() << " x " << c.sigmoids[0];
        }
    }
    // Zero tokens give an empty result rather than an error.
    EXPECT_TRUE(StyleTTS2GlueOps::durations(MultiArray({1, 0, 4}, MultiArrayDataType::float32)).empty());
    try {
        // A rank-2 tensor is refused with a shape error naming the expected [1, T, C].
        StyleTTS2GlueOps::durations(MultiArray({1, 3}, MultiArrayDataType::float32));
        FAIL();
    } catch (const StyleTTS2Error& e) {
        EXPECT_STREQ(e.what(), "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 3]");
    }
    try {
        // A NaN in token 1's row is reported as an inference failure of the duration_predictor
        // stage, not as a shape error.
        StyleTTS2GlueOps::durations(logitsFor({{0.0f}, {std::nanf("")}}, MultiArrayDataType::float32));
        FAIL();
    } catch (const StyleTTS2Error& e) {
        EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::inferenceFailed);
        EXPECT_EQ(e.stage(), "duration_predictor");
    }
}

TEST(StyleTTS2GlueOpsTest, AlignmentShiftTransposeProductAndMix) {
    // Durations 2, 0, 1 give 3 frames and a tokens × frames matrix: token 0 covers frames 0 and 1,
    // token 1 covers none, and token 2 covers frame 2.
    const auto alignment = StyleTTS2GlueOps::alignmentMatrix({2, 0, 1});
    EXPECT_EQ(alignment.frames, 3);
    EXPECT_THAT(alignment.matrix, ElementsAre(1, 1, 0, 0, 0, 0, 0, 0, 1));
    // A negative duration is refused.
    EXPECT_THROW(StyleTTS2GlueOps::alignmentMatrix({1, -1}), std::invalid_argument);

    // Each row of a rows × columns matrix moves one place right and keeps its first value in
    // front. One row [1, 2, 3, 4] gives [1, 1, 2, 3]; two rows [1, 2] and [5, 6] give [1, 1] and
    // [5, 5]; a single element stays unchanged.
    EXPECT_THAT(StyleTTS2GlueOps::shiftRight({1, 2, 3, 4}, 1, 4), ElementsAre(1, 1, 2, 3));
    EXPECT_THAT(StyleTTS2GlueOps::shiftRight({1, 2, 5, 6}, 2, 2), ElementsAre(1, 1, 5, 5));
    EXPECT_THAT(StyleTTS2GlueOps::shiftRight({7}, 1, 1), ElementsAre(7));
    // A value count other than rows × columns is refused.
    EXPECT_THROW(StyleTTS2GlueOps::shiftRight({1, 2, 3}, 1, 4), std::invalid_argument);

    // A 2 × 3 matrix becomes 3 × 2: [[1, 2, 3], [4, 5, 6]] gives [[1, 4], [2, 5], [3, 6]].
    EXPECT_THAT(StyleTTS2GlueOps::transpose({1, 2, 3, 4, 5, 6}, 2, 3), ElementsAre(1, 4, 2, 5, 3, 6));
    EXPECT_THROW(StyleTTS2GlueOps::transpose({1, 2, 3}, 2, 2), std::invalid_argument);
    // This multiplies (2 × 3) by (3 × 2). Row 0 is 1 + 3 = 4 and 2 + 3 = 5; row 1 is 4 + 6 = 10
    // and 5 + 6 = 11.
    EXPECT_THAT(StyleTTS2GlueOps::matmul({1, 2, 3, 4, 5, 6}, 2, 3, {1, 0, 0, 1, 1, 1}, 2),
                ElementsAre(4, 5, 10, 11));
    EXPECT_THROW(StyleTTS2GlueOps::matmul({1, 2}, 2, 3, {1}, 1), std::invalid_argument);
    // An inner extent of 2^32 is refused even though both operands are empty and their counts
    // agree.
    EXPECT_THROW(StyleTTS2GlueOps::matmul({}, 0, std::int64_t{1} << 32, {}, 0), std::invalid_argument);

    // Predicted value i is i and reference value i is −i, so each mixed value shows which side it
    // came from.
    std::vector<float> predicted(256), reference(256);
    for (std::size_t i = 0; i < 256; ++i) {
        predicted[i] = static_cast<float>(i);
        reference[i] = -static_cast<float>(i);
    }
    const struct {
        float alpha, beta;
        float acoustic5, prosodic5;  // index 5 of each half
    } mixes[] = {{0, 0, -5, -133}, {1, 1, 5, 133}, {0.3f, 0.7f, -5 * 0.7f + 5 * 0.3f, -133 * 0.3f + 133 * 0.7f}};
    for (const auto& m : mixes) {
        const auto style = StyleTTS2GlueOps::mixStyle(predicted, reference, m.alpha, m.beta);
        ASSERT_EQ(style.acoustic.size(), 128u);
        ASSERT_EQ(style.prosodic.size(), 128u);
        EXPECT_FLOAT_EQ(style.acoustic[5], m.acoustic5);
        EXPECT_FLOAT_EQ(style.prosodic[5], m.prosodic5);
    }
    // Both style vectors must hold 256 values.
    EXPECT_THROW(StyleTTS2GlueOps::mixStyle(std::vector<float>(255), reference, 0, 0), std::invalid_argument);
}

TEST(StyleTTS2GlueOpsTest, KarrasScheduleAndArrays) {
    const struct {
        int steps;
        std::vector<double> sigmas;
    } cases[] = {
        {5, {3.0, 0.55791, 0.070362, 0.0047578, 0.0001, 0}},
        {2, {3.0, 0.0001, 0}},
    };
    for (const auto& c : cases) {
        // The arguments are the step count, the smallest sigma, the largest sigma and rho 9. The
        // sigmas interpolate evenly between 3.0^(1/9) and 0.0001^(1/9), are raised back to the
        // ninth power, and a 0 is appended. For 5 steps, value 1 is (1.1298 − 0.25 × 0.7704)^9 ≈
        // 0.5579.
        const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(c.steps, 0.0001, 3.0, 9.0);
        ASSERT_EQ(sigmas.size(), c.sigmas.size());
        // The tolerance is relative, 1e-4, plus a tiny absolute term so that the trailing 0 can
        // match.
        for (std::size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(sigmas[i], c.sigmas[i], c.sigmas[i] * 1e-4 + 1e-12);
    }
    // A single step is refused.
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3.0, 9.0), std::invalid_argument);

    const auto array = StyleTTS2MultiArray::float32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
    const std::int64_t index[] = {0, 1, 0};
    // Reading is row-major: index (0, 1, 0) of shape [1, 2, 3] is flat 0 × 6 + 1 × 3 + 0 = 3,
    // which holds 4.
    EXPECT_EQ(array.value(index), 4.0);
    EXPECT_THAT(StyleTTS2MultiArray::shape(array), ElementsAre(1, 2, 3));
    // A single value with an empty shape is accepted as a scalar.
    EXPECT_THAT(StyleTTS2MultiArray::float32({9}, {}).shape(), ElementsAre());
    // Two values cannot fill shape [3].
    EXPECT_THROW(StyleTTS2MultiArray::float32({1, 2}, {3}), std::invalid_argument);
    EXPECT_THAT(StyleTTS2MultiArray::floats(StyleTTS2MultiArray::int32({3, -2}, {2})), ElementsAre(3, -2));
    // A strided view is read in its logical order.
    const auto view = MultiArray::view(array, 1, {2}, {3});
    EXPECT_THAT(StyleTTS2MultiArray::floats(view), ElementsAre(2, 5));
    MultiArray half({2}, MultiArrayDataType::float16);
    half.setValue(1, 0.5);
    // Half-precision elements are widened to float when read; 0.5 is exact in half precision.
    EXPECT_THAT(StyleTTS2MultiArray::floats(half), ElementsAre(0, 0.5f));
}

}  // namespace
}  // namespace sonaveil
