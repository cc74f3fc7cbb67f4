#pragma once
// The front of the Parakeet offline transcriber: owns a loaded model set and turns 16 kHz mono
// samples, an audio buffer or an audio file into an ASRResult. Safe to use from several threads:
// its fields are guarded by one lock that is never held across a model prediction, so
// transcriptions on one manager may overlap.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ml/FeatureProvider.hpp"
#include "ml/Model.hpp"
#include "ml/PredictionOptions.hpp"
#include "sonaveil/asr/ASRConfig.hpp"
#include "sonaveil/asr/ASRResult.hpp"
#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/asr/TdtDecoderState.hpp"
#include "sonaveil/asr/TdtHypothesis.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/foundation/AudioSampleSource.hpp"
#include "sonaveil/foundation/Language.hpp"
#include "sonaveil/foundation/ProgressEmitter.hpp"

namespace sonaveil {

class AsrManager {
  public:
    using Clock = std::chrono::steady_clock;
    using Vocabulary = AsrModels::Vocabulary;

    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(),
                        std::optional<AsrModels> models = std::nullopt);
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    // Stores a loaded model set (any version; nothing is checked here).
    void initialize(AsrModels models);
    // Drops the model set and the models; the vocabulary stays.
    void cleanup();
    void clearSharedArrayCache();

    bool isAvailable() const;
    // The layer count a TdtDecoderState needs for the loaded decoder (2 without a model set).
    int decoderLayerCount() const;
    const ASRConfig& config() const noexcept { return config_; }
    std::optional<AsrModels> asrModels() const;

    // The progress stream of long transcriptions, opening a session when none is open.
    std::shared_ptr<ProgressStream> transcriptionProgressStream();

    // Samples at config().sampleRate(). Up to one window (240000 samples) is decoded in one pass
    // with the caller's state, which is updated in place.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const std::stop_token& stop = {});
    ASRResult transcribe(const AudioConverter::PcmBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const std::stop_token& stop = {});
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const std::stop_token& stop = {});

    // One window through the preprocessor, encoder and TDT decoder. Returns the hypothesis and
    // the encoder's sequence length.
    std::pair<TdtHypothesis, int> runChunkInference(
        std::span<const float> samples, std::optional<int> validLength,
        std::optional<int> frameLimit, TdtDecoderState& decoderState, int leadingFrames,
        bool isFinalChunk, int frameOffset, std::optional<Language> language,
        std::optional<int> recordFromFrame, std::optional<int> startFrame,
        const std::stop_token& stop = {});

    // "audio_signal" [1, n] from the shared array cache and "audio_length" [1].
    std::shared_ptr<platform::ml::FeatureProvider> preparePreprocessorInput(
        std::span<const float> samples, std::optional<int> validLength) const;
    static std::shared_ptr<platform::ml::FeatureProvider> prepareEncoderInput(
        const platform::ml::Model& encoder,
        const std::shared_ptr<platform::ml::FeatureProvider>& preprocessorOutput,
        const platform::ml::FeatureProvider& fallback);
    // Pads to whole encoder frames unless that would exceed one window.
    static std::pair<std::vector<float>, int> padToEncoderFrames(std::vector<float> samples,
                                                                 bool enabled);

    std::string convertTokensToText(std::span<const int> tokenIds) const;
    float calculateConfidence(int tokenCount, bool isEmpty,
                              std::span<const float> tokenConfidences) const;
    std::vector<TokenTiming> createTokenTimings(std::span<const int> tokenIds,
                                                std::span<const int> timestamps,
                                                std::span<const float> confidences,
                                                std::span<const int> durations) const;
    // The result of a transcription from its token lists: text, timings and confidence.
    ASRResult resultFromTokens(std::span<const int> tokenIds, std::span<const int> timestamps,
                               std::span<const float> confidences, std::span<const int> durations,
                               double duration, double processingTime) const;
    std::pair<std::vector<int>, int> removeDuplicateTokenSequence(std::span<const int> previous,
                                                                  std::vector<int> current,
                                                                  int maxOverlap) const;

  private:
    // The models as one transcription sees them, taken under the lock.
    struct Loaded {
        std::shared_ptr<platform::ml::Model> preprocessor;
        std::shared_ptr<platform::ml::Model> encoder;
        std::shared_ptr<platform::ml::Model> decoder;
        std::shared_ptr<platform::ml::Model> joint;
        std::optional<AsrModels> models;
        std::shared_ptr<const Vocabulary> vocabulary;
    };
    using ProgressHandler = std::function<void(double)>;

    Loaded snapshot() const;
    std::shared_ptr<const Vocabulary> vocabularySnapshot() const;
    static bool isAvailable(const Loaded& loaded);
    void store(AsrModels models);

    ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, const ProgressHandler& progress,
                                  const std::stop_token& stop);
    ASRResult transcribeOneWindow(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, Clock::time_point start,
                                  const std::stop_token& stop);
    ASRResult transcribeDiskBacked(const std::filesystem::path& url,
                                   std::optional<Language> language, const std::stop_token& stop);
    ASRResult transcribeChunked(std::shared_ptr<const AudioSampleSource> source,
                                std::int64_t totalSamples, Clock::time_point start,
                                const ProgressHandler& progress, std::optional<Language> language,
                                const std::stop_token& stop);

    // A long transcription reports progress only when it owns the session, so two that overlap
    // never feed or close each other's stream.
    bool claimProgressSession();
    void releaseProgressSession(std::exception_ptr error);
    ProgressHandler progressHandler();

    AppLogger logger_;
    const ASRConfig config_;
    const AudioConverter audioConverter_;
    // Empty output backings, shared read-only by the preprocessor and encoder predictions.
    const platform::ml::PredictionOptions predictionOptions_;
    ProgressEmitter progressEmitter_;

    mutable std::mutex mutex_;
    Loaded loaded_;
    bool progressClaimed_ = false;
};

}  // namespace sonaveil
