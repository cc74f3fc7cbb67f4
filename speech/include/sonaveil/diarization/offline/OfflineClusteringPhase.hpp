#pragma once
// The clustering phase of an offline run: the agglomerative warm start and VBx on the embeddings
// with finite values, one centroid per speaker (with fallbacks), every embedding assigned to its
// nearest centroid, and the chunk-by-local-speaker table the reconstruction reads.
#include <cstdint>
#include <vector>

#include "sonaveil/diarization/offline/OfflineDiarizerConfig.hpp"
#include "sonaveil/diarization/offline/PLDATransform.hpp"
#include "sonaveil/diarization/offline/TimedEmbedding.hpp"
#include "sonaveil/diarization/offline/VBxClustering.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil::OfflineClusteringPhase {

// Marks a local speaker slot that no embedding was assigned to.
inline constexpr int unassignedSlot = -2;

struct Result {
    std::vector<std::vector<double>> centroids;
    // The centroid index of every timed embedding, in order.
    std::vector<int> assignments;
    // numChunks rows of numSpeakers centroid indices, unassignedSlot where none.
    std::vector<std::vector<int>> chunkAssignments;
};

// Indices of the embeddings whose values are all finite; every index when none is.
std::vector<std::size_t> finiteIndices(const std::vector<TimedEmbedding>& embeddings,
                                       const AppLogger& logger);
// One mean per distinct label, in ascending label order; none when the counts differ.
std::vector<std::vector<double>> labelMeans(const std::vector<std::vector<double>>& vectors,
                                            const std::vector<int>& labels);
std::vector<std::vector<double>> selectCentroids(const std::vector<std::vector<double>>& vectors,
                                                 const VBxOutput& vbx,
                                                 const std::vector<int>& warmStart);
// The first centroid of greatest cosine similarity for each vector; 0 without centroids.
std::vector<int> assignToCentroids(const std::vector<std::vector<double>>& vectors,
                                   const std::vector<std::vector<double>>& centroids);
std::vector<std::vector<int>> chunkAssignmentTable(std::int64_t numChunks,
                                                   std::int64_t numSpeakers,
                                                   const std::vector<TimedEmbedding>& embeddings,
                                                   const std::vector<int>& assignments,
                                                   std::size_t centroidCount);

// The whole phase over at least one timed embedding. Never throws for numeric input.
Result run(const std::vector<TimedEmbedding>& embeddings, std::int64_t numChunks,
           std::int64_t numSpeakers, const OfflineDiarizerConfig& config,
           const PLDATransform& pldaTransform, const AppLogger& logger);

}  // namespace sonaveil::OfflineClusteringPhase
