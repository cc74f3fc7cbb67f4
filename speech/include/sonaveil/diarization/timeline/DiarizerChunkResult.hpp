#pragma once
// One chunk of a streaming diarizer's output: newly finalized frames and the tentative frames
// that follow them, both frame-major (slot s of frame f at f * numSpeakers + s).
#include <cstdint>
#include <vector>

namespace sonaveil {

struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount = 0;
    std::int64_t startFrame = 0;  // absolute index of the first finalized frame
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount = 0;

    DiarizerChunkResult() = default;
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount)
        : finalizedPredictions(std::move(finalizedPredictions)),
          finalizedFrameCount(finalizedFrameCount),
          startFrame(startFrame),
          tentativePredictions(std::move(tentativePredictions)),
          tentativeFrameCount(tentativeFrameCount) {}

    std::int64_t tentativeStartFrame() const noexcept { return startFrame + finalizedFrameCount; }

    // The value at a chunk-relative frame and slot; 0 outside the tier or the slots.
    float probability(std::int64_t speaker, std::int64_t frame,
                      std::int64_t numSpeakers) const noexcept {
        return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
    }
    float tentativeProbability(std::int64_t speaker, std::int64_t frame,
                               std::int64_t numSpeakers) const noexcept {
        return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
    }

    friend bool operator==(const DiarizerChunkResult&, const DiarizerChunkResult&) = default;

  private:
    static float valueAt(const std::vector<float>& values, std::int64_t frames,
                         std::int64_t speaker, std::int64_t frame,
                         std::int64_t numSpeakers) noexcept {
        if (frame < 0 || frame >= frames || speaker < 0 || speaker >= numSpeakers) return 0.0f;
        // The counts are the caller's claim; never read past the array.
        const auto element =
            static_cast<std::uint64_t>(frame) * static_cast<std::uint64_t>(numSpeakers) +
            static_cast<std::uint64_t>(speaker);
        return element < values.size() ? values[element] : 0.0f;
    }
};

}  // namespace sonaveil
