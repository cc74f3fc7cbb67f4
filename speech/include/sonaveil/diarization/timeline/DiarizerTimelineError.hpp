#pragma once
// A prediction array handed to a timeline does not fit its speaker slots.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonaveil {

class DiarizerTimelineError : public std::runtime_error {
  public:
    enum class Kind {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        // The chunk's finalized frame count does not describe its finalized array.
        mismatchedFinalizedFrameCount,
    };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count,
                                                                std::int64_t numSpeakers);
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count,
                                                                std::int64_t numSpeakers);
    static DiarizerTimelineError mismatchedFinalizedFrameCount(std::int64_t count,
                                                               std::int64_t frameCount,
                                                               std::int64_t numSpeakers);

    Kind kind() const noexcept { return kind_; }
    std::int64_t count() const noexcept { return count_; }
    std::int64_t numSpeakers() const noexcept { return numSpeakers_; }
    // The frame count the chunk claimed (mismatchedFinalizedFrameCount only).
    std::int64_t frameCount() const noexcept { return frameCount_; }

  private:
    DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t frameCount,
                          std::int64_t numSpeakers);
    Kind kind_;
    std::int64_t count_;
    std::int64_t frameCount_;
    std::int64_t numSpeakers_;
};

}  // namespace sonaveil
