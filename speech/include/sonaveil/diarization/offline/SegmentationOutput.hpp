#pragma once
// The segmentation of a whole recording: per chunk, per frame, the powerset log-probabilities
// and the activity of each local speaker.
#include <cstdint>
#include <vector>

namespace sonaveil {

struct SegmentationOutput {
    // Chunk, then frame, then powerset class.
    std::vector<std::vector<std::vector<float>>> logProbs;
    // Chunk, then frame, then local speaker.
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    std::int64_t numChunks = 0;
    // Frames per chunk.
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 3;
    // Start of each chunk in seconds; may be shorter than the chunks (readers then place chunk c
    // at c × the window duration).
    std::vector<double> chunkOffsets;
    double frameDuration = 0.0;
};

// One decoded window, handed to the embedding stage as soon as it is ready.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    // Start of the window in the recording, seconds.
    double chunkOffsetSeconds = 0.0;
    // Seconds per frame.
    double frameDuration = 0.0;
    // Frame, then powerset class.
    std::vector<std::vector<float>> logProbs;
    // Frame, then local speaker: 1 where the speaker is active, else 0.
    std::vector<std::vector<float>> speakerWeights;
};

}  // namespace sonaveil
