/*
 * Runs the clustering phase and then reconstruction on a planted recording of three speakers
 * taking turns. It checks that the resulting segments carry the right speaker ids and boundaries.
 * diarize passes the phase's chunk table and centroids into OfflineReconstruction and reports the
 * centroid count through its out parameter.
 */
#include <gtest/gtest.h>

#include <set>

#include "diarization/offline/PlantedRecording.hpp"
#include "sonaveil/diarization/offline/OfflineClusteringPhase.hpp"
#include "sonaveil/diarization/offline/OfflineReconstruction.hpp"

namespace sonaveil {
namespace offlinediarizationendtoend_test {

// Three speakers in turn over 40 windows of 10 s, 2 s apart (88 s).
int plantedSpeaker(double seconds) { return seconds < 30.0 ? 0 : seconds < 60.0 ? 1 : 2; }

// `speakers` receives the number of centroids, so tests can check the count separately from the
// segments.
std::vector<TimedSpeakerSegment> diarize(const testing::PlantedRecording& recording,
                                         const OfflineDiarizerConfig& config,
                                         std::size_t& speakers) {
    // The same test PLDA model as in the clustering-phase tests, with a vector of 128 ones as its
    // second argument.
    const PLDATransform plda(testing::makePlda().model, std::vector<double>(128, 1.0));
    const auto phase = OfflineClusteringPhase::run(
        recording.embeddings, recording.segmentation.numChunks, recording.segmentation.numSpeakers,
        config, plda, AppLogger("OfflineDiarizer"));
    speakers = phase.centroids.size();
    return OfflineReconstruction(config).reconstruct(recording.segmentation,
                                                     phase.chunkAssignments, phase.centroids);
}

TEST(OfflineDiarizationEndToEndTest, FindsThePlantedSpeakersAtTheirTimes) {
    // The duration is 39 steps of 2 s plus one 10 s window, which gives 88 s.
    const auto recording = testing::plantRecording(40, 2.0, 10.0, 100, plantedSpeaker);
    ASSERT_DOUBLE_EQ(recording.durationSeconds, 88.0);
    std::size_t speakers = 0;
    // With default settings each planted turn becomes one segment. Ids run S1, S2, S3 in order of
    // first appearance. Each segment has quality 1 and a 256-value embedding.
    const auto segments = diarize(recording, OfflineDiarizerConfig::defaults(), speakers);
    EXPECT_EQ(speakers, 3u);
    const std::vector<std::tuple<std::string, float, float>> expected = {
        {"S1", 0.0f, 30.0f}, {"S2", 30.0f, 60.0f}, {"S3", 60.0f, 88.0f}};
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].speakerId(), std::get<0>(expected[i]));
        EXPECT_NEAR(segments[i].startTimeSeconds(), std::get<1>(expected[i]), 1e-3);
        EXPECT_NEAR(segments[i].endTimeSeconds(), std::get<2>(expected[i]), 1e-3);
        EXPECT_FLOAT_EQ(segments[i].qualityScore(), 1.0f);
        EXPECT_EQ(segments[i].embedding().size(), 256u);
    }
}

TEST(OfflineDiarizationEndToEndTest, AnExactSpeakerCountReClustersToIt) {
    const auto recording = testing::plantRecording(40, 2.0, 10.0, 100, plantedSpeaker);
    std::size_t speakers = 0;
    const auto segments =
        diarize(recording, OfflineDiarizerConfig::defaults().withSpeakerCount(2), speakers);
    EXPECT_EQ(speakers, 2u);
    ASSERT_FALSE(segments.empty());
    // K-means starts from random centroids, so which turns share a speaker varies by run;
    // every boundary stays at a planted change.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        ids.insert(segments[i].speakerId());
        for (const float t : {segments[i].startTimeSeconds(), segments[i].endTimeSeconds()}) {
            // Boundaries may fall only on the planted change times or on the recording's ends.
            EXPECT_TRUE(std::fabs(t - 0.0f) < 1e-3 || std::fabs(t - 30.0f) < 1e-3 ||
                        std::fabs(t - 60.0f) < 1e-3 || std::fabs(t - 88.0f) < 1e-3)
                << t;
        }
        if (i > 0) {
            // Neighbouring segments always differ in speaker, so turns that share a speaker are
            // merged into one segment.
            EXPECT_NE(segments[i].speakerId(), segments[i - 1].speakerId());
        }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"S1", "S2"}));
    EXPECT_NEAR(segments.front().startTimeSeconds(), 0.0f, 1e-3);
    EXPECT_NEAR(segments.back().endTimeSeconds(), 88.0f, 1e-3);
}

}  // namespace offlinediarizationendtoend_test
}  // namespace sonaveil
