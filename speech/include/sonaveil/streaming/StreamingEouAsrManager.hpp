#pragma once
// Streaming recogniser for the Parakeet EOU 120M models: overlapping windows through a
// cache-aware encoder and the RNN-T decoder, running transcript, token times and a debounced
// end of utterance.
//
// Processing calls run one at a time under the processing lock; appendAudio takes only the
// buffer's lock. A window that fails changes nothing (caches, decoder state, tokens), so calling
// the loop again decodes it once. Callbacks run outside the state lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "ml/ModelConfiguration.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/streaming/RnntDecoder.hpp"
#include "sonaveil/streaming/StreamingAsrManager.hpp"
#include "sonaveil/streaming/StreamingChunkSize.hpp"
#include "sonaveil/streaming/Tokenizer.hpp"

namespace sonaveil {

class StreamingEouAsrManager : public StreamingAsrManager,
                               public StreamingAsrTokenTimestampProvider,
                               public StreamingAsrRawTokenProvider,
                               public StreamingAsrEouProvider {
  public:
    // The three models of a loaded set, for callers that build them in memory.
    struct Models {
        std::shared_ptr<platform::ml::Model> streamingEncoder;
        std::shared_ptr<platform::ml::Model> decoder;
        std::shared_ptr<platform::ml::Model> joint;
    };

    StreamingEouAsrManager(platform::ml::ModelConfiguration configuration,
                           StreamingChunkSize chunkSize, int eouDebounceMs = 1280,
                           bool debugFeatures = false);

    // StreamingAsrManager
    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::audiofile::PcmBuffer& buffer) override;
    void processBufferedAudio() override;
    // Whole windows first, then the rest as one zero-padded window; keeps caches and state.
    std::string finish() override;
    void reset() override;
    void cleanup() override;
    void setPartialCallback(TextCallback callback) override;
    std::string getPartialTranscript() const override;

    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;

    void setEouCallback(TextCallback callback);
    // Loads a model folder; on failure the recogniser stays as it was.
    void loadModels(const std::filesystem::path& folder);
    // Models already in memory with a vocabulary; on failure the recogniser stays as it was.
    void loadModels(Models models, Tokenizer tokenizer);
    void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progressHandler = {});
    void resetCaches();
    // Appends one buffer and runs the window loop; always returns the empty text.
    std::string processAudio(const platform::audiofile::PcmBuffer& buffer);
    // Samples already at 16 kHz mono.
    void appendSamples(std::span<const float> samples);
    // Throws std::invalid_argument for a negative, non-finite or absurd (over 24 h) duration.
    void appendSilence(double seconds);
    void processChunk(std::span<const float> window);
    void dumpDebugFeatures(const std::filesystem::path& file) const;

    // Log-mel features of one window: band-major values, valid frames F and time length T.
    struct Mel {
        std::vector<float> values;
        int validFrames = 0;
        int timeFrames = 1;
    };
    Mel computeMel(std::span<const float> window);

    StreamingChunkSize chunkSize() const noexcept { return chunkSize_; }
    bool debugFeatures() const noexcept { return debugFeatures_; }
    bool eouDetected() const;
    int eouDebounceMs() const;
    void setEouDebounceMs(int ms);
    platform::ml::ModelConfiguration configuration() const;
    void setConfiguration(platform::ml::ModelConfiguration configuration);
    std::size_t bufferedSampleCount() const;
    int processedChunks() const;
    bool isLoaded() const;

    // "parakeet-eou-streaming" in the models root.
    static std::filesystem::path defaultModelsDirectory();

  private:
    struct Caches {
        platform::ml::MultiArray preCache;
        platform::ml::MultiArray channel;
        platform::ml::MultiArray time;
        platform::ml::MultiArray length;
    };
    Caches makeCaches() const;
    void runWindowLoop();
    void processChunkLocked(std::span<const float> window);
    void install(Models models, Tokenizer tokenizer);
    void resetLocked();

    AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const StreamingChunkConstants& constants_;
    const bool debugFeatures_;
    AudioConverter audioConverter_;
    AudioMelSpectrogram melProcessor_;  // used under processMutex_ only

    // Held by every processing call; they run one at a time.
    std::mutex processMutex_;
    mutable std::mutex bufferMutex_;
    std::vector<float> audioBuffer_;

    mutable std::mutex stateMutex_;
    Models models_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::optional<Tokenizer> tokenizer_;
    std::optional<Caches> caches_;
    int processedChunks_ = 0;
    std::vector<int> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    TextCallback eouCallback_;
    TextCallback partialCallback_;
    int eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    platform::ml::ModelConfiguration configuration_;
    std::vector<float> debugFeatureBuffer_;
};

}  // namespace sonaveil
