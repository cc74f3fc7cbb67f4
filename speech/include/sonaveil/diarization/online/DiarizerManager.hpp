#pragma once
// The online two-model diarizer: cuts a recording into chunks, segments each into three local
// speakers, embeds each local speaker, matches the embeddings against the speaker database
// (kept across calls) and returns the speech as speaker-labelled segments. One caller at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonaveil/diarization/online/AudioValidation.hpp"
#include "sonaveil/diarization/online/DiarizationResult.hpp"
#include "sonaveil/diarization/online/DiarizerConfig.hpp"
#include "sonaveil/diarization/online/DiarizerModels.hpp"
#include "sonaveil/diarization/online/EmbeddingExtractor.hpp"
#include "sonaveil/diarization/online/SegmentationProcessor.hpp"
#include "sonaveil/diarization/online/SpeakerManager.hpp"
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class DiarizerManager {
  public:
    static constexpr std::int64_t segmentationInputSamples = 160000;
    static constexpr double frameStepSeconds = 0.016875;
    static constexpr std::int64_t supportedSampleRate = 16000;

    struct ChunkOutcome {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double assignmentSeconds = 0;
    };

    explicit DiarizerManager(const DiarizerConfig& config = DiarizerConfig::defaultConfig());

    bool isAvailable() const noexcept { return models_.has_value(); }
    std::shared_ptr<platform::ml::Model> segmentationModel() const;

    void initialize(const DiarizerModels& models);
    // Drops the models; the extractor and the speaker database stay.
    void cleanup();

    // Samples are mono at 16 kHz; every time in the result is shifted by atTime seconds.
    DiarizationResult performCompleteDiarization(std::span<const float> samples,
                                                 std::int64_t sampleRate = supportedSampleRate,
                                                 double atTime = 0.0);

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);
    // One embedding (not normalised) for a whole clip, for enrolling a known speaker.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples) const;

    bool validateEmbedding(const std::vector<float>& embedding) const {
        return AudioValidation::validateEmbedding(embedding);
    }
    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return AudioValidation::validateAudio(samples);
    }

    // One chunk: segmentation, embeddings, speaker assignment and segments.
    ChunkOutcome processChunk(std::span<const float> chunk,
                              const platform::ml::Model& segmentationModel, std::int64_t chunkSize,
                              std::vector<float>& buffer, double chunkStartSeconds);
    std::vector<TimedSpeakerSegment> createTimedSegments(
        const std::vector<std::vector<float>>& frames,
        const std::vector<std::vector<float>>& embeddings,
        const std::vector<std::string>& speakerIds, const std::vector<float>& activity,
        double chunkStartSeconds, double frameStep) const;

    const SegmentationProcessor segmentationProcessor;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor;
    SpeakerManager speakerManager;

  private:
    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    AudioValidation audioValidation_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonaveil
