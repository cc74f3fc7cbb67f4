#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "diarization/DiarizationTestSupport.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/VBxClustering.hpp"

namespace sonaveil {
namespace kmeansclustering_test {

using testing::RecordedLog;
using Vectors = std::vector<std::vector<double>>;

// The seeded generator written out independently: a 64-bit LCG step, and a bounded draw that
// takes the high half of the 128-bit product and rejects the biased low halves.
struct ReferenceGenerator {
    std::uint64_t state;
    std::uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state;
    }
    std::uint64_t below(std::uint64_t m) {
        for (;;) {
            const unsigned __int128 p = static_cast<unsigned __int128>(next()) * m;
            const auto low = static_cast<std::uint64_t>(p);
            const std::uint64_t t = (~m + 1) % m;
            if (low >= m || low >= t) return static_cast<std::uint64_t>(p >> 64);
        }
    }
    // The first k indices of a shuffle of 0 ..< n.
    std::vector<std::size_t> shuffledPrefix(std::size_t n, std::size_t k) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        for (std::size_t i = 0; i + 1 < n; ++i) std::swap(order[i], order[i + below(n - i)]);
        order.resize(k);
        return order;
    }
};

std::vector<double> unitOf(std::vector<double> v) {
    double norm = 0;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    for (double& x : v) x /= norm;
    return v;
}

void expectSameVector(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t j = 0; j < actual.size(); ++j) EXPECT_DOUBLE_EQ(actual[j], expected[j]);
}

Vectors sample(std::size_t n) {
    Vectors out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back({1.0 + static_cast<double>(i), std::cos(static_cast<double>(i)),
                       static_cast<double>(i % 3)});
    }
    return out;
}

TEST(KMeansClusteringTest, SmallAndDegenerateCalls) {
    using KMeansClustering::cluster;
    EXPECT_TRUE(cluster({}, 2, 100, 1).labels.empty());
    const auto empty = cluster({{}, {}}, 1, 100, 1);
    EXPECT_EQ(empty.labels, (std::vector<int>{0, 0}));
    EXPECT_TRUE(empty.centroids.empty());
    EXPECT_EQ(cluster(sample(3), 0, 100, 1).labels, (std::vector<int>{0, 0, 0}));
    for (const std::int64_t k : {3, 5}) {
        const auto whole = cluster(sample(3), k, 100, 1);
        EXPECT_EQ(whole.labels, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(whole.centroids, sample(3)) << "the input vectors, not normalised";
    }
    // Two equal vectors: both go to cluster 0 at once, with the initial centroid.
    const auto same = cluster({{3, 4}, {3, 4}, {3, 4}}, 1, 100, 9);
    EXPECT_EQ(same.labels, (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(same.centroids.size(), 1u);
    expectSameVector(same.centroids[0], unitOf({3, 4}));
}

TEST(KMeansClusteringTest, SeededStartFollowsTheGenerator) {
    const Vectors vectors = sample(9);
    for (const std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xDEADBEEFULL, ~0ULL}) {
        SCOPED_TRACE(seed);
        ReferenceGenerator reference{seed};
        const auto picks = reference.shuffledPrefix(vectors.size(), 4);
        const auto start = KMeansClustering::cluster(vectors, 4, 0, seed);
        EXPECT_EQ(start.labels, std::vector<int>(9, 0));
        ASSERT_EQ(start.centroids.size(), 4u);
        for (std::size_t c = 0; c < 4; ++c)
            expectSameVector(start.centroids[c], unitOf(vectors[picks[c]]));
        const auto once = KMeansClustering::cluster(vectors, 4, 100, seed);
        const auto again = KMeansClustering::cluster(vectors, 4, 100, seed);
        EXPECT_EQ(once.labels, again.labels);
        EXPECT_EQ(once.centroids, again.centroids);
    }
    std::set<Vectors> starts;
    for (int i = 0; i < 20; ++i) starts.insert(KMeansClustering::cluster(vectors, 4, 0, {}).centroids);
    EXPECT_GT(starts.size(), 1u) << "without a seed every call draws its own";
}

TEST(KMeansClusteringTest, AnEmptyClusterIsReSeededFromTheSameGenerator) {
    // Two equal vectors a, a, and b, c close to each other. When both a's are among the three
    // starting centroids, the later of them wins no vector and is re-seeded.
    const Vectors vectors = {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0.9, 0.1}};
    int checked = 0;
    for (std::uint64_t seed = 1; seed < 200 && checked < 3; ++seed) {
        ReferenceGenerator reference{seed};
        const auto picks = reference.shuffledPrefix(4, 3);
        const auto first = std::find(picks.begin(), picks.end(), 0u);
        const auto second = std::find(picks.begin(), picks.end(), 1u);
        if (first == picks.end() || second == picks.end()) continue;
        const auto emptyCluster =
            static_cast<std::size_t>(std::max(first, second) - picks.begin());
        const auto drawn = reference.below(4);
        const auto result = KMeansClustering::cluster(vectors, 3, 1, seed);
        SCOPED_TRACE(seed);
        ASSERT_EQ(result.centroids.size(), 3u);
        expectSameVector(result.centroids[emptyCluster], unitOf(vectors[drawn]));
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

TEST(KMeansClusteringTest, WarnsForEachIterationAfterTheEightyFirst) {
    // Forty copies of one direction and one other vector, in three clusters: one cluster is
    // always empty, and its re-seeded exact copy of the direction draws the copies away from
    // their mean (which rounding puts a hair off it), so the labels keep changing.
    Vectors vectors(40, std::vector<double>{3, 4});
    vectors.push_back({-1, 0.2});
    RecordedLog log;
    const auto result = KMeansClustering::cluster(vectors, 3, 100, 12);
    std::vector<std::string> warnings;
    for (const auto& line : log->lines()) {
        if (line.category == "KMeansClustering") warnings.push_back(line.message);
    }
    ASSERT_EQ(warnings.size(), 19u);
    EXPECT_EQ(warnings.front(), "K-Means slow convergence at iteration 82");
    EXPECT_EQ(warnings.back(), "K-Means slow convergence at iteration 100");
    EXPECT_EQ(result.labels.size(), 41u);
}

TEST(KMeansClusteringTest, AVectorOfAnotherLengthStaysOutOfTheSums) {
    // The last vector is longer: farthest from every centroid, so labelled 0, and left out of
    // cluster 0's mean (its first two values would pull the mean towards (0, 1)).
    const Vectors vectors = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}, {0, 1, 0}};
    for (std::uint64_t seed = 1; seed < 30; ++seed) {
        SCOPED_TRACE(seed);
        const auto result = KMeansClustering::cluster(vectors, 2, 100, seed);
        EXPECT_EQ(result.labels.back(), 0);
        for (std::size_t c = 0; c < result.centroids.size(); ++c) {
            std::vector<double> sum(2, 0.0);
            int members = 0;
            for (std::size_t i = 0; i + 1 < vectors.size(); ++i) {
                if (result.labels[i] != static_cast<int>(c)) continue;
                const auto u = unitOf(vectors[i]);
                sum[0] += u[0];
                sum[1] += u[1];
                ++members;
            }
            if (members == 0 || result.centroids[c].size() != 2) continue;
            EXPECT_NEAR(result.centroids[c][0], sum[0] / members, 1e-12);
            EXPECT_NEAR(result.centroids[c][1], sum[1] / members, 1e-12);
        }
    }
}

}  // namespace kmeansclustering_test
}  // namespace sonaveil
