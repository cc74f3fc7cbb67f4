/*
 * Tests the offline clustering phase and its helpers. run drops embeddings with NaN values from
 * clustering but still assigns them. It then fills a chunk-by-speaker table in which -2 marks an
 * empty slot. selectCentroids turns VBx output into centroids, falling back to warm-start label
 * means or to VBx's own adjusted centroids. assignToCentroids and chunkAssignmentTable map each
 * embedding back to its centroid and to its slot in the table.
 */
#include "sonaveil/diarization/offline/OfflineClusteringPhase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diarization/DiarizationTestSupport.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"

namespace sonaveil {
namespace offlineclusteringphase_test {

using namespace OfflineClusteringPhase;
using testing::hasLine;
using testing::RecordedLog;
using Vectors = std::vector<std::vector<double>>;

// `planted` chooses which synthetic speaker the 256- and 128-value vectors come from, and `draw`
// varies the sample. `chunk` and `speaker` place the embedding in the assignment table.
TimedEmbedding timed(std::int64_t chunk, std::int64_t speaker, std::size_t planted,
                     std::size_t draw) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.embedding256 = testing::speakerEmbedding(planted, draw);
    e.rho128 = testing::speakerRho(planted, draw);
    return e;
}

Result runPhase(const std::vector<TimedEmbedding>& embeddings,
                const OfflineDiarizerConfig& config = {}) {
    // Run is called with 4 chunks and 3 speaker slots, so chunkAssignments always has 4 rows of 3.
    const PLDATransform plda(testing::makePlda().model, std::vector<double>(128, 1.0));
    return run(embeddings, 4, 3, config, plda, AppLogger("OfflineDiarizer"));
}

// Matches a line by its start only, for messages whose tail varies.
bool mentions(RecordedLog& log, const std::string& start) {
    for (const auto& line : log->lines()) {
        if (line.message.starts_with(start)) return true;
    }
    return false;
}

TEST(OfflineClusteringPhaseTest, NonFiniteEmbeddingsAreLeftOutButAssigned) {
    RecordedLog log;
    std::vector<TimedEmbedding> embeddings = {timed(0, 0, 0, 1), timed(0, 1, 1, 2),
                                              timed(1, 0, 0, 3), timed(1, 1, 1, 4),
                                              timed(2, 0, 1, 5)};
    // The NaN removes embedding 4 from clustering, yet it is still assigned (label 0) and fills
    // chunk 2, slot 0. Chunk 3 holds no embedding, so its row is all -2.
    embeddings[4].embedding256[7] = std::numeric_limits<float>::quiet_NaN();
    const auto result = runPhase(embeddings);
    EXPECT_TRUE(hasLine(log, SystemLogType::debug,
                        "Clustering will use 4/5 embeddings (NaN filtered)"));
    ASSERT_EQ(result.centroids.size(), 2u);
    EXPECT_EQ(result.assignments, (std::vector<int>{0, 1, 0, 1, 0}));
    EXPECT_EQ(result.chunkAssignments,
              (std::vector<std::vector<int>>{{0, 1, -2}, {0, 1, -2}, {0, -2, -2}, {-2, -2, -2}}));

    log->clear();
    // An infinite value does not exclude an embedding: all five are still counted, so only NaN is
    // filtered at this step.
    for (auto& e : embeddings) e.embedding256[0] = std::numeric_limits<float>::infinity();
    runPhase(embeddings);
    EXPECT_TRUE(hasLine(log, SystemLogType::debug,
                        "Clustering will use 5/5 embeddings (NaN filtered)"));
}

TEST(OfflineClusteringPhaseTest, WhatRunsForFewEmbeddingsAndSpeakerSettings) {
    {
        RecordedLog log;
        // A single embedding goes straight to a one-cluster warm start, with no hierarchical
        // clustering.
        const auto result = runPhase({timed(0, 0, 0, 1)});
        EXPECT_FALSE(mentions(log, "Begin Agglomerative Hierarchical Clustering"));
        EXPECT_TRUE(hasLine(log, SystemLogType::debug, "VBx warm start clusters: 1 histogram: [0: 1]"));
        EXPECT_EQ(result.assignments, std::vector<int>{0});
        EXPECT_EQ(result.centroids.size(), 1u);
    }
    const std::vector<TimedEmbedding> embeddings = {timed(0, 0, 0, 1), timed(0, 1, 1, 2)};
    {
        RecordedLog log;
        runPhase(embeddings);
        // With no speaker settings in the config, the constraints are never resolved, so no such
        // line is logged.
        EXPECT_FALSE(mentions(log, "Resolved constraints"));
    }
    {
        RecordedLog log;
        OfflineDiarizerConfig config;
        // A maximum of 1 resolves to an exact count of 1, which leaves one centroid.
        config.clustering.maxSpeakers = 1;
        const auto result = runPhase(embeddings, config);
        EXPECT_TRUE(hasLine(log, SystemLogType::debug,
                            "Resolved constraints: numSpeakers=1, min=1, max=1"));
        EXPECT_EQ(result.centroids.size(), 1u);
    }
}

TEST(OfflineClusteringPhaseTest, CentroidSelectionFallbacks) {
    const Vectors vectors = {{1, 0}, {0, 1}, {3, 0}};
    // Warm-start labels need not be contiguous: here they are 3, 1, 3.
    const std::vector<int> warmStart = {3, 1, 3};
    VBxOutput vbx;
    vbx.gamma = {{1, 0}, {0, 1}, {1, 0}};
    vbx.pi = {0.6, 0.4};
    // Both weights are active. Speaker 0 takes rows 0 and 2, so its mean is ((1 + 3) / 2, 0) = (2,
    // 0).
    EXPECT_EQ(selectCentroids(vectors, vbx, warmStart), (Vectors{{2, 0}, {0, 1}}))
        << "gamma-weighted means of the active speakers";
    // A weight of 1e-7 counts as inactive, so only speaker 1's mean remains.
    vbx.pi = {1e-7, 0.4};
    EXPECT_EQ(selectCentroids(vectors, vbx, warmStart), (Vectors{{0, 1}}));
    // When no speaker is active, the centroids fall back to warm-start label means, ordered by
    // label value.
    vbx.pi = {1e-7, 1e-8};
    EXPECT_EQ(selectCentroids(vectors, vbx, warmStart), (Vectors{{0, 1}, {2, 0}}))
        << "the warm-start label means, labels 1 then 3";
    // Adjusted VBx output returns its own centroids unchanged, ahead of every other rule.
    vbx.wasAdjusted = true;
    vbx.centroids = {{5, 5}};
    EXPECT_EQ(selectCentroids(vectors, vbx, warmStart), (Vectors{{5, 5}}));
    EXPECT_TRUE(selectCentroids({}, vbx, {}).empty());
    // A label list shorter than the vector list yields no means.
    EXPECT_TRUE(labelMeans(vectors, {0, 1}).empty());
    VBxOutput skipped;
    // A default VBxOutput falls back to the warm-start means. All three rows carry label 0, so the
    // mean is (4/3, 1/3).
    EXPECT_EQ(selectCentroids(vectors, skipped, {0, 0, 0}), (Vectors{{4.0 / 3.0, 1.0 / 3.0}}));
}

TEST(OfflineClusteringPhaseTest, NearestCentroidAndChunkTable) {
    // Centroids 0 and 2 are equal, so ties must resolve to the lower index.
    const Vectors centroids = {{1, 0}, {0, 1}, {1, 0}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equal to centroids 0 and 2: the first wins; NaN and zero vectors go to centroid 0.
    EXPECT_EQ(assignToCentroids({{2, 0}, {0, 3}, {nan, 1}, {0, 0}, {1, 1, 1}, {-1, 0.1}}, centroids),
              (std::vector<int>{0, 1, 0, 0, 0, 1}));
    // With no centroids, every vector is labelled 0.
    EXPECT_EQ(assignToCentroids({{1, 0}}, {}), std::vector<int>{0});

    std::vector<TimedEmbedding> embeddings(5);
    // Each pair is (chunkIndex, speakerIndex) for the matching embedding.
    const std::vector<std::pair<int, int>> slots = {{0, 0}, {1, 2}, {1, 2}, {2, 3}, {-1, 0}};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        embeddings[i].chunkIndex = slots[i].first;
        embeddings[i].speakerIndex = slots[i].second;
    }
    // The second (1, 2) overwrites the first; speaker 3 and chunk -1 are outside the table,
    // and an assignment beyond the centroids is skipped.
    EXPECT_EQ(chunkAssignmentTable(2, 3, embeddings, {1, 0, 1, 0, 0}, 2),
              (std::vector<std::vector<int>>{{1, -2, -2}, {-2, -2, 1}}));
    // Embedding 0's assignment of 5 is beyond the two centroids, so slot (0, 0) stays -2, while
    // slot (1, 2) still takes 0.
    EXPECT_EQ(chunkAssignmentTable(2, 3, embeddings, {5, 0, 0, 0, 0}, 2),
              (std::vector<std::vector<int>>{{-2, -2, -2}, {-2, -2, 0}}));
}

}  // namespace offlineclusteringphase_test
}  // namespace sonaveil
