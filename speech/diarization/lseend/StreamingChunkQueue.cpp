/*
 * Buffers a float stream and hands out overlapping windows. Each window is one chunk plus left and
 * right context, but popping advances the read position by the chunk alone, so consecutive windows
 * share their context. Lengths arrive in frames and are multiplied by stride into float counts.
 * The buffer starts with left-context zeros, and consumed floats are dropped only when an append
 * would go past capacity.
 */
#include "sonaveil/diarization/lseend/StreamingChunkQueue.hpp"

#include <algorithm>

namespace sonaveil {

// Chunk 4, left 2, right 1 and stride 10 give chunkFloats 40, contextFloats 30, paddedChunkFloats
// 70 and 20 leading zeros.
StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride(stride),
      contextFloats((leftContextLength + rightContextLength) * stride),
      chunkFloats(chunkLength * stride),
      paddedChunkFloats(chunkFloats + contextFloats),
      leftContextFloats(leftContextLength * stride) {
    // Reserving room for two windows lets makeRoom compact before the vector has to grow in the
    // common case.
    buffer.reserve(static_cast<std::size_t>(2 * std::max<std::int64_t>(paddedChunkFloats, 0)));
    buffer.assign(static_cast<std::size_t>(leftContextFloats), 0.0f);
}

void StreamingChunkQueue::makeRoom(std::int64_t count) {
    // Consumed floats before head are erased only when this append would exceed capacity; head
    // returns to 0 because the remaining floats shift down.
    if (head > 0 && buffer.size() + static_cast<std::size_t>(count) > buffer.capacity()) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> floats) {
    makeRoom(static_cast<std::int64_t>(floats.size()));
    buffer.insert(buffer.end(), floats.begin(), floats.end());
}

void StreamingChunkQueue::appendZeros(std::int64_t count) {
    if (count <= 0) return;
    makeRoom(count);
    buffer.resize(buffer.size() + static_cast<std::size_t>(count), 0.0f);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (!hasChunk() || chunkFloats <= 0) return std::nullopt;
    // The span points into buffer, so it becomes invalid after the next append, appendZeros or
    // reset.
    const std::span<const float> window(buffer.data() + head,
                                        static_cast<std::size_t>(paddedChunkFloats));
    head += chunkFloats;
    return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (!hasChunk() || chunkFloats <= 0) return std::nullopt;
    // With chunk 40, context 30 and 130 unread floats, n is 2, the span holds 110 floats, and head
    // moves by 80, leaving the last 30 as context.
    const std::int64_t n = (unreadFloats() - contextFloats) / chunkFloats;
    const std::span<const float> span(buffer.data() + head,
                                      static_cast<std::size_t>(n * chunkFloats + contextFloats));
    head += n * chunkFloats;
    return span;
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    // Restores the leading left-context zeros, as in a new queue.
    buffer.resize(static_cast<std::size_t>(leftContextFloats), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const noexcept {
    if (chunkFloats <= 0) return 0;
    // Counts whole chunks in the unread floats beyond the context; fewer unread floats than
    // context gives 0.
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

}  // namespace sonaveil
