/*
 * Implements the timeline settings: thresholds, padding and minimum on and off durations kept as
 * whole frames, a storage cap, and whether segments are kept. Seconds are rounded to frames with
 * diarizerFramesFromSeconds against the frame duration, and the seconds getters multiply back, so
 * a round trip snaps to the frame grid. diarizerActivityContribution turns one prediction into the
 * value summed for a segment's activity.
 */
#include "sonaveil/diarization/timeline/DiarizerTimelineConfig.hpp"

#include <algorithm>
#include <cmath>

#include "sonaveil/diarization/timeline/DiarizerSegment.hpp"

namespace sonaveil {

// Sigmoid values pass through unchanged. Other values are clamped to [0.000001, 0.999999] and
// turned into log-odds, so 0 or 1 gives about -13.8 or 13.8 instead of infinity. 0.5 gives 0 and
// 0.9 gives about 2.2.
float diarizerActivityContribution(DiarizerActivityType type, float value) noexcept {
    if (type == DiarizerActivityType::sigmoids) return value;
    const float q = value <= 0.000001f ? 0.000001f : (value > 0.999999f ? 0.999999f : value);
    return std::log(q / (1.0f - q));
}

// A missing slot count becomes 1 and a missing frame duration 0.08 s. Padding, minima and the cap
// are checked only when a DiarizerTimeline is built from this config.
DiarizerTimelineConfig::DiarizerTimelineConfig(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
    float onsetThreshold, float offsetThreshold, std::int64_t onsetPadFrames,
    std::int64_t offsetPadFrames, std::int64_t minFramesOn, std::int64_t minFramesOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
    bool storeSegments)
    : numSpeakers(numSpeakers.value_or(1)),
      frameDurationSeconds(frameDurationSeconds.value_or(0.08f)),
      onsetThreshold(onsetThreshold),
      offsetThreshold(offsetThreshold),
      onsetPadFrames(onsetPadFrames),
      offsetPadFrames(offsetPadFrames),
      minFramesOn(minFramesOn),
      minFramesOff(minFramesOff),
      maxStoredFrames(maxStoredFrames),
      activityType(activityType),
      storeSegments(storeSegments) {}

// With 0.08 s frames, an onset pad of 0.1 s is about 1.25 frames and rounds to 1.
DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
    float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
    float minDurationOn, float minDurationOff, DiarizerActivityType activityType,
    std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
    const float frame = frameDurationSeconds.value_or(0.08f);
    return DiarizerTimelineConfig(numSpeakers, frame, onsetThreshold, offsetThreshold,
                                  diarizerFramesFromSeconds(onsetPadSeconds, frame),
                                  diarizerFramesFromSeconds(offsetPadSeconds, frame),
                                  diarizerFramesFromSeconds(minDurationOn, frame),
                                  diarizerFramesFromSeconds(minDurationOff, frame), activityType,
                                  maxStoredFrames, storeSegments);
}

// Starts from the default-constructed config and overrides only the slot count and frame duration.
DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers,
                                                             float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

// Built once on first use and then shared; initialization of a function-local static is
// thread-safe since C++11.
const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    static const DiarizerTimelineConfig config = defaultConfig(4, 0.08f);
    return config;
}

float DiarizerTimelineConfig::onsetPadSeconds() const noexcept {
    return static_cast<float>(onsetPadFrames) * frameDurationSeconds;
}

// Uses the current frameDurationSeconds, so set the frame duration first. Changing it later does
// not rescale frame counts already stored.
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
    onsetPadFrames = diarizerFramesFromSeconds(seconds, frameDurationSeconds);
}

float DiarizerTimelineConfig::offsetPadSeconds() const noexcept {
    return static_cast<float>(offsetPadFrames) * frameDurationSeconds;
}

void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
    offsetPadFrames = diarizerFramesFromSeconds(seconds, frameDurationSeconds);
}

float DiarizerTimelineConfig::minDurationOn() const noexcept {
    return static_cast<float>(minFramesOn) * frameDurationSeconds;
}

void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
    minFramesOn = diarizerFramesFromSeconds(seconds, frameDurationSeconds);
}

float DiarizerTimelineConfig::minDurationOff() const noexcept {
    return static_cast<float>(minFramesOff) * frameDurationSeconds;
}

void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
    minFramesOff = diarizerFramesFromSeconds(seconds, frameDurationSeconds);
}

}  // namespace sonaveil
