// Speech-start and speech-end events for chunks fed one at a time.
#include <gtest/gtest.h>

#include "streaming/vad/VadTestModels.hpp"

namespace sonaveil::test {
namespace {

using Kind = VadStreamEvent::Kind;

// Feeds one 4096-sample chunk per probability and collects the events.
std::vector<std::optional<VadStreamEvent>> feed(VadManager& manager,
                                                const std::vector<float>& probabilities,
                                                VadStreamState& state, bool seconds = false,
                                                int resolution = 2) {
    std::vector<std::optional<VadStreamEvent>> events;
    for (float p : probabilities) {
        const auto result = manager.processStreamingChunk(std::vector<float>(4096, p), state,
                                                          VadSegmentationConfig::defaultConfig(),
                                                          seconds, resolution);
        EXPECT_FLOAT_EQ(result.probability, p);
        state = result.state;
        events.push_back(result.event);
    }
    return events;
}

TEST(VadStreamingTest, SpeechStartAndEndPositions) {
    VadManager manager(VadConfig::defaultConfig(), makeVadModel());
    VadStreamState state = VadStreamState::initial();
    // Speech from chunk 3; silence from chunk 6; a chunk between the thresholds (0.75) and a
    // speech chunk during the silence; the end comes at the fourth silent chunk in a row.
    const auto events =
        feed(manager,
             {0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.75f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
             state);
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 3) {
            ASSERT_TRUE(events[i]);
            EXPECT_EQ(*events[i], (VadStreamEvent{Kind::speechStart, 10688, std::nullopt}));
        } else if (i == 12) {
            ASSERT_TRUE(events[i]);
            // Silent from chunk 9: the end is 4096 x 9 + 1600.
            EXPECT_EQ(*events[i], (VadStreamEvent{Kind::speechEnd, 4096 * 9 + 1600, std::nullopt}));
        } else {
            EXPECT_FALSE(events[i]);
        }
    }
    EXPECT_FALSE(state.triggered);
    EXPECT_EQ(state.processedSamples, 14 * 4096);

    VadStreamState fresh = VadStreamState::initial();
    const auto first = feed(manager, {0.9f}, fresh);
    EXPECT_EQ(first[0]->sampleIndex, 0);
}

TEST(VadStreamingTest, TimesAreRoundedToTheResolution) {
    VadManager manager(VadConfig::defaultConfig(), makeVadModel());
    for (const auto& [resolution, expected] : {std::pair{1, 0.7}, std::pair{3, 0.668}}) {
        VadStreamState state = VadStreamState::initial();
        const auto events = feed(manager, {0.1f, 0.1f, 0.1f, 0.9f}, state, true, resolution);
        ASSERT_TRUE(events[3]);
        EXPECT_EQ(events[3]->sampleIndex, 10688);
        EXPECT_DOUBLE_EQ(*events[3]->time, expected);
    }
}

TEST(VadStreamingTest, ShortChunksCountTheirRealLengthAndFailuresKeepTheState) {
    VadManager manager(VadConfig::defaultConfig(), makeVadModel());
    VadStreamState state = VadStreamState::initial();
    state = manager
                .processStreamingChunk(std::vector<float>(1000, 0.9f), state,
                                       VadSegmentationConfig::defaultConfig())
                .state;
    EXPECT_EQ(state.processedSamples, 1000);
    EXPECT_TRUE(state.triggered);

    VadModelOptions broken;
    broken.dropCell = true;
    VadManager failing(VadConfig::defaultConfig(), makeVadModel(broken));
    EXPECT_THROW(failing.processStreamingChunk(std::vector<float>(4096, 0.1f), state,
                                               VadSegmentationConfig::defaultConfig()),
                 VadError);
    // The caller keeps its state and carries on with it: the stream goes on from 1000 samples,
    // still in speech (no second start).
    const auto next = manager.processStreamingChunk(std::vector<float>(4096, 0.9f), state,
                                                    VadSegmentationConfig::defaultConfig());
    EXPECT_EQ(next.state.processedSamples, 1000 + 4096);
    EXPECT_TRUE(next.state.triggered);
    EXPECT_FALSE(next.event);
}

}  // namespace
}  // namespace sonaveil::test
