/*
 * A fixed-size ring of float samples guarded by one mutex. write appends and, when the ring is
 * full, overwrites the oldest samples; read removes from the oldest end; peek copies without
 * removing. readPosition_ marks the oldest sample, writePosition_ the next slot and count_ the
 * number held, kept within 0..capacity_. Processed chunk ranges are recorded with their mark time
 * until reset.
 */
#include "sonaveil/asr/AudioBuffer.hpp"

#include <algorithm>

namespace sonaveil {

// A capacity below 1 becomes 1, so the modulo by capacity_ can never divide by zero.
AudioBuffer::AudioBuffer(std::int64_t capacity)
    : logger_("AudioBuffer"),
      buffer_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1)), 0.0f),
      capacity_(std::max<std::int64_t>(capacity, 1)) {}

std::int64_t AudioBuffer::write(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    std::int64_t dropped = 0;
    // Only the newest `capacity` samples of a long write can survive it.
    const auto total = static_cast<std::int64_t>(samples.size());
    // Example: capacity 4 holding 3 samples, then a write of 6. The first 2 are dropped here, and
    // 3 more old samples are overwritten in the loop, so the call returns 5.
    if (total > capacity_) {
        dropped += total - capacity_;
        samples = samples.subspan(static_cast<std::size_t>(total - capacity_));
    }
    for (float sample : samples) {
        buffer_[static_cast<std::size_t>(writePosition_)] = sample;
        writePosition_ = (writePosition_ + 1) % capacity_;
        // Advancing the read position when full discards the oldest sample, so readPosition_ stays
        // on the oldest one kept.
        if (count_ == capacity_) {
            readPosition_ = (readPosition_ + 1) % capacity_;
            ++dropped;
        } else {
            ++count_;
        }
    }
    if (dropped > 0)
        logger_.debug("Audio buffer full: dropped " + std::to_string(dropped) + " samples");
    return dropped;
}

// Takes no lock; read and peek call it with mutex_ held. A negative count gives nothing, and a
// count above count_ gives every sample held.
std::vector<float> AudioBuffer::copyOldest(std::int64_t count) const {
    const std::int64_t n = std::clamp<std::int64_t>(count, 0, count_);
    std::vector<float> out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] =
            buffer_[static_cast<std::size_t>((readPosition_ + i) % capacity_)];
    return out;
}

std::vector<float> AudioBuffer::read(std::int64_t count) {
    std::lock_guard lock(mutex_);
    std::vector<float> out = copyOldest(count);
    const auto n = static_cast<std::int64_t>(out.size());
    readPosition_ = (readPosition_ + n) % capacity_;
    count_ -= n;
    return out;
}

std::vector<float> AudioBuffer::peek(std::int64_t count) const {
    std::lock_guard lock(mutex_);
    return copyOldest(count);
}

std::int64_t AudioBuffer::availableSamples() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void AudioBuffer::markChunkProcessed(std::int64_t startSample, std::int64_t endSample) {
    // An empty or reversed range is ignored. Ranges are not checked against the buffered samples.
    if (endSample <= startSample) return;
    std::lock_guard lock(mutex_);
    processedChunks_.push_back({startSample, endSample, std::chrono::system_clock::now()});
}

std::vector<AudioBuffer::ChunkInfo> AudioBuffer::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

void AudioBuffer::reset() {
    std::lock_guard lock(mutex_);
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    writePosition_ = readPosition_ = count_ = 0;
    processedChunks_.clear();
}

}  // namespace sonaveil
