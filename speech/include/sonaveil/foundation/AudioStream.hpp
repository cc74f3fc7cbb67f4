#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/foundation/AudioStreamChunkingStrategy.hpp"
#include "sonaveil/foundation/AudioStreamError.hpp"
#include "sonaveil/foundation/AudioStreamStartupStrategy.hpp"

namespace sonaveil {

// Cuts live audio, pushed in blocks of any size, into fixed-length, possibly overlapping
// chunks. Blocks are placed by their end time (gaps become silence, overlaps overwrite) in a
// bounded buffer; chunks go to a bound consumer or are taken with readChunk().
//
// Built for one writer and one chunk reader at a time. A consumer runs on the writing thread
// outside the stream's lock, so it may itself write to or read from the stream.
class AudioStream {
  public:
    using Consumer = std::function<void(std::vector<float>, double)>;
    // Scheduling hint for asynchronous consumers.
    enum class TaskPriority { low, medium, high };

    // Throws AudioStreamError for a chunk duration under one sample, a skip under one sample
    // or above the duration, or a buffer smaller than one chunk.
    explicit AudioStream(
        double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
        double startTime = 0.0,
        AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
        AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
        std::optional<double> bufferCapacity = std::nullopt, double sampleRate = 16000.0);

    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double overlapDuration() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }

    // Current fill state, for callers that schedule reads.
    std::int64_t writeIndex() const;
    double bufferStartTime() const;
    bool hasNewChunk() const;

    // Synchronous consumer; a throw ends the current write with that error.
    void bind(Consumer consumer);
    template <typename Collection>
    void bind(std::function<void(Collection, double)> consumer) {
        bind(Consumer([c = std::move(consumer)](std::vector<float> chunk, double time) {
            c(Collection(chunk.begin(), chunk.end()), time);
        }));
    }
    // Asynchronous consumer: each chunk runs on a task of its own; delivery does not wait.
    void bind(TaskPriority priority, Consumer consumer);
    template <typename Collection>
    void bind(TaskPriority priority, std::function<void(Collection, double)> consumer) {
        bind(priority, Consumer([c = std::move(consumer)](std::vector<float> chunk, double time) {
                 c(Collection(chunk.begin(), chunk.end()), time);
             }));
    }
    void unbind();

    // Appends a block whose last sample ends at `time` (when given), then hands every ready
    // chunk to the consumer. Throws the converter's errors (before anything is appended) or
    // the consumer's error.
    void write(std::span<const float> block, std::optional<double> time = std::nullopt);
    template <std::ranges::input_range Range>
    requires(!std::is_convertible_v<const Range&, std::span<const float>> &&
             std::is_convertible_v<std::ranges::range_value_t<Range>,
                                   float>) void write(const Range& block,
                                                      std::optional<double> time = std::nullopt) {
        std::vector<float> copy;
        for (const auto& value : block) copy.push_back(static_cast<float>(value));
        write(std::span<const float>(copy), time);
    }
    void write(const platform::audiofile::PcmBuffer& buffer,
               std::optional<double> time = std::nullopt);
    void write(const platform::audiofile::SampleBuffer& sampleBuffer,
               std::optional<double> time = std::nullopt);

    // Takes the next chunk when one is ready.
    std::optional<std::pair<std::vector<float>, double>> readChunk();
    // Takes the next chunk as a Collection and returns what `body` makes of it; nothing when
    // no chunk is ready. A throw from `body` is passed on (the chunk is gone).
    template <typename Collection, typename F>
    auto readChunk(F&& body) -> std::optional<std::invoke_result_t<F, Collection, double>> {
        auto chunk = readChunk();
        if (!chunk) return std::nullopt;
        return std::forward<F>(body)(Collection(chunk->first.begin(), chunk->first.end()),
                                     chunk->second);
    }

  private:
    struct Binding {
        Consumer consumer;
        bool asynchronous = false;
    };

    void append(std::span<const float> block, std::optional<double> time);
    void store(const float* values, std::int64_t count, std::int64_t capacity, std::int64_t keep);
    void frontDiscard(std::int64_t count);
    std::optional<std::pair<std::vector<float>, double>> takeChunk();
    std::shared_ptr<const Binding> currentBinding() const;

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    std::int64_t chunkSize_ = 0;
    std::int64_t skipSize_ = 0;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    mutable std::shared_mutex queue_;
    std::int64_t writeIndex_ = 0;
    std::shared_ptr<const Binding> binding_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0.0;
    std::vector<float> buffer_;
    std::optional<AudioConverter> converter_;
};

}  // namespace sonaveil
