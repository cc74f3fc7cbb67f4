#pragma once
// Turns an open-ended stream of audio into successive LS-EEND model inputs: resamples to the
// model's rate, computes log-mel frames in whole-chunk batches, normalises them by a running
// mean, and cuts the windows the model takes with the decoder mask that marks warm-up frames.
// A snapshot holds everything, model state included, and can be rolled back to.
//
// Every public operation holds the provider's mutex for its whole run. The diarizer reads the
// mel queue and appends to the audio queue directly while holding lock().
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sonaveil/diarization/lseend/LSEENDInput.hpp"
#include "sonaveil/diarization/lseend/LSEENDMetadata.hpp"
#include "sonaveil/diarization/lseend/StreamingChunkQueue.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"

namespace sonaveil {

class LSEENDFeatureProvider {
  public:
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    static constexpr float log10Scale = 0.4342945f;

    // With a snapshot the provider resumes from it (its state tensors become the live state).
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Whole model windows among the mel frames computed so far.
    std::int64_t readyChunks() const;
    // Without a source rate the samples are taken as they are; with one they are resampled
    // when it differs from the model's rate. eagerPreprocessing computes mel frames at once.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sourceSampleRate,
                      bool eagerPreprocessing);
    // Reads and converts the file (before taking the lock), adds and processes it; returns
    // the number of samples added.
    std::int64_t enqueueAudioFile(const std::filesystem::path& file);
    // Ends a stream: appends flushSampleCount() zeros, then zeros up to a whole chunk.
    void drainRightContextWithSilence(bool flush);
    // The one input object, refilled with the next window; null when no whole window is ready.
    // The input is the caller's until the next call of this provider.
    std::shared_ptr<LSEENDInput> emitNextChunk();
    Snapshot takeSnapshot() const;
    // The same into an earlier snapshot of this provider, reusing its memory.
    void takeSnapshot(Snapshot& into) const;
    // Queues, mean and mask position come from the snapshot; the model state too unless
    // keepingState (then the snapshot's tensors become the live state).
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();
    void processPendingAudio();

    std::int64_t flushSampleCount() const noexcept { return flushSampleCount_; }
    const LSEENDMetadata& metadata() const noexcept { return metadata_; }

    // For a caller holding lock().
    std::mutex& lock() const noexcept { return lock_; }
    StreamingChunkQueue& melQueueLocked() noexcept { return melQueue_; }
    StreamingChunkQueue& audioQueueLocked() noexcept { return audioQueue_; }
    void processPendingAudioLocked();

  private:
    LSEENDMetadata metadata_;
    std::int64_t fftSize_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    std::shared_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
    std::vector<float> decoderMask_;  // convDelay zeros, then chunkSize ones
    std::int64_t flushSampleCount_;
    std::int64_t chunkFrames_;
    std::int64_t nMels_;
};

}  // namespace sonaveil
