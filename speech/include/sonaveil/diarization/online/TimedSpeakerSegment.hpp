#pragma once

#include <string>
#include <vector>

#include "sonaveil/foundation/Uuid.hpp"

namespace sonaveil {

// A stretch of audio attributed to one speaker. Each segment gets a new random id.
class TimedSpeakerSegment {
  public:
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    const Uuid& id() const noexcept { return id_; }
    const std::string& speakerId() const noexcept { return speakerId_; }
    const std::vector<float>& embedding() const noexcept { return embedding_; }
    float startTimeSeconds() const noexcept { return startTimeSeconds_; }
    float endTimeSeconds() const noexcept { return endTimeSeconds_; }
    float qualityScore() const noexcept { return qualityScore_; }

    // End minus start, not clamped: an inverted segment has a negative duration.
    float durationSeconds() const noexcept { return endTimeSeconds_ - startTimeSeconds_; }

    bool operator==(const TimedSpeakerSegment&) const = default;

  private:
    Uuid id_;
    std::string speakerId_;
    std::vector<float> embedding_;
    float startTimeSeconds_;
    float endTimeSeconds_;
    float qualityScore_;
};

}  // namespace sonaveil
