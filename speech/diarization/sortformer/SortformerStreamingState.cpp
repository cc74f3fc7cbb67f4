/*
 * Holds Sortformer's streaming buffers: speaker-cache and FIFO storage of preEncoderDims floats
 * per frame, their predictions and fill lengths, and a mean silence embedding with its frame
 * count. cleanup() empties all of them.
 */
#include "sonaveil/diarization/sortformer/SortformerStreamingState.hpp"

#include <algorithm>

namespace sonaveil {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
    constexpr std::int64_t d = SortformerConfig::preEncoderDims;
    // Capacities are counted in floats, frames times d. A negative product clamps to zero before
    // the size_t cast.
    spkcache.reserve(static_cast<std::size_t>(
        std::max<std::int64_t>(0, (config.spkcacheLen() + config.spkcacheUpdatePeriod()) * d)));
    fifo.reserve(static_cast<std::size_t>(
        std::max<std::int64_t>(0, (config.fifoLen() + config.chunkLen()) * d)));
}

void SortformerStreamingState::cleanup() {
    spkcache = {};
    fifo = {};
    spkcachePreds.reset();
    fifoPreds.reset();
    spkcacheLength = 0;
    fifoLength = 0;
    meanSilenceEmbedding = {};
    silenceFrameCount = 0;
}

}  // namespace sonaveil
