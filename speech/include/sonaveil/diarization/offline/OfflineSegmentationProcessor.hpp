#pragma once
// The first offline stage: cuts a recording into overlapping windows, runs the powerset
// segmentation model on batches of up to 32 of them and decodes each frame into log-probabilities
// and the hard activity of three local speakers.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerConfig.hpp"
#include "sonaveil/diarization/offline/SegmentationOutput.hpp"
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioSampleSource.hpp"
#include "sonaveil/foundation/Signposter.hpp"

namespace sonaveil {

class OfflineSegmentationProcessor {
  public:
    static constexpr std::int64_t speakersPerChunk = 3;
    static constexpr std::int64_t maxBatchWindows = 32;
    // Powerset class → the local speakers active in it.
    static const std::vector<std::vector<int>>& powerset();

    // Called with every chunk right after its decoding; returning true asks for no more.
    using ChunkHandler = std::function<bool(const SegmentationChunk&)>;

    OfflineSegmentationProcessor();

    // Throws OfflineDiarizationError (noSpeechDetected for an empty source, processingFailed for
    // an unusable output), CancellationError when `stop` is requested before a batch, before a
    // prediction or after a decoding, and the errors of the source, the pool and the model.
    SegmentationOutput segment(const AudioSampleSource& audioSource,
                               const platform::ml::Model& model,
                               const OfflineDiarizerConfig::Segmentation& config,
                               const ChunkHandler& chunkHandler = {},
                               const std::stop_token& stop = {}) const;

  private:
    void warmUp(const platform::ml::Model& model, std::int64_t chunkSize) const;

    AppLogger logger_;
    Signposter signposter_;
    // Input buffers by batch size; one processor serves one run at a time.
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonaveil
