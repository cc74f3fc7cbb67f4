// Waveform tiling, mask coverage, the activity threshold and output checks of the extractor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "OnlineModels.hpp"
#include "sonaveil/diarization/online/DiarizerError.hpp"
#include "sonaveil/diarization/online/EmbeddingExtractor.hpp"

namespace sonaveil {
namespace {

using namespace sonaveil::testing;

// Builds the values 1 … n, so sample i holds i + 1 and any sample copied to the wrong place reads
// back as the wrong number; n = 0 gives an empty vector.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

// A 100-frame mask whose frame f holds f + 1.
std::vector<float> countingMask() { return ramp(100); }

// The expected waveform repeats the audio with a period of min(samples, 160000). With 80000
// samples, index 80000 reads back sample 0, which is 1. With 200000 samples only the first 160000
// reach the model, so index 159999 holds 160000. With no audio every sample is 0.
TEST(EmbeddingExtractorTest, TilesAudioAndCoveredMaskFrames) {
    struct Case {
        std::size_t samples;
        // With 80000 samples only 50 of the 100 mask frames are copied and then repeated. For
        // example, frame 73 expects 73 % 50 + 1 = 24. A count of 0 means an all-zero mask row.
        std::size_t covered;  // mask frames copied before tiling
    };
    for (const Case c : {Case{80000, 50}, Case{160000, 100}, Case{200000, 100}, Case{0, 0}}) {
        SCOPED_TRACE(c.samples);
        std::vector<EmbeddingCall> seen;
        const EmbeddingExtractor extractor(toneEmbeddingModel(&seen, 3 * 256, 100));
        const auto audio = ramp(c.samples);
        // 10.0f is the activity threshold; the counting mask sums to 5050, far above it.
        const auto result = extractor.getEmbeddings(audio, {countingMask()}, 10.0f);
        ASSERT_EQ(result.size(), 1u);
        ASSERT_EQ(seen.size(), 1u);  // the model runs even for silence once the mask is active
        const auto& wave = seen[0].waveformRow0;
        for (std::size_t i :
             {std::size_t{0}, std::size_t{79999}, std::size_t{80000}, std::size_t{159999}}) {
            const float expected =
                c.samples == 0
                    ? 0.0f
                    : static_cast<float>(i % std::min<std::size_t>(c.samples, 160000) + 1);
            EXPECT_EQ(wave[i], expected) << "sample " << i;
        }
        const auto& mask = seen[0].maskRow0;
        for (std::size_t f = 0; f < 100; ++f) {
            const float expected = c.covered == 0 ? 0.0f : static_cast<float>(f % c.covered + 1);
            ASSERT_EQ(mask[f], expected) << "frame " << f;
        }
    }
}

// The weak mask sums to 9.5, below the threshold; the strong one sums to exactly 10 and counts as
// active, so the comparison includes the threshold. Only the strong mask reaches the model, so one
// call serves two masks and the weak one gets 256 zeros.
TEST(EmbeddingExtractorTest, MasksBelowTheThresholdGiveZerosWithoutAModelCall) {
    std::vector<EmbeddingCall> seen;
    const EmbeddingExtractor extractor(toneEmbeddingModel(&seen, 3 * 256, 100));
    const auto audio = tones({{10, toneA}});
    std::vector<float> weak(100, 0.0f), strong(100, 0.0f);
    for (int f = 0; f < 19; ++f) weak[static_cast<std::size_t>(f)] = 0.5f;    // sums to 9.5
    for (int f = 0; f < 20; ++f) strong[static_cast<std::size_t>(f)] = 0.5f;  // sums to 10
    const auto result = extractor.getEmbeddings(audio, {weak, strong}, 10.0f);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], std::vector<float>(256, 0.0f));
    EXPECT_GT(result[1][0], 0.1f);
    EXPECT_EQ(seen.size(), 1u);

    // An empty mask list gives an empty result and adds no model call.
    EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10.0f).empty());
    EXPECT_EQ(seen.size(), 1u);
}

// A 99-frame mask next to a 100-frame one fails as processingFailed. A model giving 255 floats,
// fewer than one 256-float embedding, fails as embeddingExtractionFailed.
TEST(EmbeddingExtractorTest, RefusesShortMasksAndShortEmbeddingOutputs) {
    const EmbeddingExtractor extractor(toneEmbeddingModel(nullptr, 3 * 256, 100));
    try {
        extractor.getEmbeddings({}, {std::vector<float>(100, 1.0f), std::vector<float>(99, 1.0f)},
                                10.0f);
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
    }

    const EmbeddingExtractor shortOutput(toneEmbeddingModel(nullptr, 255, 100));
    try {
        shortOutput.getEmbeddings({}, {std::vector<float>(100, 1.0f)}, 10.0f);
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::embeddingExtractionFailed);
    }

    // No "embedding" output at all: a zero embedding, no error.
    ModelDescription d;
    // The model returns no features at all, and the mask is still active.
    const EmbeddingExtractor noOutput(
        CallableModel::make(d, [](const FeatureProvider&, platform::ml::ModelState*) {
            return CallableModel::Features{};
        }));
    EXPECT_EQ(noOutput.getEmbeddings({}, {std::vector<float>(100, 1.0f)}, 10.0f),
              std::vector<std::vector<float>>{std::vector<float>(256, 0.0f)});
}

}  // namespace
}  // namespace sonaveil
