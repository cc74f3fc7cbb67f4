#pragma once
// A ring buffer of audio samples with a record of the chunks taken from it. Safe to use from
// several threads; every operation runs under the buffer's lock.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class AudioBuffer {
  public:
    struct ChunkInfo {
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;
        std::chrono::system_clock::time_point timestamp;
    };

    // capacity: samples held at most; at least 1.
    explicit AudioBuffer(std::int64_t capacity);

    // Appends samples; when full, the oldest samples are overwritten. Returns how many of the
    // buffered samples were dropped to make room.
    std::int64_t write(std::span<const float> samples);
    // Takes up to count of the oldest samples out of the buffer.
    std::vector<float> read(std::int64_t count);
    // The oldest count samples (at most what is buffered) without taking them.
    std::vector<float> peek(std::int64_t count) const;
    std::int64_t availableSamples() const;
    // Records that samples [startSample, endSample) were processed; an empty or reversed range
    // is ignored.
    void markChunkProcessed(std::int64_t startSample, std::int64_t endSample);
    std::vector<ChunkInfo> processedChunks() const;
    // Empties the buffer and its chunk record.
    void reset();

  private:
    std::vector<float> copyOldest(std::int64_t count) const;

    AppLogger logger_;
    mutable std::mutex mutex_;
    std::vector<float> buffer_;
    std::int64_t capacity_;
    std::int64_t writePosition_ = 0;
    std::int64_t readPosition_ = 0;
    std::int64_t count_ = 0;
    std::vector<ChunkInfo> processedChunks_;
};

}  // namespace sonaveil
