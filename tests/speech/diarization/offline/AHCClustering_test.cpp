/*
 * Tests the agglomerative clustering through its cluster call. A table of small cases pins where
 * the cut falls when the threshold is read as a cosine similarity. A random run checks that labels
 * are numbered by first appearance with no gaps. Log checks cover clamping, a NaN threshold, and
 * the fallbacks when the linkage fails or rows differ in length. A second suite checks how
 * speaker-count limits are resolved from a cluster count and optional exact, minimum and maximum
 * values.
 */
#include "sonaveil/diarization/offline/AHCClustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "diarization/DiarizationTestSupport.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"

namespace sonaveil {
namespace ahcclustering_test {

using testing::hasLine;
using testing::RecordedLog;
using Vectors = std::vector<std::vector<double>>;
// An infinite entry makes its row NaN once the row is normalised, which drives the linkage failure
// case below.
constexpr double inf = std::numeric_limits<double>::infinity();

// Only `axis` is set, with no bounds check, so `axis` must be below `length`.
std::vector<double> unit(std::size_t axis, std::size_t length = 4) {
    std::vector<double> v(length, 0.0);
    v[axis] = 1.0;
    return v;
}

// Unit vector in the plane of axes 0 and 1 at `angle` radians from axis 0.
std::vector<double> at(double angle) {
    // Since cos² + sin² = 1, the result is already unit length, and at(0) equals unit(0).
    return {std::cos(angle), std::sin(angle), 0.0, 0.0};
}

// In every case the expected labels are numbered in order of first appearance. A NaN threshold
// joins every row, as -1 does. With threshold 1, at(0.01) has a cosine just under 1 to at(0) and
// stays apart, while {3, 0, 0, 0} normalises onto at(0) and joins it.
TEST(AHCClusteringTest, CutsAtTheThresholdReadAsCosineSimilarity) {
    struct Case {
        const char* name;
        Vectors embeddings;
        double threshold;
        std::vector<int> labels;
    };
    // The 0.894 cut quoted below matches sqrt(2 − 2 × 0.6), the distance between unit rows whose
    // cosine is 0.6.
    const std::vector<Case> cases = {
        {"none", {}, 0.6, {}},
        {"one", {unit(0)}, 0.6, {0}},
        {"length 0", {{}, {}, {}}, 0.6, {0, 0, 0}},
        {"identical", {unit(1), unit(1)}, 0.6, {0, 0}},
        {"orthogonal", {unit(0), unit(1)}, 0.6, {0, 1}},
        // Scale does not matter: rows are unit-normalised.
        {"scaled", {{2, 0, 0, 0}, {0.5, 0, 0, 0}}, 0.6, {0, 0}},
        // 0.5 rad apart: cosine 0.878 is above 0.6 and below 0.9.
        {"close at 0.6", {at(0), at(0.5)}, 0.6, {0, 0}},
        {"close at 0.9", {at(0), at(0.5)}, 0.9, {0, 1}},
        {"threshold 1 keeps only equal directions", {at(0), at(0.01), {3, 0, 0, 0}}, 1.0, {0, 1, 0}},
        {"threshold above 1", {at(0), at(0.01)}, 1.3, {0, 1}},
        {"threshold -1 joins all", {unit(0), unit(1), {-1, 0, 0, 0}}, -1.0, {0, 0, 0}},
        {"NaN joins all", {unit(0), unit(1), unit(2)}, std::nan(""), {0, 0, 0}},
        // The zero row is at distance 1 from every unit row, beyond the cut of 0.894.
        {"zero vector", {unit(0), {0, 0, 0, 0}, unit(0)}, 0.6, {0, 1, 0}},
        {"first appearance order", {unit(2), unit(0), unit(2), unit(1), unit(0)}, 0.6,
         {0, 1, 0, 2, 1}},
    };
    // One const instance serves every case, so cluster must leave no state that carries from one
    // call to the next.
    const AHCClustering ahc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ahc.cluster(c.embeddings, c.threshold), c.labels);
    }
}

TEST(AHCClusteringTest, LabelsAreCompactOnRandomData) {
    // The fixed seed makes the 60 rows the same on every run.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    Vectors embeddings(60, std::vector<double>(8));
    for (auto& e : embeddings) {
        for (auto& v : e) v = noise(random);
    }
    const auto labels = AHCClustering().cluster(embeddings, 0.9);
    // `next` is one past the highest label seen so far. Each label may repeat an old one or be
    // exactly `next`, which opens a new cluster.
    int next = 0;
    for (const int label : labels) {
        ASSERT_LE(label, next) << "a label skips a number or appears out of order";
        if (label == next) ++next;
    }
    // Requiring more than one cluster keeps the check from passing trivially on all-zero labels.
    EXPECT_GT(next, 1);
}

TEST(AHCClusteringTest, LogLinesAndFallbacks) {
    {
        RecordedLog log;
        // A threshold of 1.5 is above the cosine range, so it is clamped and a debug line records
        // it.
        AHCClustering().cluster({unit(0), unit(1)}, 1.5);
        EXPECT_TRUE(hasLine(log, SystemLogType::debug,
                            "Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]"));
        // Clearing the log leaves only the lines of the NaN call for the next check.
        log->clear();
        AHCClustering().cluster({unit(0), unit(1)}, std::nan(""));
        // A NaN threshold is not reported as out of range: no line at all appears under the
        // OfflineAHC category.
        for (const auto& line : log->lines()) EXPECT_NE(line.category, "OfflineAHC");
    }
    {
        // An infinite value makes a NaN row, which the linkage refuses.
        RecordedLog log;
        const Vectors embeddings = {unit(0), {inf, 0, 0, 0}, unit(0)};
        // When the linkage fails, every row becomes its own cluster, labelled 0, 1, 2 in input
        // order.
        EXPECT_EQ(AHCClustering().cluster(embeddings, 0.6), (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(hasLine(log, SystemLogType::error, "fastcluster failed with status 5"));
    }
    {
        // A longer second row would otherwise be compared on its first two values only.
        RecordedLog log;
        const Vectors embeddings = {{1, 0}, {1, 0, 5}, {1, 0}};
        // The mismatch also falls back to one cluster per row. The error names the offending
        // length (3) and the first row's length (2).
        EXPECT_EQ(AHCClustering().cluster(embeddings, 0.6), (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(hasLine(log, SystemLogType::error,
                            "Embeddings differ in length (3 vs 2); every embedding is its own "
                            "cluster"));
    }
}

// resolve takes the cluster count and the optional exact, minimum and maximum values, and returns
// (numSpeakers, min, max). Traced cases: an exact 9 is capped to the count of 5; min 4 above max 2
// is clamped to 2, and the equal limits then fix the count at 2; a lone max of 3 gives min 1 with
// no exact count; min and max of 0 are raised to 1; max 9 is capped to 5; a count of 0 still gives
// 1, 1, 1.
TEST(SpeakerCountConstraintsTest, ResolvesLimits) {
    using Opt = std::optional<std::int64_t>;
    struct Case {
        std::int64_t count;
        Opt num, min, max;
        SpeakerCountLimits expected;
    };
    const std::vector<Case> cases = {
        {5, 3, {}, {}, {3, 3, 3}},
        {5, 9, {}, {}, {5, 5, 5}},
        {5, {}, 4, 2, {2, 2, 2}},
        {5, {}, {}, 3, {std::nullopt, 1, 3}},
        {5, {}, 0, 0, {1, 1, 1}},
        {5, {}, 2, 9, {std::nullopt, 2, 5}},
        {0, {}, {}, {}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.count, c.num, c.min, c.max), c.expected);
    }
    // The log is not cleared between the two calls, so each check only needs its line to be
    // present somewhere.
    RecordedLog log;
    SpeakerCountConstraints::resolve(5, {}, 4, 2);
    EXPECT_TRUE(hasLine(log, SystemLogType::error,
                        "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"));
    EXPECT_TRUE(hasLine(log, SystemLogType::debug,
                        "Resolved constraints: numSpeakers=2, min=2, max=2"));
    SpeakerCountConstraints::resolve(5, {}, {}, 3);
    EXPECT_TRUE(hasLine(log, SystemLogType::debug,
                        "Resolved constraints: numSpeakers=nil, min=1, max=3"));
}

}  // namespace ahcclustering_test
}  // namespace sonaveil
