/*
 * Converts a segment's seconds to sample indices at a given rate by truncating toward zero, and
 * counts its samples as the difference of the two truncated indices.
 */
#include "sonaveil/streaming/vad/VadSegment.hpp"

namespace sonaveil {

std::int64_t VadSegment::startSample(int sampleRate) const {
    return static_cast<std::int64_t>(startTime * sampleRate);
}

std::int64_t VadSegment::endSample(int sampleRate) const {
    return static_cast<std::int64_t>(endTime * sampleRate);
}

std::int64_t VadSegment::sampleCount(int sampleRate) const {
    return endSample(sampleRate) - startSample(sampleRate);
}

}  // namespace sonaveil
