#pragma once
// What one call that adds data to a timeline produced.
#include <vector>

#include "sonaveil/diarization/timeline/DiarizerChunkResult.hpp"
#include "sonaveil/diarization/timeline/DiarizerSegment.hpp"

namespace sonaveil {

struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;  // closed for good by this call
    std::vector<DiarizerSegment> tentativeSegments;  // the current provisional ones
    DiarizerChunkResult chunkResult;                 // the chunk that was applied

    DiarizerTimelineUpdate() = default;
    DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments,
                           std::vector<DiarizerSegment> tentativeSegments,
                           DiarizerChunkResult chunkResult)
        : finalizedSegments(std::move(finalizedSegments)),
          tentativeSegments(std::move(tentativeSegments)),
          chunkResult(std::move(chunkResult)) {}
};

}  // namespace sonaveil
