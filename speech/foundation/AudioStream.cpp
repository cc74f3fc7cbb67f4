/*
 * Buffers a mono float sample stream and cuts it into chunks of a fixed length that advance by a
 * skip. Each chunk is stamped with the time of its first sample. Writers convert PCM or sample
 * buffers to the stream's rate and call write, which appends under the exclusive lock and then
 * hands ready chunks to the bound consumer, either on the writer's thread or on a detached thread
 * per chunk; without a binding, readChunk pulls them instead. writeIndex_ counts held samples and
 * may go negative to mark incoming samples still to be dropped, and bufferStartTime_ is the time
 * of index 0, advanced by every discard.
 */
#include "sonaveil/foundation/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace sonaveil {
namespace {

// Seconds × rate as a sample count, rounded half away from zero; nothing when the product is
// not a finite number that fits comfortably in 64 bits.
std::optional<std::int64_t> samplesFor(double seconds, double rate) {
    const double value = std::round(seconds * rate);
    // 9.0e15 stays below 2^53, so the rounded value is an exact integer and the cast cannot
    // overflow.
    if (!std::isfinite(value) || std::fabs(value) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double startTime,
                         AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy,
                         std::optional<double> bufferCapacity, double sampleRate)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy) {
    using Kind = AudioStreamError::Kind;
    // Example: 1.0 s at 16000 Hz gives 16000 samples; a skip of 0.5 s gives 8000, and the default
    // capacity of chunk plus skip gives 24000.
    const auto chunk = samplesFor(chunkDuration_, sampleRate_);
    if (!chunk || *chunk < 1) throw AudioStreamError(Kind::invalidChunkDuration);
    const auto skip = samplesFor(chunkSkip_, sampleRate_);
    // The skip may not exceed the chunk, so consecutive chunks overlap or abut but never leave a
    // gap.
    if (!skip || *skip < 1 || *skip > *chunk) throw AudioStreamError(Kind::invalidChunkSkip);
    const auto capacity =
        samplesFor(bufferCapacity.value_or(chunkDuration_ + chunkSkip_), sampleRate_);
    if (!capacity || *capacity < *chunk) throw AudioStreamError(Kind::bufferTooSmall);
    chunkSize_ = *chunk;
    skipSize_ = *skip;

    // Zero-filled, so under startSilent these zeros are the silence in front of the first real
    // samples.
    buffer_.assign(static_cast<std::size_t>(*capacity), 0.0f);
    converter_.emplace(sampleRate_, false);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // Acts as if chunk − skip samples of silence are already held, so the first full chunk
            // is due after one skip of real audio; with 16000/8000 the index starts at 8000 and
            // the start time moves back 0.5 s to match.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = startTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            // The first chunk holds one skip, and takeChunk grows the size by one skip per chunk
            // up to the full size.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = startTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = startTime;
            break;
    }
}

std::int64_t AudioStream::writeIndex() const {
    std::shared_lock lock(queue_);
    return writeIndex_;
}

double AudioStream::bufferStartTime() const {
    std::shared_lock lock(queue_);
    return bufferStartTime_;
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    // Compares against the current size, which may still be ramping up, not against chunkSize_.
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Consumer consumer) {
    auto binding = std::make_shared<const Binding>(Binding{std::move(consumer), false});
    std::unique_lock lock(queue_);
    // The binding is immutable and replaced whole, so a delivery that already holds the old one
    // keeps its consumer alive.
    binding_ = std::move(binding);
}

void AudioStream::bind(TaskPriority /*priority: threads here all run at one priority*/,
                       Consumer consumer) {
    auto binding = std::make_shared<const Binding>(Binding{std::move(consumer), true});
    std::unique_lock lock(queue_);
    binding_ = std::move(binding);
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    binding_.reset();
}

// Returns a snapshot used without the lock, so a consumer may still receive a chunk after unbind
// has returned.
std::shared_ptr<const AudioStream::Binding> AudioStream::currentBinding() const {
    std::shared_lock lock(queue_);
    return binding_;
}

void AudioStream::write(const platform::audiofile::PcmBuffer& buffer, std::optional<double> time) {
    const auto samples = converter_->resampleBuffer(buffer);
    write(std::span<const float>(samples), time);
}

void AudioStream::write(const platform::audiofile::SampleBuffer& sampleBuffer,
                        std::optional<double> time) {
    const auto pcm = converter_->makePCMBuffer(sampleBuffer);
    const auto samples = converter_->convert(pcm, converter_->targetFormat());
    write(std::span<const float>(samples), time);
}

void AudioStream::write(std::span<const float> block, std::optional<double> time) {
    if (block.empty()) return;
    {
        std::unique_lock lock(queue_);
        // The lock is released before delivery, so consumers run without holding it.
        append(block, time);
    }
    // Drains every complete chunk and rereads the binding on each round, so an unbind stops
    // delivery between chunks; takeChunk rechecks under its own lock because another writer or
    // readChunk may have taken the chunk in the meantime.
    while (const auto binding = currentBinding()) {
        if (!hasNewChunk()) break;
        auto chunk = takeChunk();
        if (!chunk) break;
        if (binding->asynchronous) {
            // Nobody awaits these tasks, so their failures have nowhere to go.
            std::thread([consumer = binding->consumer, chunk = std::move(*chunk)]() mutable {
                try {
                    consumer(std::move(chunk.first), chunk.second);
                } catch (...) {
                }
            }).detach();
        } else {
            binding->consumer(std::move(chunk->first), chunk->second);
        }
    }
}

std::optional<std::pair<std::vector<float>, double>> AudioStream::readChunk() {
    if (!hasNewChunk()) return std::nullopt;
    return takeChunk();
}

void AudioStream::append(std::span<const float> block, std::optional<double> time) {
    const auto n = static_cast<std::int64_t>(block.size());
    const auto capacity = static_cast<std::int64_t>(buffer_.size());
    // On overflow, useMostRecent keeps only the current chunk size and drops all older audio; the
    // other strategy drops just enough to fit the capacity.
    const std::int64_t keep = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent
                                  ? temporaryChunkSize_
                                  : capacity;
    const auto given = time ? samplesFor(*time, sampleRate_) : std::nullopt;
    const auto start = samplesFor(bufferStartTime_, sampleRate_);
    if (given && start) {
        // The time marks where the block ends.
        const std::int64_t expected = *start + writeIndex_ + n;
        const std::int64_t gap = *given - expected;
        if (gap > 0) {
            // The silence is stored with n slots withheld from both limits, so the block that
            // follows still fits after it.
            store(nullptr, gap, capacity - n, keep - n);
        } else if (gap < 0) {
            // An early time overwrites samples already held, starting from the rewound index.
            writeIndex_ += gap;
            if (writeIndex_ < 0) {
                bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                writeIndex_ = 0;
            }
        }
    }
    store(block.data(), n, capacity, keep);
}

void AudioStream::store(const float* values, std::int64_t count, std::int64_t capacity,
                        std::int64_t keep) {
    const std::int64_t end = writeIndex_ + count;
    if (end > capacity) {
        // Drop the oldest audio so that exactly `keep` samples are held afterwards.
        frontDiscard(end - keep);
        // With nothing to keep, the index is left at keep (zero or below), and the next store
        // skips that many of its incoming samples.
        if (keep <= 0) {
            writeIndex_ = keep;
            return;
        }
    } else if (end <= 0) {
        writeIndex_ = end;
        return;
    }
    std::int64_t skipped = 0;
    // A negative index means the first −writeIndex_ values of this block are dropped.
    if (writeIndex_ < 0) {
        skipped = -writeIndex_;
        writeIndex_ = 0;
    }
    const std::int64_t stored = count - skipped;
    float* target = buffer_.data() + writeIndex_;
    if (values != nullptr) {
        std::memmove(target, values + skipped, static_cast<std::size_t>(stored) * sizeof(float));
    } else {
        std::fill_n(target, stored, 0.0f);
    }
    writeIndex_ += stored;
}

void AudioStream::frontDiscard(std::int64_t count) {
    // When count reaches or passes writeIndex_, none of the held samples survive and the index
    // goes to zero or below.
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count,
                     static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ -= count;
    // Index 0 now holds a later sample, so the start time advances with every discard, including
    // discards of samples not yet received.
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::optional<std::pair<std::vector<float>, double>> AudioStream::takeChunk() {
    std::unique_lock lock(queue_);
    // Uses the ramping size; holding the lock makes the size check and the cut one step against
    // other takers.
    const std::int64_t size = temporaryChunkSize_;
    if (writeIndex_ < size) return std::nullopt;
    std::pair<std::vector<float>, double> chunk;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent) {
        // Example: with writeIndex_ 20000, size 16000 and skip 8000, the chunk is [4000, 20000),
        // and discarding 12000 leaves its last 8000 samples as overlap for the next chunk.
        const std::int64_t first = writeIndex_ - size;
        chunk.first.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
        chunk.second = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
        if (size == chunkSize_) {
            frontDiscard(writeIndex_ - (chunkSize_ - skipSize_));
        } else {
            // While ramping up nothing is discarded, so the next chunk needs one more skip of
            // samples than this one.
            temporaryChunkSize_ = std::min(size + skipSize_, chunkSize_);
        }
    } else {
        // This strategy takes the oldest samples, so the chunk's time is the buffer start.
        chunk.first.assign(buffer_.begin(), buffer_.begin() + size);
        chunk.second = bufferStartTime_;
        if (size == chunkSize_) {
            // Drops one skip from the front, so the next chunk starts one skip later and overlaps
            // this one by chunk − skip.
            frontDiscard(skipSize_);
        } else {
            // During ramp-up each chunk starts again at index 0 and grows by a skip; with
            // 8000/16000 the chunks cover [0, 8000) and then [0, 16000).
            temporaryChunkSize_ = std::min(size + skipSize_, chunkSize_);
        }
    }
    return chunk;
}

}  // namespace sonaveil
