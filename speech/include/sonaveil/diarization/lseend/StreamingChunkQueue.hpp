#pragma once
// A growable float buffer cut into overlapping windows: each window is a chunk plus its left
// and right context, and consecutive windows advance by one chunk. Counts are in floats; an
// element is `stride` floats (one sample, or one mel frame). A plain value without a lock.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonaveil {

struct StreamingChunkQueue {
    std::int64_t stride = 1;
    std::int64_t contextFloats = 0;      // shared by consecutive windows
    std::int64_t chunkFloats = 0;        // advance from one window to the next
    std::int64_t paddedChunkFloats = 0;  // one window
    std::int64_t leftContextFloats = 0;  // zeros the buffer starts with
    std::int64_t head = 0;               // first float not consumed yet
    std::vector<float> buffer;

    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                        std::int64_t rightContextLength, std::int64_t stride);

    // Discards the consumed prefix only when the new floats would not fit otherwise.
    void append(std::span<const float> floats);
    void appendZeros(std::int64_t count);
    // One window, valid until the queue changes; the head advances by one chunk.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk with its context as one span; the head advances past the chunks.
    std::optional<std::span<const float>> popAllChunks();
    void reset();

    std::int64_t unreadFloats() const noexcept {
        return static_cast<std::int64_t>(buffer.size()) - head;
    }
    bool hasChunk() const noexcept { return unreadFloats() >= paddedChunkFloats; }
    bool isEmpty() const noexcept { return buffer.empty(); }
    std::int64_t readyChunks() const noexcept;

  private:
    void makeRoom(std::int64_t count);
};

}  // namespace sonaveil
