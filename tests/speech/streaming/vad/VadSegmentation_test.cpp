// Speech segments from voice-activity probabilities, and the segmentation settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "streaming/vad/VadTestModels.hpp"

namespace sonaveil::test {
namespace {

using Range = VadManager::SampleRange;
// kSpeech lies above the 0.85 threshold passed below and kSilence below its 0.70 negative
// threshold.
constexpr float kSpeech = 0.9f;
constexpr float kSilence = 0.1f;

std::vector<float> repeated(std::size_t n, float value) { return std::vector<float>(n, value); }

// Concatenates the parts in order into one probability list.
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(VadSegmentationTest, SpeechRangesFromProbabilities) {
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::int64_t total;
        VadSegmentationConfig config;
        std::vector<Range> expected;
    };
    const auto defaults = VadSegmentationConfig::defaultConfig();
    // Silence of 3 chunks (12288 samples) ends a speech when 12000 is enough.
    const VadSegmentationConfig shortSilence(0.15, 0.5);
    const std::vector<Case> cases = {
        {"speech, then silence long enough to end it",
         joined({{kSpeech}, repeated(4, kSilence)}),
         5 * 4096,
         defaults,
         {{0, 5696}}},
        {"silence too short to end the speech",
         joined({{kSpeech}, repeated(3, kSilence)}),
         16384,
         defaults,
         {{0, 16384}}},
        {"an open speech ends at the recording's end",
         repeated(3, kSpeech),
         10000,
         defaults,
         {{0, 10000}}},
        {"20 s of speech split without a candidate at frame 53",
         repeated(79, kSpeech),
         320000,
         defaults,
         {{0, 218688}, {219584, 320000}}},
        {"speech shorter than the minimum is dropped",
         joined({{kSpeech}, repeated(4, kSilence)}),
         5 * 4096,
         VadSegmentationConfig(0.3),
         {}},
        {"two speeches meet in the middle of a short gap",
         joined({repeated(2, kSpeech), repeated(2, kSilence), repeated(2, kSpeech)}),
         6 * 4096,
         VadSegmentationConfig(0.15, 0.25, 14.0, 0.3),
         {{0, 12288}, {12288, 24576}}},
        {"a silence run is split at its longest candidate",
         joined({repeated(20, kSpeech), repeated(2, 0.2f), repeated(40, kSpeech)}),
         62 * 4096,
         VadSegmentationConfig(0.15, 0.75, 6.0, 0.0),
         {{0, 81920}, {90112, 184320}, {188416, 253952}}},
        {"nothing", {}, 0, defaults, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VadManager::speechSampleRanges(c.probabilities, c.total, c.config, 0.85f),
                  c.expected);
    }
}

TEST(VadSegmentationTest, PaddingMeetsInTheMiddleOfAShortGap) {
    // An odd gap of 101 samples leaves one sample between the two ranges.
    EXPECT_EQ(VadManager::padSampleRanges({{1000, 2000}, {2101, 3000}}, 1600, 10000),
              (std::vector<Range>{{0, 2050}, {2051, 4600}}));
    // Wide gaps get the whole padding, clamped to the recording.
    EXPECT_EQ(VadManager::padSampleRanges({{100, 2000}, {9000, 9900}}, 1600, 10000),
              (std::vector<Range>{{0, 3600}, {7400, 10000}}));
}

TEST(VadSegmentationTest, ThresholdsFollowTheNegativeThreshold) {
    const VadSegmentationConfig defaults;
    EXPECT_FLOAT_EQ(defaults.speechThreshold(0.85f), 0.85f);
    // Without an explicit negative threshold it sits 0.15 below the speech threshold, 0.85 to
    // 0.70.
    EXPECT_FLOAT_EQ(defaults.effectiveNegativeThreshold(0.85f), 0.70f);
    const VadSegmentationConfig explicitNegative(0.15, 0.75, 14.0, 0.1, 0.3f, 0.4f, 0.15f);
    // With an explicit negative threshold of 0.4, the speech threshold becomes 0.4 + 0.15 = 0.55
    // whatever base is passed.
    EXPECT_FLOAT_EQ(explicitNegative.speechThreshold(0.85f), 0.55f);
    EXPECT_FLOAT_EQ(explicitNegative.effectiveNegativeThreshold(0.55f), 0.4f);
    const VadSegmentationConfig high(0.15, 0.75, 14.0, 0.1, 0.3f, 0.9f, 0.15f);
    // 0.9 + 0.15 would exceed 1, so the speech threshold is capped at 1.0.
    EXPECT_FLOAT_EQ(high.speechThreshold(0.85f), 1.0f);
    // No limit on speech length.
    EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, std::numeric_limits<double>::infinity()));
}

TEST(VadSegmentationTest, OutOfRangeSettingsAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each maker sets one setting out of range, NaN and a huge or negatively infinite duration
    // included, and every one must throw invalid_argument.
    const auto makers = std::vector<std::function<void()>>{
        [] { (void)VadSegmentationConfig(-0.1); },
        [&] { (void)VadSegmentationConfig(nan); },
        [] { (void)VadSegmentationConfig(0.15, -1.0); },
        [] { (void)VadSegmentationConfig(0.15, 0.75, 0.0); },
        [] { (void)VadSegmentationConfig(0.15, 0.75, -std::numeric_limits<double>::infinity()); },
        [] { (void)VadSegmentationConfig(0.15, 0.75, 14.0, -0.1); },
        [] { (void)VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 1.5f); },
        [] { (void)VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, -0.2f); },
        [] { (void)VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, -0.15f); },
        [] { (void)VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, -1.0); },
        [] { (void)VadSegmentationConfig(1e300); },
    };
    for (std::size_t i = 0; i < makers.size(); ++i) {
        // The index names which maker failed to throw.
        SCOPED_TRACE(i);
        EXPECT_THROW(makers[i](), std::invalid_argument);
    }
}

TEST(VadSegmentationTest, SegmentsAndAudioComeFromTheSameSampleRanges) {
    VadManager manager(VadConfig::defaultConfig(), makeVadModel());
    // Speech from chunk 63 on: padded, it starts at 256448, whose time in seconds multiplied
    // back comes out a sample early.
    std::vector<float> probabilities(63, kSilence);
    // Speech starts at chunk 63, sample 258048; less 1600 padding that is 256448.
    probabilities.resize(70, kSpeech);
    std::vector<float> samples = chunksWithProbabilities(probabilities);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Every sample not at a chunk start becomes minus its index, so a sample's value tells
        // where it came from, while chunk starts keep the probability the model reads.
        if (i % 4096 != 0) samples[i] = -static_cast<float>(i);
    }
    const auto segments = manager.segmentSpeech(samples, VadSegmentationConfig::defaultConfig());
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(segments[0].startTime, 256448.0 / 16000.0);
    // The speech runs open to the end, so the segment ends at the total length.
    EXPECT_DOUBLE_EQ(segments[0].endTime, static_cast<double>(samples.size()) / 16000.0);

    const auto pieces = manager.segmentSpeechAudio(samples, VadSegmentationConfig::defaultConfig());
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].size(), samples.size() - 256448);
    // Sample 256448 is not at a chunk start, so the value -256448 shows the audio piece starts
    // exactly at the range's first sample.
    EXPECT_EQ(pieces[0].front(), -256448.0f);

    const auto silence = chunksWithProbabilities(repeated(10, kSilence));
    // All silence gives no audio pieces.
    EXPECT_TRUE(
        manager.segmentSpeechAudio(silence, VadSegmentationConfig::defaultConfig()).empty());
}

}  // namespace
}  // namespace sonaveil::test
