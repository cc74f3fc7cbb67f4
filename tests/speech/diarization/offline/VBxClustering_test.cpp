/*
 * Checks VBx clustering in several ways. One iteration is compared with a plain-loop reference.
 * Stopping is checked against the bound tolerance. Degenerate inputs and mismatched vector lengths
 * fall back to the warm start. Re-clustering under speaker-count limits is checked last. `vbxWith`
 * builds each clusterer from the test PLDA model and a chosen psi, and `referenceIteration` with
 * `expectIteration` give the expected numbers. Log lines are checked through `RecordedLog`, which
 * has to exist before the clusterer is built.
 */
#include "sonaveil/diarization/offline/VBxClustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "diarization/DiarizationTestSupport.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"

namespace sonaveil {
namespace vbxclustering_test {

using testing::hasLine;
using testing::RecordedLog;
using Vectors = std::vector<std::vector<double>>;

// Leaves every other VBx setting at its default. Only the iteration cap changes, so a cap of 1
// produces exactly one bound for `expectIteration`.
VBxClustering vbxWith(std::vector<double> psi, std::int64_t maxIterations = 20) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = maxIterations;
    return VBxClustering(config, PLDATransform(testing::makePlda().model, std::move(psi)));
}

// One VBx iteration written out in plain loops, from the given responsibilities and uniform
// weights.
struct Iteration {
    Vectors gamma;
    std::vector<double> pi;
    double elbo;
};
// `start` holds soft responsibilities, one row per vector. `fa` and `fb` are the same scale
// factors the clusterer applies. The function gives the responsibilities, mixture weights and
// bound after a single update under a uniform prior of 1/s.
Iteration referenceIteration(const Vectors& x, const Vectors& start, const std::vector<double>& phi,
                             double fa, double fb) {
    // The cluster count comes from the first row of `start`, so `start` must not be empty. `d`
    // follows `phi`, so every vector needs at least that many values.
    const std::size_t n = x.size(), d = phi.size(), s = start.front().size();
    Vectors rho(n, std::vector<double>(d));
    std::vector<double> g(n);
    for (std::size_t t = 0; t < n; ++t) {
        double squares = 0;
        for (std::size_t j = 0; j < d; ++j) {
            rho[t][j] = x[t][j] * std::sqrt(phi[j]);
            squares += x[t][j] * x[t][j];
        }
        // `g` is the log density of the unscaled vector under a standard normal. It is a
        // per-vector constant that cancels in `gamma` but still counts in the bound.
        g[t] = -0.5 * (squares + static_cast<double>(d) * std::log(2 * std::numbers::pi));
    }
    Vectors invL(s, std::vector<double>(d)), alpha(s, std::vector<double>(d));
    std::vector<double> penalty(s);
    for (std::size_t k = 0; k < s; ++k) {
        double mass = 0;
        for (std::size_t t = 0; t < n; ++t) mass += start[t][k];
        for (std::size_t j = 0; j < d; ++j) {
            // `mass` is the soft count of cluster k. The more vectors a cluster holds, the smaller
            // its per-dimension posterior variance `invL` becomes.
            invL[k][j] = 1.0 / (1.0 + fa / fb * mass * phi[j]);
            double weighted = 0;
            for (std::size_t t = 0; t < n; ++t) weighted += start[t][k] * rho[t][j];
            alpha[k][j] = fa / fb * invL[k][j] * weighted;
            penalty[k] += (invL[k][j] + alpha[k][j] * alpha[k][j]) * phi[j];
        }
    }
    Iteration out{Vectors(n, std::vector<double>(s)), std::vector<double>(s, 0.0), 0.0};
    double total = 0;
    for (std::size_t t = 0; t < n; ++t) {
        double z = 0;
        std::vector<double> p(s);
        for (std::size_t k = 0; k < s; ++k) {
            double dot = 0;
            for (std::size_t j = 0; j < d; ++j) dot += rho[t][j] * alpha[k][j];
            // `log(1.0 / s)` adds the uniform prior. `z` then normalises `p` into this vector's
            // responsibilities.
            p[k] = std::exp(fa * (dot - 0.5 * penalty[k] + g[t]) + std::log(1.0 / s));
            z += p[k];
        }
        for (std::size_t k = 0; k < s; ++k) {
            out.gamma[t][k] = p[k] / z;
            out.pi[k] += out.gamma[t][k] / static_cast<double>(n);
        }
        total += std::log(z);
    }
    double bound = 0;
    for (std::size_t k = 0; k < s; ++k) {
        for (std::size_t j = 0; j < d; ++j) {
            bound += std::log(invL[k][j]) - invL[k][j] - alpha[k][j] * alpha[k][j] + 1.0;
        }
    }
    // The bound is the sum of log normalisers plus fb/2 times the divergence term of each
    // cluster's speaker model.
    out.elbo = total + fb / 2 * bound;
    return out;
}

// Responsibilities and weights must match to within 1e-12. The bound is compared relative to its
// own size, because it can be large. Exactly one bound is required, so the clusterer must be built
// with one iteration.
void expectIteration(const VBxOutput& out, const Iteration& expected) {
    ASSERT_EQ(out.gamma.size(), expected.gamma.size());
    for (std::size_t t = 0; t < out.gamma.size(); ++t) {
        for (std::size_t k = 0; k < out.gamma[t].size(); ++k)
            EXPECT_NEAR(out.gamma[t][k], expected.gamma[t][k], 1e-12);
    }
    ASSERT_EQ(out.pi.size(), expected.pi.size());
    for (std::size_t k = 0; k < out.pi.size(); ++k) EXPECT_NEAR(out.pi[k], expected.pi[k], 1e-12);
    ASSERT_EQ(out.elbos.size(), 1u);
    EXPECT_NEAR(out.elbos[0], expected.elbo, 1e-9 * std::fabs(expected.elbo));
}

// The labels [0, 0, 1] are smoothed before the update. With e^7 ≈ 1096.6, each row gets 1096.6 /
// 1097.6 ≈ 0.999089 in its own label and 0.000911 in the other. The reference is fed those soft
// rows with Fa 0.07 and Fb 0.8, so the match holds only if the clusterer uses the same values.
TEST(VBxClusteringTest, OneIterationFromTheSmoothedWarmStart) {
    // Warm start [0, 0, 1]: before the first iteration each row is e^7 / (e^7 + 1) in its label.
    const double high = std::exp(7.0) / (std::exp(7.0) + 1.0);
    const double low = 1.0 / (std::exp(7.0) + 1.0);
    EXPECT_NEAR(high, 0.999089, 5e-7);
    EXPECT_NEAR(low, 0.000911, 5e-7);
    const Vectors x = {{1.0, 0.2}, {0.9, 0.1}, {-0.5, 1.0}};
    const std::vector<double> psi = {2.0, 0.5};
    const auto out = vbxWith(psi, 1).cluster(x, {0, 0, 1});
    expectIteration(out, referenceIteration(x, {{high, low}, {high, low}, {low, high}}, psi, 0.07, 0.8));
    EXPECT_EQ(out.hardClusters, (std::vector<std::vector<int>>{{0, 0, 1}}));
    EXPECT_EQ(out.numClusters, 2);
    EXPECT_FALSE(out.wasAdjusted);

    // Two one-value vectors, one per cluster.
    const Vectors two = {{0.5}, {-2.0}};
    // The reference also holds in one dimension with one vector per cluster.
    const auto pair = vbxWith({1.0}, 1).cluster(two, {0, 1});
    expectIteration(pair, referenceIteration(two, {{high, low}, {low, high}}, {1.0}, 0.07, 0.8));
}

// Each vector is +3 on all 16 dimensions in the first twenty rows. In the last twenty it is +3 on
// the first eight and -3 on the rest, with sine offsets of at most 0.1.
TEST(VBxClusteringTest, StopsWhenTheBoundChangesLessThanTheTolerance) {
    // Two speakers with opposite signs on half of 16 dimensions, twenty vectors each, with small
    // offsets.
    Vectors x;
    std::vector<int> start;
    for (int i = 0; i < 40; ++i) {
        std::vector<double> v(16);
        for (std::size_t j = 0; j < v.size(); ++j) v[j] = 0.1 * std::sin(7.0 * i + 3.0 * j);
        for (std::size_t j = 0; j < v.size(); ++j) v[j] += (i < 20 || j < 8 ? 3.0 : -3.0);
        x.push_back(v);
        start.push_back(i < 20 ? 0 : 1);
    }
    // The cap is the default of 20 iterations, so fewer than 20 bounds means the loop ended on the
    // tolerance rather than on the cap.
    const auto out = vbxWith(std::vector<double>(16, 5.0)).cluster(x, start);
    ASSERT_GE(out.elbos.size(), 2u);
    ASSERT_LT(out.elbos.size(), 20u);
    const std::size_t last = out.elbos.size() - 1;
    EXPECT_LT(std::fabs(out.elbos[last] - out.elbos[last - 1]), 0.0001);
    // Every change before the last is at least 0.0001. This shows the loop does not stop early.
    for (std::size_t i = 1; i < last; ++i)
        EXPECT_GE(std::fabs(out.elbos[i] - out.elbos[i - 1]), 0.0001);
    EXPECT_EQ(out.hardClusters.front(), start);
    for (const auto& row : out.gamma) EXPECT_NEAR(row[0] + row[1], 1.0, 1e-12);
}

// No vectors and no labels give zero clusters and no log at all. Vectors of length zero give zero
// clusters and an error line.
TEST(VBxClusteringTest, DegenerateInputs) {
    {
        RecordedLog log;
        const auto out = vbxWith({}).cluster({}, {});
        EXPECT_EQ(out.numClusters, 0);
        EXPECT_TRUE(out.gamma.empty());
        EXPECT_TRUE(log->lines().empty());
        const auto empty = vbxWith({}).cluster({{}, {}}, {0, 1});
        EXPECT_EQ(empty.numClusters, 0);
        EXPECT_TRUE(hasLine(log, SystemLogType::error, "VBx received empty feature vectors"));
    }
    // A warm start of all 2s, and an empty warm start, both give one cluster with hard label 0,
    // weight 1 and full responsibility for every vector.
    for (const std::vector<int>& start : {std::vector<int>{2, 2, 2}, std::vector<int>{}}) {
        const auto out = vbxWith({1, 1}).cluster({{1, 0}, {0, 1}, {1, 1}}, start);
        EXPECT_EQ(out.numClusters, 1);
        EXPECT_EQ(out.pi, std::vector<double>{1.0});
        EXPECT_EQ(out.gamma, (Vectors{{1.0}, {1.0}, {1.0}}));
        EXPECT_EQ(out.hardClusters, (std::vector<std::vector<int>>{{0, 0, 0}}));
    }
    {
        RecordedLog log;
        const Vectors x(3, std::vector<double>(128, 0.1));
        // A psi of 127 values against 128-value vectors logs the fallback to identity. The debug
        // histogram shows all three vectors in warm-start cluster 0.
        vbxWith(std::vector<double>(127, 1.0)).cluster(x, {0, 0, 0});
        EXPECT_TRUE(hasLine(log, SystemLogType::error,
                            "PLDA psi dimension (127) mismatches rho dimension (128); falling back "
                            "to identity"));
        EXPECT_TRUE(hasLine(log, SystemLogType::debug, "VBx warm start clusters: 1 histogram: [0: 3]"));
    }
}

// Mixed vector lengths make the BLAS setup fail. The clusterer then returns the one-hot warm start
// with no bounds.
TEST(VBxClusteringTest, VectorsOfAnotherLengthFallBackToTheWarmStart) {
    RecordedLog log;
    // Labels 0 and 5 make two clusters; 5 counts for the last one. The third vector has no label
    // and goes to the lowest index of its all-zero row.
    const auto out = vbxWith({1, 1}).cluster({{1, 0}, {0, 1}, {1, 0, 0}}, {5, 0});
    EXPECT_EQ(out.numClusters, 2);
    EXPECT_EQ(out.hardClusters, (std::vector<std::vector<int>>{{1, 0, 0}}));
    EXPECT_EQ(out.gamma, (Vectors{{0, 1}, {1, 0}, {0, 0}}));
    // The expected 0.5 each matches the column sums, 1 and 1, divided by their total of 2, not by
    // the three vectors.
    EXPECT_EQ(out.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(out.elbos.empty());
    EXPECT_TRUE(hasLine(log, SystemLogType::error,
                        "VBx failed to prepare BLAS arguments: ASR processing failed: VBx feature "
                        "vectors differ in length"));
    EXPECT_TRUE(hasLine(log, SystemLogType::debug, "VBx mixture weights \u2013 min: 0.5, max: 0.5, count: 2"));
}

// The third label has no vector, so it adds neither a cluster nor a responsibility row.
TEST(VBxClusteringTest, LabelsPastTheVectorsAreIgnored) {
    const auto out = vbxWith({1, 1}).cluster({{1, 0}, {0.9, 0.1}}, {0, 0, 1});
    EXPECT_EQ(out.numClusters, 1);
    EXPECT_EQ(out.gamma.size(), 2u);
}

// With no limits, or with a count inside them, the VBx result stands. A count outside [min, max]
// is re-clustered on the embeddings to the nearest bound, while the VBx responsibilities, weights
// and bounds are kept.
TEST(VBxClusteringTest, ReClustersOutsideTheSpeakerLimits) {
    const Vectors features = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}};
    const Vectors embeddings = {{1, 0, 0}, {1, 0.1, 0}, {0, 0, 1}, {0, 0.1, 1}};
    const std::vector<int> start = {0, 0, 0, 0};
    RecordedLog log;  // before the logger is made
    const auto vbx = vbxWith({1, 1});
    const auto plain = vbx.cluster(features, start);
    const auto unchanged = vbx.clusterWithConstraints(features, embeddings, start, std::nullopt);
    EXPECT_EQ(unchanged.hardClusters, plain.hardClusters);
    EXPECT_FALSE(unchanged.wasAdjusted);
    const auto within =
        vbx.clusterWithConstraints(features, embeddings, start, SpeakerCountLimits{{}, 1, 3});
    EXPECT_FALSE(within.wasAdjusted);

    // One VBx cluster against a minimum of 2 is raised to two clusters, each with a centroid.
    // Every hard label must then be 0 or 1.
    const auto raised =
        vbx.clusterWithConstraints(features, embeddings, start, SpeakerCountLimits{{}, 2, 4});
    EXPECT_TRUE(hasLine(log, SystemLogType::info,
                        "Speaker count 1 outside bounds [2, 4]; re-clustering to 2"));
    EXPECT_TRUE(raised.wasAdjusted);
    EXPECT_EQ(raised.numClusters, 2);
    EXPECT_EQ(raised.originalClusterCount, 1);
    EXPECT_EQ(raised.centroids.size(), 2u);
    EXPECT_EQ(raised.gamma, plain.gamma);
    EXPECT_EQ(raised.pi, plain.pi);
    EXPECT_EQ(raised.elbos, plain.elbos);
    for (const int label : raised.hardClusters.front()) EXPECT_TRUE(label == 0 || label == 1);

    // Four one-vector warm-start clusters, with both bounds at 2, are lowered to two clusters. The
    // count before the change is kept in `originalClusterCount`.
    const auto lowered = vbx.clusterWithConstraints(features, embeddings, {0, 1, 2, 3},
                                                    SpeakerCountLimits{2, 2, 2});
    EXPECT_EQ(lowered.originalClusterCount, 4);
    EXPECT_EQ(lowered.numClusters, 2);
}

}  // namespace vbxclustering_test
}  // namespace sonaveil
