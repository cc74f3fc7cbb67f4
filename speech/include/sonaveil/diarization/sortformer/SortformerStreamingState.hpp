#pragma once
// The two memories the Sortformer model reads on every call, both made of pre-encoder frame
// embeddings (preEncoderDims values per frame): the queue of the most recent frames and the
// speaker cache of frames chosen to represent each speaker. A plain value.
#include <cstdint>
#include <optional>
#include <vector>

#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"

namespace sonaveil {

struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // absent until the first compression
    std::vector<float> fifo;                          // oldest frame first
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;  // absent until the first chunk
    std::vector<float> meanSilenceEmbedding;      // running mean of silent frames' embeddings
    std::int64_t silenceFrameCount = 0;

    // Empty memories with room for their steady-state size; a zero silence mean.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Releases everything; the state must be replaced before it is used again.
    void cleanup();
};

}  // namespace sonaveil
