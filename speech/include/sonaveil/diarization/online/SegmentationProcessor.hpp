#pragma once
// Runs the speaker-segmentation model on one window of 16 kHz samples and decodes its powerset
// output (7 classes per frame) into 0/1 activity of three local speakers.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ml/FeatureProvider.hpp"
#include "ml/Model.hpp"
#include "sonaveil/diarization/online/SegmentationFrames.hpp"
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class SegmentationProcessor {
  public:
    static constexpr std::int64_t classCount = 7;
    static constexpr std::int64_t localSpeakerCount = 3;

    struct Result {
        // [batch][frame][local speaker]; exactly one batch.
        SegmentationFrames segments;
        std::shared_ptr<platform::ml::FeatureProvider> featureProvider;
    };

    SegmentationProcessor();

    // The model sees [1, 1, chunkSize]: audioChunk cut or padded with zeros. An output
    // "segments" that is missing, has fewer than three dimensions or a class count other than 7
    // is DiarizerError::processingFailed.
    Result getSegments(std::span<const float> audioChunk,
                       const platform::ml::Model& segmentationModel, std::int64_t chunkSize) const;

    AppLogger logger;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
};

}  // namespace sonaveil
