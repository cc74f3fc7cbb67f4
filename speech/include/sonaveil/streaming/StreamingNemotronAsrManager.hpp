#pragma once
// Streaming recogniser for the Nemotron 0.6B English streaming transducer: whole chunks through
// a preprocessor, a cache-aware encoder with a carried mel cache, and a greedy RNN-T loop over
// the decoder and joint models.
//
// Processing calls run one at a time under the processing lock; appendAudio takes only the
// buffer's lock. A chunk that fails changes nothing (caches, mel cache, decoder state, tokens).
// A load builds models, tokenizer, configuration and state aside and installs them together.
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
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/streaming/NemotronChunkSize.hpp"
#include "sonaveil/streaming/NemotronStreamingConfig.hpp"
#include "sonaveil/streaming/StreamingAsrManager.hpp"
#include "sonaveil/streaming/Tokenizer.hpp"

namespace sonaveil {

class StreamingNemotronAsrManager : public StreamingAsrManager {
  public:
    struct Models {
        std::shared_ptr<platform::ml::Model> preprocessor;
        std::shared_ptr<platform::ml::Model> encoder;
        std::shared_ptr<platform::ml::Model> decoder;
        std::shared_ptr<platform::ml::Model> joint;
    };

    StreamingNemotronAsrManager(platform::ml::ModelConfiguration configuration,
                                std::optional<NemotronChunkSize> chunkSize = std::nullopt);

    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::audiofile::PcmBuffer& buffer) override;
    void processBufferedAudio() override;
    // Whole chunks first, then the rest as one zero-padded chunk; keeps caches and state.
    std::string finish() override;
    void reset() override;
    void cleanup() override;
    void setPartialCallback(TextCallback callback) override;
    std::string getPartialTranscript() const override;

    void loadModels(const std::optional<std::filesystem::path>& modelsRoot,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progressHandler = {});
    void loadModels(const std::filesystem::path& folder);
    // Models already in memory; on failure the recogniser stays as it was.
    void loadModels(Models models, Tokenizer tokenizer,
                    std::optional<NemotronStreamingConfig> config = std::nullopt);
    std::string processAudio(const platform::audiofile::PcmBuffer& buffer);
    void appendSamples(std::span<const float> samples);
    void resetStates();

    NemotronStreamingConfig config() const;
    void setConfig(NemotronStreamingConfig config);
    platform::ml::ModelConfiguration mlConfiguration() const;
    void setMlConfiguration(platform::ml::ModelConfiguration configuration);
    std::optional<NemotronChunkSize> requestedChunkSize() const noexcept { return requested_; }
    std::int64_t processedChunks() const;
    std::size_t bufferedSampleCount() const;
    std::vector<int> accumulatedTokenIds() const;
    std::int32_t lastToken() const;
    bool isLoaded() const;

    // The folder of a chunk size under a models root ("nemotron-streaming/1120ms" by default).
    static std::filesystem::path modelFolder(const std::filesystem::path& modelsRoot,
                                             std::optional<NemotronChunkSize> chunkSize);
    // A folder counts as downloaded only when all four models and "tokenizer.json" are there.
    static bool isDownloaded(const std::filesystem::path& folder);

  private:
    struct States {
        platform::ml::MultiArray cacheChannel;
        platform::ml::MultiArray cacheTime;
        platform::ml::MultiArray cacheLen;
        std::optional<platform::ml::MultiArray> melCache;
        platform::ml::MultiArray hState;
        platform::ml::MultiArray cState;
        std::int32_t lastToken;
    };
    static States makeStates(const NemotronStreamingConfig& config);
    void install(Models models, Tokenizer tokenizer, NemotronStreamingConfig config);
    void requireModels() const;
    void runChunkLoop();
    void processChunkLocked(std::span<const float> chunk);
    void resetLocked();

    AppLogger logger_{"NemotronStreaming"};
    AudioConverter audioConverter_;
    const std::optional<NemotronChunkSize> requested_;

    std::mutex processMutex_;
    mutable std::mutex bufferMutex_;
    std::vector<float> audioBuffer_;

    mutable std::mutex stateMutex_;
    Models models_;
    std::optional<Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::optional<States> states_;
    std::vector<int> accumulatedTokenIds_;
    std::int32_t lastToken_ = 1024;
    TextCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace sonaveil
