#pragma once
// One stretch of speech by one speaker slot, in frames of the timeline's frame grid.
#include <compare>
#include <cstdint>
#include <string>

#include "sonaveil/foundation/Uuid.hpp"

namespace sonaveil {

// Seconds to frames: the nearest integer to seconds / frameDurationSeconds, halves away from
// zero. Throws std::invalid_argument when the quotient is not finite or does not fit 64 bits.
std::int64_t diarizerFramesFromSeconds(float seconds, float frameDurationSeconds);

class DiarizerSegment {
  public:
    // Bounds in frames; endFrame is exclusive. A fresh identifier is drawn.
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                    bool finalized, float frameDurationSeconds, float activity);

    // Bounds given in seconds, converted with diarizerFramesFromSeconds (which may throw).
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                     bool finalized, float frameDurationSeconds, float activity);

    const Uuid& id() const noexcept { return id_; }
    float frameDurationSeconds() const noexcept { return frameDurationSeconds_; }

    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool isFinalized;
    float activity;

    float startTime() const noexcept;
    float endTime() const noexcept;
    float duration() const noexcept;
    std::int64_t length() const noexcept { return endFrame - startFrame; }
    std::string speakerLabel() const;  // "Speaker 0" for slot 0

    // Segments that only touch overlap too.
    bool overlaps(const DiarizerSegment& other) const noexcept;
    // Takes the union of both bounds; the activity becomes the length-weighted mean.
    void absorb(const DiarizerSegment& other) noexcept;
    void extendEnd(std::int64_t frame) noexcept;
    void extendStart(std::int64_t frame) noexcept;

    // Identity, finalization, frame duration and activity take no part in comparisons.
    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame &&
               a.speakerIndex == b.speakerIndex;
    }
    friend std::strong_ordering operator<=>(const DiarizerSegment& a,
                                            const DiarizerSegment& b) noexcept {
        if (auto c = a.startFrame <=> b.startFrame; c != 0) return c;
        if (auto c = a.endFrame <=> b.endFrame; c != 0) return c;
        return a.speakerIndex <=> b.speakerIndex;
    }

  private:
    Uuid id_;
    float frameDurationSeconds_;
};

}  // namespace sonaveil
