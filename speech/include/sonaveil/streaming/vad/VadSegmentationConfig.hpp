#pragma once

#include <optional>

namespace sonaveil {

// Thresholds and durations that turn voice-activity probabilities into speech segments and
// stream events. Values out of range are refused when the record is made
// (std::invalid_argument), so a config in hand is always usable.
class VadSegmentationConfig {
  public:
    // Seconds and probabilities, in this order; infinity for maxSpeechDuration means no limit.
    explicit VadSegmentationConfig(double minSpeechDuration = 0.15,
                                   double minSilenceDuration = 0.75,
                                   double maxSpeechDuration = 14.0, double speechPadding = 0.1,
                                   float silenceThresholdForSplit = 0.3f,
                                   std::optional<float> negativeThreshold = std::nullopt,
                                   float negativeThresholdOffset = 0.15f,
                                   double minSilenceAtMaxSpeech = 0.098,
                                   bool useMaxPossibleSilenceAtMaxSpeech = true);

    static VadSegmentationConfig defaultConfig() { return VadSegmentationConfig(); }

    double minSpeechDuration() const noexcept { return minSpeechDuration_; }
    double minSilenceDuration() const noexcept { return minSilenceDuration_; }
    double maxSpeechDuration() const noexcept { return maxSpeechDuration_; }
    double speechPadding() const noexcept { return speechPadding_; }
    float silenceThresholdForSplit() const noexcept { return silenceThresholdForSplit_; }
    std::optional<float> negativeThreshold() const noexcept { return negativeThreshold_; }
    float negativeThresholdOffset() const noexcept { return negativeThresholdOffset_; }
    double minSilenceAtMaxSpeech() const noexcept { return minSilenceAtMaxSpeech_; }
    bool useMaxPossibleSilenceAtMaxSpeech() const noexcept {
        return useMaxPossibleSilenceAtMaxSpeech_;
    }

    // The explicit negative threshold, else max(0.01, speechThreshold - offset).
    float effectiveNegativeThreshold(float speechThreshold) const noexcept;
    // The speech threshold: negativeThreshold + offset (at most 1) when a negative threshold is
    // given, else the detector's own threshold.
    float speechThreshold(float detectorThreshold) const noexcept;

    bool operator==(const VadSegmentationConfig&) const = default;

  private:
    double minSpeechDuration_;
    double minSilenceDuration_;
    double maxSpeechDuration_;
    double speechPadding_;
    float silenceThresholdForSplit_;
    std::optional<float> negativeThreshold_;
    float negativeThresholdOffset_;
    double minSilenceAtMaxSpeech_;
    bool useMaxPossibleSilenceAtMaxSpeech_;
};

}  // namespace sonaveil
