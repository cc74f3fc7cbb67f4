#pragma once
// VBx: a variational Bayesian mixture over the PLDA vectors of the embeddings, started from the
// agglomerative partition, and the re-clustering that enforces speaker-count limits with k-means.
#include <cstdint>
#include <optional>
#include <vector>

#include "sonaveil/diarization/offline/AHCClustering.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerConfig.hpp"
#include "sonaveil/diarization/offline/PLDATransform.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/Signposter.hpp"

namespace sonaveil {

struct VBxOutput {
    // N rows of S responsibilities.
    std::vector<std::vector<double>> gamma;
    // S mixture weights.
    std::vector<double> pi;
    // One inner list: the hard cluster of each vector.
    std::vector<std::vector<int>> hardClusters;
    // Empty from VBx; the k-means centroids after re-clustering.
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;
    // The lower bound after each iteration run.
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;
};

class VBxClustering {
  public:
    VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform,
                  AppLogger logger = AppLogger("OfflineVBx"),
                  Signposter signposter = Signposter::diarization());

    // Never throws: a failure of the core falls back to the warm-start partition. Vectors of
    // another length than the first count as such a failure; labels past the vectors are
    // ignored.
    VBxOutput cluster(const std::vector<std::vector<double>>& features,
                      const std::vector<int>& warmStart) const;

    // cluster(), then, when its cluster count lies outside the limits, k-means on the
    // embeddings into the nearest allowed count. Never throws.
    VBxOutput clusterWithConstraints(const std::vector<std::vector<double>>& features,
                                     const std::vector<std::vector<double>>& embeddings,
                                     const std::vector<int>& warmStart,
                                     const std::optional<SpeakerCountLimits>& constraints) const;

  private:
    OfflineDiarizerConfig config_;
    PLDATransform pldaTransform_;
    AppLogger logger_;
    Signposter signposter_;
};

struct KMeansResult {
    std::vector<int> labels;
    std::vector<std::vector<double>> centroids;
};

namespace KMeansClustering {

// Euclidean k-means on unit-length copies of the vectors, started from a shuffled choice of
// centroids; reproducible with a seed, seeded from the system's random source without one.
// A vector of another length than the first is farthest from every centroid and stays out of
// the sums. Never throws.
KMeansResult cluster(const std::vector<std::vector<double>>& vectors, std::int64_t k,
                     std::int64_t maxIterations, std::optional<std::uint64_t> seed);

}  // namespace KMeansClustering

}  // namespace sonaveil
