#pragma once

#include <cstdint>

namespace sonaveil {

// Settings of the online diarizer.
struct DiarizerConfig {
    // Base cosine-distance threshold: the speaker database assigns below 1.2 times this value
    // and refines a speaker's embedding below 0.8 times it.
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;
    int numClusters = -1;
    // Summed frame activity a local speaker needs within a chunk to be embedded and assigned.
    float minActiveFramesCount = 10.0f;
    // When set, results carry the speaker database and the stage timings.
    bool debugMode = false;
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    static const DiarizerConfig& defaultConfig();
};

}  // namespace sonaveil
