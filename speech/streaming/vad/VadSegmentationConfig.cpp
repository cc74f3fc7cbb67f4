/*
 * Validates segmentation settings on construction, throwing std::invalid_argument that names the
 * bad field and its value to six decimals. It also derives the two probability thresholds used by
 * the batch and streaming segmenters. An explicit negative threshold fixes both; otherwise the
 * detector's threshold is used, with an offset below it for the negative one.
 */
#include "sonaveil/streaming/vad/VadSegmentationConfig.hpp"
#include "foundation/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sonaveil {

namespace {

// Durations become sample counts (seconds x 16000) that must fit a signed 64-bit integer.
constexpr double kLargestSeconds = 4.0e14;

// positive demands a value strictly above zero, otherwise zero is allowed; infinities and values
// past kLargestSeconds fail.
void requireDuration(const char* name, double seconds, bool positive) {
    const bool valid = !std::isnan(seconds) && (positive ? seconds > 0 : seconds >= 0) &&
                       std::isfinite(seconds) && seconds <= kLargestSeconds;
    if (!valid) {
        throw std::invalid_argument(std::string("VadSegmentationConfig: ") + name + " " +
                                    detail::fixed(seconds, 6) + " is out of range");
    }
}

void requireProbability(const char* name, float value) {
    // Written as a negated range test so that NaN fails too.
    if (!(value >= 0.0f && value <= 1.0f)) {
        throw std::invalid_argument(std::string("VadSegmentationConfig: ") + name + " " +
                                    detail::fixed(value, 6) + " is not between 0 and 1");
    }
}

}  // namespace

// Checks run in field order after the members are set, and the first failure throws, so its
// message names only that field.
VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit,
                                             std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset,
                                             double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration_(minSpeechDuration),
      minSilenceDuration_(minSilenceDuration),
      maxSpeechDuration_(maxSpeechDuration),
      speechPadding_(speechPadding),
      silenceThresholdForSplit_(silenceThresholdForSplit),
      negativeThreshold_(negativeThreshold),
      negativeThresholdOffset_(negativeThresholdOffset),
      minSilenceAtMaxSpeech_(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech_(useMaxPossibleSilenceAtMaxSpeech) {
    requireDuration("minSpeechDuration", minSpeechDuration, false);
    requireDuration("minSilenceDuration", minSilenceDuration, false);
    requireDuration("speechPadding", speechPadding, false);
    requireDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech, false);
    // Positive infinity is accepted and means no limit; any finite value must be above zero.
    if (!(std::isinf(maxSpeechDuration) && maxSpeechDuration > 0)) {
        requireDuration("maxSpeechDuration", maxSpeechDuration, true);
    }
    requireProbability("silenceThresholdForSplit", silenceThresholdForSplit);
    if (negativeThreshold) requireProbability("negativeThreshold", *negativeThreshold);
    // The offset has no upper bound; NaN and negative values are rejected.
    if (!(negativeThresholdOffset >= 0.0f)) {
        throw std::invalid_argument("VadSegmentationConfig: negativeThresholdOffset " +
                                    detail::fixed(negativeThresholdOffset, 6) + " is out of range");
    }
}

float VadSegmentationConfig::effectiveNegativeThreshold(float speechThreshold) const noexcept {
    if (negativeThreshold_) return *negativeThreshold_;
    // Threshold 0.5 with offset 0.15 gives 0.35, while threshold 0.1 gives the floor of 0.01.
    return std::max(0.01f, speechThreshold - negativeThresholdOffset_);
}

float VadSegmentationConfig::speechThreshold(float detectorThreshold) const noexcept {
    // The speech threshold sits the offset above an explicit negative threshold, capped at 1: 0.35
    // with offset 0.15 gives 0.5.
    if (negativeThreshold_) return std::min(*negativeThreshold_ + negativeThresholdOffset_, 1.0f);
    return detectorThreshold;
}

}  // namespace sonaveil
