#pragma once
// The log-mel features of a whole recording, cut into model chunks: each chunk is a core of
// chunkLen × subsamplingFactor mel frames with up to chunkLeftContext × subsamplingFactor frames
// before it and chunkRightContext × subsamplingFactor after it. Serves one recording.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"

namespace sonaveil {

struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;  // frame-major, melFeatures per frame
        std::int64_t chunkLength = 0;      // mel frames
        std::int64_t leftOffset = 0;       // left context used, mel frames
        std::int64_t rightOffset = 0;      // right context, mel frames
    };

    std::int64_t numChunks = 0;
    std::int64_t lc = 0;
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = SortformerConfig::melFeatures;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;

    // Computes the features of the whole recording (16 kHz samples).
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The next chunk with its whole core and right context; absent at the end.
    std::optional<Chunk> next();
    // The frames after the last whole chunk's core, when there are any beyond its right
    // context: the end of the recording, as one last chunk without right context.
    std::optional<Chunk> tail();
};

}  // namespace sonaveil
