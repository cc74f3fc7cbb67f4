/*
 * Holds one speaker's embedding together with the time span and quality score it was measured
 * over, tagged with a speaker id.
 */
#include "sonaveil/diarization/online/TimedSpeakerSegment.hpp"

#include <utility>

namespace sonaveil {

// id_ is value-initialized rather than taken from a parameter.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding,
                                         float startTimeSeconds, float endTimeSeconds,
                                         float qualityScore)
    : id_(),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

}  // namespace sonaveil
