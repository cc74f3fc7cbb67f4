/*
 * Converts seconds to frame indices and implements a diarized segment, stored as a speaker index
 * and a frame range. Times are always derived as frame number times frameDurationSeconds, so a
 * segment holds no seconds of its own. fromTimes rounds its times through
 * diarizerFramesFromSeconds. absorb merges two segments into their joint span with a
 * length-weighted activity.
 */
#include "sonaveil/diarization/timeline/DiarizerSegment.hpp"
#include "foundation/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonaveil {

// std::round sends halves away from zero. For example, 1.0 s over 0.08 s frames is about 12.5,
// which gives 13. A zero frame duration yields inf or NaN, so it throws.
std::int64_t diarizerFramesFromSeconds(float seconds, float frameDurationSeconds) {
    const float frames = std::round(seconds / frameDurationSeconds);
    // 2^63 is exact in float; every finite float below it converts without overflow.
    constexpr float limit = 9223372036854775808.0f;
    // The lower test uses < so that exactly -2^63, which fits, is still accepted.
    if (!std::isfinite(frames) || frames >= limit || frames < -limit) {
        throw std::invalid_argument("Seconds " + detail::fixed(seconds, 6) + " over a frame of " +
                                    detail::fixed(frameDurationSeconds, 6) +
                                    " s give no 64-bit frame count");
    }
    return static_cast<std::int64_t>(frames);
}

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame,
                                 std::int64_t endFrame, bool finalized, float frameDurationSeconds,
                                 float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      id_(),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime,
                                           float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, diarizerFramesFromSeconds(startTime, frameDurationSeconds),
                           diarizerFramesFromSeconds(endTime, frameDurationSeconds), finalized,
                           frameDurationSeconds, activity);
}

float DiarizerSegment::startTime() const noexcept {
    return static_cast<float>(startFrame) * frameDurationSeconds_;
}

float DiarizerSegment::endTime() const noexcept {
    return static_cast<float>(endFrame) * frameDurationSeconds_;
}

float DiarizerSegment::duration() const noexcept {
    // Comes from the frame difference, so equal start and end give 0 s. Frames 10 to 15 at 0.08 s
    // give 0.4 s.
    return static_cast<float>(endFrame - startFrame) * frameDurationSeconds_;
}

std::string DiarizerSegment::speakerLabel() const {
    return "Speaker " + std::to_string(speakerIndex);
}

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const noexcept {
    // Both ends are inclusive, so a segment ending at frame 20 overlaps one starting at frame 20.
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) noexcept {
    // Both lengths are read before the bounds change, so each weight is that segment's original
    // length. Lengths 3 and 1 with activities 0.8 and 0.4 give (2.4 + 0.4) / 4 = 0.7. Two empty
    // segments give 0.
    const float ownLength = static_cast<float>(length());
    const float otherLength = static_cast<float>(other.length());
    const float total = ownLength + otherLength;
    activity = total > 0 ? (ownLength * activity + otherLength * other.activity) / total : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Only ever widens the range; a frame already inside it changes nothing.
void DiarizerSegment::extendEnd(std::int64_t frame) noexcept {
    endFrame = std::max(endFrame, frame);
}

void DiarizerSegment::extendStart(std::int64_t frame) noexcept {
    startFrame = std::min(startFrame, frame);
}

}  // namespace sonaveil
