/*
 * Runs the clustering phase of offline diarization. run widens each embedding256 to double and
 * keeps the finite ones. It warm-starts with AHC on those, then refines with VBx on their rho128
 * features under optional speaker-count limits. Centroids come from the VBx output, or from label
 * means when VBx gives none. Every embedding, non-finite ones included, is then assigned to its
 * most cosine-similar centroid. Finally the assignments are scattered into a chunk-by-speaker
 * table.
 */
#include "sonaveil/diarization/offline/OfflineClusteringPhase.hpp"

#include <accel/VectorExtras.hpp>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace sonaveil::OfflineClusteringPhase {
namespace {

namespace accel = platform::accel;

// A zero vector is returned unchanged rather than divided by zero.
std::vector<double> unitCopy(const std::vector<double>& v) {
    std::vector<double> out = v;
    const double s = accel::dot(v, v);
    if (s > 0.0) accel::scale(out, 1.0 / std::sqrt(s), out);
    return out;
}

// Element-wise mean of the vectors (values past the first one's length are ignored).
std::vector<double> elementwiseMean(const std::vector<const std::vector<double>*>& members) {
    // No members give an empty mean.
    if (members.empty()) return {};
    std::vector<double> sum(members.front()->size(), 0.0);
    for (const auto* v : members) {
        const std::size_t n = std::min(sum.size(), v->size());
        for (std::size_t j = 0; j < n; ++j) sum[j] += (*v)[j];
    }
    // The sum is divided by the full member count, so a shorter member adds zeros past its end:
    // {1, 2} and {3} give {2, 1}.
    accel::scale(sum, 1.0 / static_cast<double>(members.size()), sum);
    return sum;
}

}  // namespace

std::vector<std::size_t> finiteIndices(const std::vector<TimedEmbedding>& embeddings,
                                       const AppLogger& logger) {
    std::vector<std::size_t> clean;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& v = embeddings[i].embedding256;
        if (std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); }))
            clean.push_back(i);
    }
    // If every embedding has a non-finite value, all of them are kept rather than clustering
    // nothing.
    if (clean.empty()) {
        for (std::size_t i = 0; i < embeddings.size(); ++i) clean.push_back(i);
    }
    logger.debug("Clustering will use " + std::to_string(clean.size()) + "/" +
                 std::to_string(embeddings.size()) + " embeddings (NaN filtered)");
    return clean;
}

std::vector<std::vector<double>> labelMeans(const std::vector<std::vector<double>>& vectors,
                                            const std::vector<int>& labels) {
    // Empty input or a label count that does not match the vector count gives no means.
    if (vectors.empty() || vectors.size() != labels.size()) return {};
    std::map<int, std::vector<const std::vector<double>*>> members;
    // std::map orders groups by label value, so labels {2, 0, 2} give the mean for 0 first, then
    // the mean for 2.
    for (std::size_t i = 0; i < vectors.size(); ++i) members[labels[i]].push_back(&vectors[i]);
    std::vector<std::vector<double>> means;
    for (const auto& [label, group] : members) means.push_back(elementwiseMean(group));
    return means;
}

std::vector<std::vector<double>> selectCentroids(const std::vector<std::vector<double>>& vectors,
                                                 const VBxOutput& vbx,
                                                 const std::vector<int>& warmStart) {
    if (vectors.empty()) return {};
    // A VBx result marked adjusted that carries centroids is used as is.
    if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
    if (vbx.gamma.empty() || vbx.pi.empty()) return labelMeans(vectors, warmStart);
    std::vector<std::size_t> activeSpeakers;
    for (std::size_t k = 0; k < vbx.pi.size(); ++k) {
        // Speakers with weight pi above 1e-7 are active. Inactive ones get no centroid, so
        // centroid indices count only active speakers, in pi order.
        if (vbx.pi[k] > 1e-7) activeSpeakers.push_back(k);
    }
    if (activeSpeakers.empty()) return labelMeans(vectors, warmStart);
    const std::size_t d = vectors.front().size();
    // Rows stop at the shorter of vectors and gamma, so neither is read past its end.
    const std::size_t rows = std::min(vectors.size(), vbx.gamma.size());
    std::vector<std::vector<double>> centroids;
    for (const std::size_t k : activeSpeakers) {
        std::vector<double> sum(d, 0.0);
        double weight = 0.0;
        for (std::size_t t = 0; t < rows; ++t) {
            // Computes a gamma-weighted mean: weights 0.5 on {2, 0} and 1.5 on {0, 4} sum to {1,
            // 6} over weight 2, giving {0.5, 3}.
            const double w = k < vbx.gamma[t].size() ? vbx.gamma[t][k] : 0.0;
            // Written as !(w > 0.0) so NaN weights are skipped as well as zero and negative ones.
            if (!(w > 0.0)) continue;
            const std::size_t n = std::min(d, vectors[t].size());
            for (std::size_t j = 0; j < n; ++j) sum[j] += w * vectors[t][j];
            weight += w;
        }
        if (weight > 0.0) {
            accel::scale(sum, 1.0 / weight, sum);
        } else {
            std::fill(sum.begin(), sum.end(), 0.0);
        }
        centroids.push_back(std::move(sum));
    }
    return centroids;
}

std::vector<int> assignToCentroids(const std::vector<std::vector<double>>& vectors,
                                   const std::vector<std::vector<double>>& centroids) {
    // Without centroids, every vector gets label 0.
    if (centroids.empty()) return std::vector<int>(vectors.size(), 0);
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const auto& c : centroids) units.push_back(unitCopy(c));
    std::vector<int> out;
    out.reserve(vectors.size());
    for (const auto& vector : vectors) {
        const std::vector<double> v = unitCopy(vector);
        double best = -std::numeric_limits<double>::infinity();
        int bestIndex = 0;
        for (std::size_t k = 0; k < units.size(); ++k) {
            const double similarity =
                !v.empty() && v.size() == units[k].size() ? accel::dot(v, units[k]) : 0.0;
            if (similarity > best) {
                best = similarity;
                bestIndex = static_cast<int>(k);
            }
        }
        out.push_back(bestIndex);
    }
    return out;
}

std::vector<std::vector<int>> chunkAssignmentTable(std::int64_t numChunks,
                                                   std::int64_t numSpeakers,
                                                   const std::vector<TimedEmbedding>& embeddings,
                                                   const std::vector<int>& assignments,
                                                   std::size_t centroidCount) {
    const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(numChunks, 0));
    const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(numSpeakers, 0));
    // Cells no embedding reaches keep unassignedSlot.
    std::vector<std::vector<int>> table(chunks, std::vector<int>(speakers, unassignedSlot));
    const std::size_t n = std::min(embeddings.size(), assignments.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = embeddings[i];
        const int a = assignments[i];
        // Embeddings with an out-of-range chunk, speaker or assignment are skipped; a later
        // embedding for the same cell overwrites an earlier one.
        if (e.chunkIndex < 0 || e.chunkIndex >= numChunks || e.speakerIndex < 0 ||
            e.speakerIndex >= numSpeakers || a < 0 || static_cast<std::size_t>(a) >= centroidCount) {
            continue;
        }
        table[static_cast<std::size_t>(e.chunkIndex)][static_cast<std::size_t>(e.speakerIndex)] = a;
    }
    return table;
}

Result run(const std::vector<TimedEmbedding>& embeddings, std::int64_t numChunks,
           std::int64_t numSpeakers, const OfflineDiarizerConfig& config,
           const PLDATransform& pldaTransform, const AppLogger& logger) {
    // vectors covers every embedding, non-finite ones included; only the clustering steps use the
    // clean subset.
    std::vector<std::vector<double>> vectors(embeddings.size());
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        vectors[i].resize(embeddings[i].embedding256.size());
        accel::convert(embeddings[i].embedding256, vectors[i]);
    }
    const std::vector<std::size_t> clean = finiteIndices(embeddings, logger);
    std::vector<std::vector<double>> cleanVectors, cleanFeatures;
    cleanVectors.reserve(clean.size());
    cleanFeatures.reserve(clean.size());
    for (const std::size_t i : clean) {
        cleanVectors.push_back(vectors[i]);
        cleanFeatures.push_back(embeddings[i].rho128);
    }

    std::vector<int> warmStart;
    // AHC runs only with two or more vectors; one vector is label 0, and none leaves the warm
    // start empty.
    if (cleanVectors.size() >= 2) {
        warmStart = AHCClustering().cluster(cleanVectors, config.clustering.threshold);
    } else if (cleanVectors.size() == 1) {
        warmStart = {0};
    }

    VBxOutput vbx;
    if (!cleanFeatures.empty() && !warmStart.empty()) {
        std::optional<SpeakerCountLimits> constraints;
        const auto& c = config.clustering;
        // Limits are resolved only when some count is configured, and they are bounded by the
        // number of clean vectors.
        if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
            constraints = SpeakerCountConstraints::resolve(
                static_cast<std::int64_t>(cleanVectors.size()), c.numSpeakers, c.minSpeakers,
                c.maxSpeakers);
        }
        vbx = VBxClustering(config, pldaTransform)
                  .clusterWithConstraints(cleanFeatures, cleanVectors, warmStart, constraints);
    } else {
        // Without VBx, the warm start serves as the hard clusters, and the cluster count is the
        // largest label plus 1.
        vbx.hardClusters = {warmStart};
        vbx.numClusters =
            warmStart.empty() ? 0 : *std::max_element(warmStart.begin(), warmStart.end()) + 1;
    }

    Result result;
    result.centroids = selectCentroids(cleanVectors, vbx, warmStart);
    // When no centroid could be chosen, the mean of all vectors, non-finite ones included, becomes
    // the single centroid.
    if (result.centroids.empty()) {
        std::vector<const std::vector<double>*> all;
        for (const auto& v : vectors) all.push_back(&v);
        result.centroids = {elementwiseMean(all)};
    }
    // Assignments index into result.centroids and cover every embedding, not only the clean ones.
    result.assignments = assignToCentroids(vectors, result.centroids);
    result.chunkAssignments = chunkAssignmentTable(numChunks, numSpeakers, embeddings,
                                                   result.assignments, result.centroids.size());
    return result;
}

}  // namespace sonaveil::OfflineClusteringPhase
