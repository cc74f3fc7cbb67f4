#pragma once
// Turns the chunk-local speaker activity and the chunk-to-speaker table into timed, merged and
// optionally non-overlapping speaker segments on one global frame grid.
#include <map>
#include <string>
#include <vector>

#include "sonaveil/diarization/offline/OfflineDiarizerConfig.hpp"
#include "sonaveil/diarization/offline/SegmentationOutput.hpp"
#include "sonaveil/diarization/online/TimedSpeakerSegment.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class OfflineReconstruction {
  public:
    // Grids above this many frame × cluster cells are refused (about 3 GB of working arrays).
    static constexpr double maxGridCells = 134217728.0;  // 2^27

    explicit OfflineReconstruction(OfflineDiarizerConfig config,
                                   AppLogger logger = AppLogger("OfflineReconstruction"));

    // Segments sorted by start; speaker "S<k+1>" for cluster k. `assignments` holds one row per
    // chunk with the cluster of each local speaker (anything outside 0..K-1: not clustered).
    // Never throws: unusable input (no chunks or frames, a frame duration that is not positive
    // and finite, too large a grid) gives no segments.
    std::vector<TimedSpeakerSegment> reconstruct(
        const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& assignments,
        const std::vector<std::vector<double>>& centroids) const;

    // Speaker id -> the mean embedding of that speaker's segments.
    static std::map<std::string, std::vector<float>> speakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments);

  private:
    std::vector<TimedSpeakerSegment> mergeAdjacent(std::vector<TimedSpeakerSegment> segments,
                                                   double maxGap) const;
    std::vector<TimedSpeakerSegment> applyDurationFilters(
        std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> makeExclusive(
        const std::vector<TimedSpeakerSegment>& segments) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace sonaveil
