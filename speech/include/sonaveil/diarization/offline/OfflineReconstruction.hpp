#pragma once
// Turns the chunk-local speaker activity and the chunk-to-speaker table into timed, merged and
// optionally non-overlapping speaker segments on one global frame grid.
#include <cstddef>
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
    // The frame grid is worked through in pieces of about this many frame × cluster cells
    // (16 bytes each), so memory does not grow with the length of the recording.
    static constexpr std::size_t defaultPieceCells = std::size_t{1} << 18;
    // Frame indices stay exact in a double up to here (2^53); no recording comes near it.
    static constexpr double maxFrames = 9007199254740992.0;

    explicit OfflineReconstruction(OfflineDiarizerConfig config,
                                   AppLogger logger = AppLogger("OfflineReconstruction"),
                                   std::size_t pieceCells = defaultPieceCells);

    // Segments sorted by start; speaker "S<k+1>" for cluster k. `assignments` holds one row per
    // chunk with the cluster of each local speaker (anything outside 0..K-1: not clustered).
    // Unusable input (no chunks or frames, a frame duration that is not positive and finite)
    // gives no segments. Throws OfflineDiarizationError (processingFailed) when the chunks span
    // more than maxFrames frames.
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
    std::size_t pieceCells_;
};

}  // namespace sonaveil
