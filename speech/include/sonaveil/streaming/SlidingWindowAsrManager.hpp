#pragma once
// Streaming recognition on top of the Parakeet offline transcriber: pushed audio is cut into
// overlapping windows (left context, centre, right context), each window is decoded with one
// decoder state carried from window to window, tokens repeated across the seam are dropped, and
// one update per window is published. Two running texts: a confirmed one that only grows and a
// volatile one that the next window replaces. Confirmed windows can be rescored against a custom
// vocabulary.
//
// Thread safety: every operation may be called from any thread. streamAudio only queues the
// buffer. One recognition thread converts and windows the audio; a window is processed under
// the processing lock, which reset() also takes, so a reset lands between windows. The state
// lock guards the texts and the update stream and is never held across inference.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/asr/TdtDecoderState.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/foundation/AudioSource.hpp"
#include "sonaveil/foundation/Channel.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/streaming/SlidingWindowAsrConfig.hpp"
#include "sonaveil/streaming/SlidingWindowAsrError.hpp"
#include "sonaveil/streaming/SlidingWindowBuffer.hpp"
#include "sonaveil/streaming/SlidingWindowTranscriptionUpdate.hpp"
#include "sonaveil/streaming/SlidingWindowTranscripts.hpp"
#include "sonaveil/vocabulary/ContextBiasingConstants.hpp"
#include "sonaveil/vocabulary/CtcKeywordSpotter.hpp"
#include "sonaveil/vocabulary/CtcModels.hpp"
#include "sonaveil/vocabulary/CustomVocabularyContext.hpp"
#include "sonaveil/vocabulary/VocabularyRescorer.hpp"

namespace sonaveil {

class SlidingWindowAsrManager {
  public:
    using UpdateStream = Channel<SlidingWindowTranscriptionUpdate>;
    using PcmBuffer = AudioConverter::PcmBuffer;

    // Throws SlidingWindowAsrError (invalidConfiguration) for unusable durations.
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config);
    // Cancels a running stream and waits for its thread.
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    // Fetches (when missing) and loads the Parakeet v3 set, then initialize(models:).
    void loadModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                    const DownloadUtils::ProgressHandler& progressHandler = {});
    void initialize(AsrModels models);
    // Throws ASRError (notInitialized) without models, and SlidingWindowAsrError
    // (streamAlreadyExists) while a recognition thread runs.
    void start(AudioSource source);
    // Queues a buffer in any format; never waits for recognition. Dropped after finish/cancel.
    void streamAudio(const PcmBuffer& buffer);
    // As above, without copying the buffer.
    void streamAudio(PcmBuffer&& buffer);
    // A new update stream; the one handed out before it ends and gets nothing more.
    std::shared_ptr<UpdateStream> transcriptionUpdates();
    // Ends the input, waits for the remaining audio to be decoded and returns the final text.
    // Rethrows an error the recognition thread ended with.
    std::string finish();
    // Starts the texts and the window arithmetic afresh; takes effect between windows.
    void reset();
    void cancel();
    void cleanup();

    // Custom-vocabulary rescoring of confirmed windows. Everything is built before anything is
    // stored: on failure the earlier configuration stays whole.
    void configureVocabularyBoosting(
        CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
        std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // The similarity threshold and context-biasing weight confirmed windows are rescored with;
    // nothing without vocabulary boosting.
    struct BoostingThresholds {
        float minSimilarity = 0;
        float cbw = 0;
    };
    std::optional<BoostingThresholds> boostingThresholds() const;

    // Logs what an error means for the stream and resets the decoder state where that helps.
    // The recognition thread calls it for conversion and inference failures.
    void recover(const std::exception& error);

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource audioSource() const;
    const SlidingWindowAsrConfig& config() const noexcept { return config_; }
    int processedChunks() const;

  private:
    struct Boosting {
        CustomVocabularyContext vocabulary;
        CtcKeywordSpotter spotter;
        ContextBiasingConstants::VocabSizeConfig sizeConfig;
        VocabularyRescorer rescorer;
    };
    // One decoded window before its times are moved to stream time.
    struct DecodedWindow {
        std::vector<int> tokens;
        std::vector<float> confidences;
        // Times in seconds from the window's first sample.
        std::vector<TokenTiming> timings;
    };

    void run(std::stop_token stop);
    // Converts a buffer (a copy when it is already 16 kHz mono float) and appends it.
    void append(const PcmBuffer& buffer);
    // Takes the next window the buffer holds (the rest of the audio when `draining`) and
    // processes it in place; false when there is none.
    bool processNextWindow(bool draining, const std::stop_token& stop);
    void processWindow(const SlidingWindowView& window, const std::stop_token& stop);
    DecodedWindow decode(AsrManager& asr, const SlidingWindowView& window,
                         const std::stop_token& stop);
    std::optional<VocabularyRescorer::RescoreOutput> rescore(
        const Boosting& boosting, const std::string& text,
        const std::vector<TokenTiming>& windowTimings, std::span<const float> samples) const;
    static BoostingThresholds thresholds(const Boosting& boosting);
    void recoverLocked(const std::exception& error);
    void resetDecoderStateForRecovery();
    void endUpdates();
    std::optional<TdtDecoderState> freshDecoderState(const AsrManager& asr) const;
    std::shared_ptr<AsrManager> asrManager() const;
    std::string finalText();
    void joinRecognizer();

    const AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    Channel<PcmBuffer> input_;

    // Held while one window is processed, and by reset(); guards the stream's own state below.
    mutable std::mutex processMutex_;
    SlidingWindowBuffer buffer_;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int> accumulatedTokens_;
    // A window shorter than the models' input, padded; its storage is kept for the next one.
    std::vector<float> paddedWindow_;
    // Every window's final text in order (rescored where confirmed).
    std::vector<std::string> windowTexts_;
    std::atomic<int> processedChunks_{0};

    // Guards what callers read while windows are processed.
    mutable std::mutex stateMutex_;
    std::shared_ptr<AsrManager> asrManager_;
    AudioSource audioSource_ = AudioSource::microphone;
    SlidingWindowTranscripts transcripts_;
    // Weak: a stream whose reader let go gets nothing more, and no other stream is affected.
    std::weak_ptr<UpdateStream> updates_;
    std::shared_ptr<const Boosting> boosting_;

    // Guards the recognition thread's handle, its stop source and its outcome.
    std::mutex taskMutex_;
    // Held while the thread is joined, so concurrent finishes all wait for the drain.
    std::mutex joinMutex_;
    std::jthread recognizer_;
    std::stop_source stopSource_{std::nostopstate};
    std::atomic<bool> recognizerRunning_{false};
    std::exception_ptr recognizerError_;
};

}  // namespace sonaveil
