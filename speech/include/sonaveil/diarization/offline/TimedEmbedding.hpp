#pragma once
// One (chunk, local speaker) embedding with its frames, times, weights and PLDA vector.
#include <cstdint>
#include <vector>

namespace sonaveil {

struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    // First and last (inclusive) frame of the chunk whose weight exceeds 0.001; 0 when none.
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    // The speaker's mask, one weight per segmentation frame of the chunk.
    std::vector<float> frameWeights;
    // Seconds in the recording.
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

}  // namespace sonaveil
