#pragma once
// Voice-activity detection: one speech probability per 256 ms chunk (4096 samples at 16 kHz)
// from the Silero voice-activity model, speech segments of a whole recording, and speech-start
// and speech-end events for live audio. The recurrent state lives with the caller; the manager
// keeps only its model and its pooled input buffers. Operations may be called from several
// threads; chunk steps run one at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"
#include "sonaveil/streaming/vad/VadConfig.hpp"
#include "sonaveil/streaming/vad/VadError.hpp"
#include "sonaveil/streaming/vad/VadResult.hpp"
#include "sonaveil/streaming/vad/VadSegment.hpp"
#include "sonaveil/streaming/vad/VadSegmentationConfig.hpp"
#include "sonaveil/streaming/vad/VadStream.hpp"

namespace sonaveil {

class VadManager {
  public:
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;
    static constexpr int contextSize = VadState::contextSize;
    static constexpr int modelInputLength = contextSize + chunkSize;
    static constexpr int stateSize = VadState::stateSize;

    // Loads the model from the default base folder, fetching it when missing.
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(),
                        const DownloadUtils::ProgressHandler& progressHandler = {},
                        std::stop_token stop = {});
    // Loads the model from baseDirectory/Models, fetching it when missing.
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const DownloadUtils::ProgressHandler& progressHandler = {},
               std::stop_token stop = {});
    // Around a ready model; cannot fail.
    VadManager(VadConfig config, std::shared_ptr<platform::ml::Model> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    const VadConfig& config() const noexcept { return config_; }
    bool isAvailable() const;

    // The user's data folder followed by "Sonaveil". Throws std::runtime_error when the data
    // folder cannot be determined.
    static std::filesystem::path defaultBaseDirectory();

    // Fetches the model into base/Models when missing and loads it; a damaged cache is deleted
    // and fetched once more. A failed load keeps the model loaded before.
    void loadModel(const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
                   const DownloadUtils::ProgressHandler& progressHandler = {},
                   std::stop_token stop = {});

    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const AudioConverter::PcmBuffer& buffer);
    std::vector<VadResult> process(std::span<const float> samples);
    // One result per 4096-sample chunk, the state threaded from chunk to chunk.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);

    // One model step on a chunk shaped to 4096 samples (cut, or extended with its last value).
    VadResult processChunk(std::span<const float> chunk,
                           const std::optional<VadState>& inputState = std::nullopt);

    struct Inference {
        float probability = 0.0f;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };
    // Runs the model on a shaped chunk; every failure becomes modelProcessingFailed.
    Inference infer(std::span<const float> chunk, std::span<const float> hiddenState,
                    std::span<const float> cellState, std::span<const float> context);

    // --- Segmentation ---
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config);
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results,
                                          std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    // The samples of each speech segment, cut at the segment's sample range.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config);

    // Speech sample ranges [start, end) for per-chunk probabilities.
    struct SampleRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const SampleRange&) const = default;
    };
    static std::vector<SampleRange> speechSampleRanges(std::span<const float> probabilities,
                                                       std::int64_t totalSamples,
                                                       const VadSegmentationConfig& config,
                                                       float threshold);
    // Widens each range by pad on both sides within [0, total]; ranges closer than two pads
    // meet in the middle of their gap. Empty ranges are dropped.
    static std::vector<SampleRange> padSampleRanges(std::vector<SampleRange> ranges,
                                                    std::int64_t pad, std::int64_t total);

    // --- Streaming ---
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config,
                                          bool returnSeconds = false, int timeResolution = 2);

  private:
    std::shared_ptr<platform::ml::Model> currentModel() const;
    Inference runModel(const platform::ml::Model& model, std::span<const float> chunk,
                       std::span<const float> hiddenState, std::span<const float> cellState,
                       std::span<const float> context);
    std::vector<SampleRange> rangesFor(const std::vector<VadResult>& results,
                                       std::int64_t totalSamples,
                                       const VadSegmentationConfig& config) const;
    void loadTimed(const std::optional<std::filesystem::path>& baseDirectory,
                   const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop);

    AppLogger logger_;
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    mutable std::mutex modelMutex_;
    std::shared_ptr<platform::ml::Model> vadModel_;
    // Held for a whole model step: the pooled input buffers belong to one step at a time.
    std::mutex stepMutex_;
};

}  // namespace sonaveil
