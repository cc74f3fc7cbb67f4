/*
 * Groups speaker embeddings by agglomerative clustering and resolves speaker-count limits. cluster
 * scales each embedding to unit length, builds a centroid linkage over the rows, turns the cosine
 * threshold into a Euclidean cut height, cuts the tree, and renumbers the labels by order of first
 * appearance. When lengths differ or the linkage call fails, every embedding gets its own cluster.
 * SpeakerCountConstraints::resolve clamps the requested minimum and maximum into 1 to count and
 * pins an exact count when they meet.
 */
#include "sonaveil/diarization/offline/AHCClustering.hpp"

#include <accel/VectorExtras.hpp>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "foundation/NumberText.hpp"
#include "sonaveil/diarization/clustering/CentroidLinkage.h"

namespace sonaveil {
namespace {

// The fallback labeling is 0 to n-1, one cluster per embedding.
std::vector<int> eachOwnCluster(std::size_t n) {
    std::vector<int> labels(n);
    for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<int>(i);
    return labels;
}

// Top-down: a cluster is the largest subtree whose root merged at a height <= cut.
std::vector<int> cutTree(const std::vector<double>& linkage, std::size_t n, double cut) {
    // The linkage has n-1 rows of four values: two child ids and a merge height. Ids below n are
    // leaves, and id n+i is the node formed by row i, so the root is 2n-2.
    const std::size_t nodes = 2 * n - 1;
    std::vector<std::int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        left[n + i] = static_cast<std::int64_t>(linkage[4 * i]);
        right[n + i] = static_cast<std::int64_t>(linkage[4 * i + 1]);
        height[n + i] = linkage[4 * i + 2];
    }
    std::vector<int> labels(n, -1);
    int next = 0;
    // Nodes above the cut are split into their children. The first node at or below the cut
    // becomes one cluster, and an inner walk labels all of its leaves.
    std::vector<std::int64_t> stack{static_cast<std::int64_t>(nodes - 1)};
    std::vector<std::int64_t> walk;
    while (!stack.empty()) {
        const std::int64_t x = stack.back();
        stack.pop_back();
        // Child ids outside the node range are skipped instead of indexing out of bounds.
        if (x < 0 || static_cast<std::size_t>(x) >= nodes) continue;
        const auto ux = static_cast<std::size_t>(x);
        if (ux < n) {
            // A leaf reached directly, with every ancestor above the cut, becomes a singleton
            // cluster.
            if (labels[ux] == -1) labels[ux] = next++;
        } else if (height[ux] <= cut) {
            walk.assign(1, x);
            while (!walk.empty()) {
                const std::int64_t y = walk.back();
                walk.pop_back();
                if (y < 0 || static_cast<std::size_t>(y) >= nodes) continue;
                const auto uy = static_cast<std::size_t>(y);
                if (uy < n) {
                    labels[uy] = next;
                } else {
                    walk.push_back(left[uy]);
                    walk.push_back(right[uy]);
                }
            }
            ++next;
        } else {
            if (left[ux] >= 0) stack.push_back(left[ux]);
            if (right[ux] >= 0) stack.push_back(right[ux]);
        }
    }
    // Any leaf the walk never reached still gets its own label, so no -1 remains.
    for (auto& label : labels) {
        if (label == -1) label = next++;
    }
    return labels;
}

// Labels {5, 2, 5, 7} become {0, 1, 0, 2}.
std::vector<int> renumberByFirstAppearance(const std::vector<int>& labels) {
    std::map<int, int> mapped;
    std::vector<int> out;
    out.reserve(labels.size());
    for (const int label : labels) {
        const auto [it, inserted] = mapped.try_emplace(label, static_cast<int>(mapped.size()));
        out.push_back(it->second);
    }
    return out;
}

}  // namespace

AHCClustering::AHCClustering(AppLogger logger, Signposter signposter)
    : logger_(std::move(logger)), signposter_(std::move(signposter)) {}

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings,
                                        double threshold) const {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t d = embeddings.front().size();
    // Zero-length embeddings all fall in cluster 0, and a single embedding is cluster 0.
    if (d == 0) return std::vector<int>(n, 0);
    if (n == 1) return {0};

    auto interval = signposter_.beginInterval("Agglomerative Hierarchical Clustering");
    // The linkage reads d values of every row: a shorter row would be read past its end and a
    // longer one compared on part of its values.
    for (const auto& embedding : embeddings) {
        if (embedding.size() != d) {
            logger_.error("Embeddings differ in length (" + std::to_string(embedding.size()) +
                          " vs " + std::to_string(d) + "); every embedding is its own cluster");
            return eachOwnCluster(n);
        }
    }
    // A zero-length-norm row stays all zeros because data starts zeroed. For unit rows, the
    // Euclidean distance is sqrt(2 - 2 cos).
    std::vector<double> data(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = embeddings[i];
        const std::span<double> row(data.data() + i * d, d);
        const double s = platform::accel::dot(e, e);
        if (s > 0.0) platform::accel::scale(e, 1.0 / std::sqrt(s), row);
    }
    std::vector<double> linkage(4 * (n - 1), 0.0);
    const std::uint32_t status = centroid_linkage(data.data(), n, d, linkage.data(), linkage.size());
    // A nonzero status leaves the linkage unusable, so the one-cluster-per-embedding fallback is
    // returned.
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        return eachOwnCluster(n);
    }

    double cut = 0.0;
    // A NaN threshold gives an infinite cut, so any finite merge height falls below it.
    if (std::isnan(threshold)) {
        cut = std::numeric_limits<double>::infinity();
    } else {
        if (std::fabs(threshold) > 1.0) {
            logger_.debug("Clustering threshold " + detail::doubleText(threshold) +
                          " outside cosine range; clamping to [-1, 1]");
        }
        // Threshold 0.5 gives cut sqrt(1) = 1. Threshold 1 or more gives cut 0, so only points at
        // zero distance merge. Thresholds below -1 are clamped to -1, giving cut 2.
        cut = threshold >= 1.0 ? 0.0 : std::sqrt(2.0 - 2.0 * std::max(threshold, -1.0));
    }
    return renumberByFirstAppearance(cutTree(linkage, n, cut));
}

namespace SpeakerCountConstraints {

SpeakerCountLimits resolve(std::int64_t count, std::optional<std::int64_t> numSpeakers,
                           std::optional<std::int64_t> minSpeakers,
                           std::optional<std::int64_t> maxSpeakers) {
    const AppLogger logger("SpeakerCountConstraints");
    // numSpeakers overrides both bounds; otherwise the maximum defaults to count and the minimum
    // to 1.
    std::int64_t max = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : count;
    // Clamped to between 1 and count: count 3 with maxSpeakers 10 gives 3; count 0 still gives 1.
    max = std::max<std::int64_t>(std::min(max, count), 1);
    std::int64_t min = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    min = std::max<std::int64_t>(std::min(min, count), 1);
    if (min > max) {
        logger.warning("minSpeakers (" + std::to_string(min) + ") > maxSpeakers (" +
                       std::to_string(max) + "); clamping minSpeakers to " + std::to_string(max));
        min = max;
    }
    // An exact count is reported whenever min equals max, even when only min and max were
    // requested; otherwise it stays as passed.
    SpeakerCountLimits limits{min == max ? std::optional<std::int64_t>(min) : numSpeakers, min,
                              max};
    logger.debug("Resolved constraints: numSpeakers=" +
                 (limits.numSpeakers ? std::to_string(*limits.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(min) + ", max=" + std::to_string(max));
    return limits;
}

}  // namespace SpeakerCountConstraints

}  // namespace sonaveil
