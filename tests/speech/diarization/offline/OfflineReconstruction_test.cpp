#include "sonaveil/diarization/offline/OfflineReconstruction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diarization/DiarizationTestSupport.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"

namespace sonaveil {
namespace offlinereconstruction_test {

using testing::hasLine;
using testing::RecordedLog;
using Frames = std::vector<std::vector<float>>;
using Table = std::vector<std::vector<int>>;
using Centroids = std::vector<std::vector<double>>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

SegmentationOutput segmentationOf(std::vector<Frames> chunks, std::vector<double> offsets,
                                  double frameDuration) {
    SegmentationOutput out;
    out.numChunks = static_cast<std::int64_t>(chunks.size());
    out.numFrames = chunks.empty() ? 0 : static_cast<std::int64_t>(chunks.front().size());
    out.speakerWeights = std::move(chunks);
    out.chunkOffsets = std::move(offsets);
    out.frameDuration = frameDuration;
    return out;
}

// `count` frames, local speaker s active (weight 1) in the frames [from, to) of its range.
struct Activity {
    std::size_t speaker, from, to;
    float weight = 1.0f;
};
Frames framesOf(std::size_t count, const std::vector<Activity>& activities) {
    Frames frames(count, std::vector<float>(3, 0.0f));
    for (const auto& a : activities) {
        for (std::size_t f = a.from; f < a.to; ++f) frames[f][a.speaker] = a.weight;
    }
    return frames;
}

OfflineDiarizerConfig keepEverything() {
    OfflineDiarizerConfig config;
    config.embedding.minSegmentDurationSeconds = 0.0;
    config.postProcessing.exclusiveSegments = false;
    return config;
}

struct Expected {
    std::string speaker;
    float start, end, quality;
};
void expectSegments(const std::vector<TimedSpeakerSegment>& segments,
                    const std::vector<Expected>& expected) {
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].speakerId(), expected[i].speaker);
        EXPECT_FLOAT_EQ(segments[i].startTimeSeconds(), expected[i].start);
        EXPECT_FLOAT_EQ(segments[i].endTimeSeconds(), expected[i].end);
        EXPECT_FLOAT_EQ(segments[i].qualityScore(), expected[i].quality);
    }
}

TEST(OfflineReconstructionTest, UnusableSegmentationGivesNothing) {
    struct Case {
        const char* name;
        SegmentationOutput segmentation;
    };
    const Frames one = framesOf(4, {{0, 0, 4}});
    SegmentationOutput noFrames = segmentationOf({one}, {0.0}, 0.5);
    noFrames.numFrames = 0;
    const std::vector<Case> cases = {
        {"no chunks", segmentationOf({}, {}, 0.5)},
        {"no frames", noFrames},
        {"frame duration 0", segmentationOf({one}, {0.0}, 0.0)},
        {"negative frame duration", segmentationOf({one}, {0.0}, -1.0)},
        // NaN passes a "<= 0" test; both would make the grid meaningless.
        {"NaN frame duration", segmentationOf({one}, {0.0}, nan)},
        {"infinite frame duration",
         segmentationOf({one}, {0.0}, std::numeric_limits<double>::infinity())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedLog log;
        const OfflineReconstruction reconstruction(keepEverything());
        EXPECT_TRUE(reconstruction.reconstruct(c.segmentation, {{0, -2, -2}}, {{1.0}}).empty());
        EXPECT_TRUE(log->lines().empty());
    }
}

TEST(OfflineReconstructionTest, GuardsAgainstUnplaceableChunksAndHugeGrids) {
    {
        // Chunk 0 has no finite start: only chunk 1 (local speaker 1, cluster 1) is placed.
        const auto segmentation = segmentationOf(
            {framesOf(10, {{0, 0, 10}}), framesOf(10, {{1, 0, 10}})}, {nan, 0.0}, 0.1);
        const OfflineReconstruction reconstruction(keepEverything());
        expectSegments(reconstruction.reconstruct(segmentation, {{0, -2, -2}, {-2, 1, -2}},
                                                  {{1.0}, {2.0}}),
                       {{"S2", 0.0f, 1.0f, 1.0f}});
    }
    {
        // A chunk a billion seconds in: 10^11 frames of 10 ms.
        RecordedLog log;
        const auto segmentation = segmentationOf(
            {framesOf(10, {{0, 0, 10}}), framesOf(10, {{0, 0, 10}})}, {0.0, 1e9}, 0.01);
        const OfflineReconstruction reconstruction(keepEverything());
        EXPECT_TRUE(
            reconstruction.reconstruct(segmentation, {{0, -2, -2}, {0, -2, -2}}, {{1.0}}).empty());
        EXPECT_TRUE(hasLine(log, SystemLogType::error,
                            "Frame grid of 100000000010.0 frames and 1 clusters exceeds 134217728 "
                            "cells; no segments"));
    }
}

TEST(OfflineReconstructionTest, SpeakerCountFromTheMeanActivity) {
    struct Case {
        std::vector<std::vector<float>> windows;  // one frame per window, all at 0 s
        std::string histogram;
    };
    const std::vector<Case> cases = {
        {{{1, 0, 0}, {1, 1, 0}}, "2:1"},        // mean 1.5
        {{{1, 1, 0}, {1, 1, 1}}, "2:1"},        // mean 2.5: ties to even
        {{{0.5f, 0, 0}}, "0:1"},                // mean 0.5
        {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, "3:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.histogram);
        std::vector<Frames> chunks;
        for (const auto& w : c.windows) chunks.push_back({w});
        RecordedLog log;
        const OfflineReconstruction reconstruction(keepEverything());
        reconstruction.reconstruct(segmentationOf(chunks, std::vector<double>(chunks.size(), 0.0), 1.0),
                                   Table(chunks.size(), {0, 1, 2}), {{1}, {2}, {3}});
        EXPECT_TRUE(hasLine(log, SystemLogType::debug, "Speaker-count histogram " + c.histogram));
    }
}

TEST(OfflineReconstructionTest, RunsBecomeSegmentsWithTheirMeanScore) {
    const OfflineReconstruction reconstruction(keepEverything());
    // Cluster 0 active in frames 0..9 of 20 with weights 0.6 and 0.8 in turn.
    Frames frames = framesOf(20, {});
    for (std::size_t f = 0; f < 10; ++f) frames[f][0] = f % 2 == 0 ? 0.6f : 0.8f;
    const auto single =
        reconstruction.reconstruct(segmentationOf({frames}, {0.0}, 0.1), {{0, -2, -2}}, {{1.5, 2.5}});
    expectSegments(single, {{"S1", 0.0f, 1.0f, 0.7f}});
    EXPECT_EQ(single.front().embedding(), (std::vector<float>{1.5f, 2.5f}));

    // Two local speakers active, only one clustered (0.9, cluster 1): the frame's second active
    // cluster is the lowest other one, with score 0.
    const auto second = reconstruction.reconstruct(
        segmentationOf({framesOf(20, {{0, 0, 20, 0.9f}, {1, 0, 20}})}, {0.0}, 0.1),
        {{1, -2, -2}}, {{1}, {2}, {3}});
    expectSegments(second, {{"S1", 0.0f, 2.0f, 0.0f}, {"S2", 0.0f, 2.0f, 0.9f}});

    Centroids ten(10, std::vector<double>{1.0});
    expectSegments(reconstruction.reconstruct(segmentationOf({framesOf(10, {{2, 0, 10}})}, {0.0}, 0.1),
                                              {{-2, -2, 9}}, ten),
                   {{"S10", 0.0f, 1.0f, 1.0f}});
}

TEST(OfflineReconstructionTest, MergesCloseSegmentsOfOneSpeaker) {
    const OfflineReconstruction reconstruction(keepEverything());
    const Table table = {{0, 1, -2}};
    const Centroids centroids = {{1}, {2}};
    const auto run = [&](const std::vector<Activity>& activities) {
        return reconstruction.reconstruct(segmentationOf({framesOf(60, activities)}, {0.0}, 0.05),
                                          table, centroids);
    };
    // 0.05 s apart: merged; 0.2 s apart: kept apart.
    expectSegments(run({{0, 0, 20}, {0, 21, 41}}), {{"S1", 0.0f, 2.05f, 1.0f}});
    expectSegments(run({{0, 0, 20}, {0, 24, 44}}),
                   {{"S1", 0.0f, 1.0f, 1.0f}, {"S1", 1.2f, 2.2f, 1.0f}});
    // Another speaker starting in the gap separates them.
    expectSegments(run({{0, 0, 20}, {0, 21, 41}, {1, 20, 30}}),
                   {{"S1", 0.0f, 1.0f, 1.0f}, {"S2", 1.0f, 1.5f, 1.0f}, {"S1", 1.05f, 2.05f, 1.0f}});
}

TEST(OfflineReconstructionTest, DurationFilterAndExclusiveSegments) {
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaults());
    const Table table = {{0, 1, -2}};
    const Centroids centroids = {{1}, {2}};
    // 0.8 s is below the default 1.0 s minimum.
    EXPECT_TRUE(reconstruction
                    .reconstruct(segmentationOf({framesOf(10, {{0, 0, 4}})}, {0.0}, 0.2), table,
                                 centroids)
                    .empty());
    // S2 [3.0, 5.0] after S1 [0, 4.5] keeps [4.5, 5.0], too short; [3.0, 6.0] keeps [4.5, 6.0]
    // at half its quality.
    const auto shortTail = reconstruction.reconstruct(
        segmentationOf({framesOf(12, {{0, 0, 9}, {1, 6, 10}})}, {0.0}, 0.5), table, centroids);
    expectSegments(shortTail, {{"S1", 0.0f, 4.5f, 1.0f}});
    const auto longTail = reconstruction.reconstruct(
        segmentationOf({framesOf(12, {{0, 0, 9}, {1, 6, 12}})}, {0.0}, 0.5), table, centroids);
    expectSegments(longTail, {{"S1", 0.0f, 4.5f, 1.0f}, {"S2", 4.5f, 6.0f, 0.5f}});
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesEmbeddings) {
    const std::vector<TimedSpeakerSegment> segments = {
        {"S1", {1, 3}, 0, 1, 1}, {"S2", {7, 7}, 1, 2, 1}, {"S1", {3, 5}, 2, 3, 1}};
    const auto database = OfflineReconstruction::speakerDatabase(segments);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{7, 7}));
}

}  // namespace offlinereconstruction_test
}  // namespace sonaveil
