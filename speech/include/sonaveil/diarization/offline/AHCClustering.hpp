#pragma once
// The agglomerative warm start of the offline clustering (centroid linkage on unit-length
// embeddings, cut where the centroids are farther apart than the threshold allows), and the
// resolution of the speaker-count settings into one consistent pair of limits.
#include <cstdint>
#include <optional>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/Signposter.hpp"

namespace sonaveil {

class AHCClustering {
  public:
    explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC"),
                           Signposter signposter = Signposter::diarization());

    // One label per embedding, compact and numbered in order of first appearance. `threshold`
    // is read as a cosine similarity. Embeddings of unequal length, or a failed linkage, give
    // every embedding its own cluster. Never throws.
    std::vector<int> cluster(const std::vector<std::vector<double>>& embeddings,
                             double threshold) const;

  private:
    AppLogger logger_;
    Signposter signposter_;
};

struct SpeakerCountLimits {
    // The exact count, present when the limits coincide.
    std::optional<std::int64_t> numSpeakers;
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    bool operator==(const SpeakerCountLimits&) const = default;
};

namespace SpeakerCountConstraints {

// 1 <= min <= max <= count (or 1); the exact count overrides both limits.
SpeakerCountLimits resolve(std::int64_t count, std::optional<std::int64_t> numSpeakers,
                           std::optional<std::int64_t> minSpeakers,
                           std::optional<std::int64_t> maxSpeakers);

}  // namespace SpeakerCountConstraints

}  // namespace sonaveil
