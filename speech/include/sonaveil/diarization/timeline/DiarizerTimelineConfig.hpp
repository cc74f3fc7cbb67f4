#pragma once
// Settings of a diarizer timeline: slots, frame grid, detection thresholds, padding and minima.
#include <cstdint>
#include <optional>

namespace sonaveil {

// How a segment's averaged activity is expressed. Stored values are always compared with the
// thresholds as they are.
enum class DiarizerActivityType { sigmoids, logits };

// A frame's contribution to a segment's activity: the value itself for sigmoids, the logit of
// the value clamped to [0.000001, 0.999999] for logits.
float diarizerActivityContribution(DiarizerActivityType type, float value) noexcept;

struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 4;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;   // a silent slot starts on a value strictly above
    float offsetThreshold = 0.5f;  // a speaking slot goes on while values are at or above
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;                 // shorter runs of speech (unpadded) are dropped
    std::int64_t minFramesOff = 0;                // gaps of at most this many frames are bridged
    std::optional<std::int64_t> maxStoredFrames;  // keep only the last finalized frames
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;  // false: segments are only returned in updates

    // Every field given; an absent slot count means 1, an absent frame duration 0.08 s.
    DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers,
                           std::optional<float> frameDurationSeconds, float onsetThreshold,
                           float offsetThreshold, std::int64_t onsetPadFrames,
                           std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                           std::int64_t minFramesOff, DiarizerActivityType activityType,
                           std::optional<std::int64_t> maxStoredFrames, bool storeSegments);

    // The same with the pads and minima in seconds, converted to frames on the resolved frame
    // duration (diarizerFramesFromSeconds, which throws std::invalid_argument).
    static DiarizerTimelineConfig fromSeconds(
        std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
        float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
        float minDurationOn, float minDurationOff, DiarizerActivityType activityType,
        std::optional<std::int64_t> maxStoredFrames, bool storeSegments);

    // The given slots and frame duration, everything else at its default.
    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers,
                                                float frameDurationSeconds);
    // Four slots of 0.08 s.
    static const DiarizerTimelineConfig& sortformerDefault();

    float onsetPadSeconds() const noexcept;
    void setOnsetPadSeconds(float seconds);
    float offsetPadSeconds() const noexcept;
    void setOffsetPadSeconds(float seconds);
    float minDurationOn() const noexcept;
    void setMinDurationOn(float seconds);
    float minDurationOff() const noexcept;
    void setMinDurationOff(float seconds);

    friend bool operator==(const DiarizerTimelineConfig&, const DiarizerTimelineConfig&) = default;

  private:
    DiarizerTimelineConfig() = default;
};

}  // namespace sonaveil
