#pragma once
// The offline diarizer's embedding models: a filter-bank model (window samples in, features out)
// and a speaker-embedding model (features and a per-frame weight mask in, one embedding out),
// with the PLDA transform. Built once per run; it reads the models' descriptions for its input
// shapes and then offers the model calls of the embedding stage, and the stage itself.
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "ml/ModelDescription.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizerConfig.hpp"
#include "sonaveil/diarization/offline/PLDATransform.hpp"
#include "sonaveil/diarization/offline/SegmentationOutput.hpp"
#include "sonaveil/diarization/offline/TimedEmbedding.hpp"
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioSampleSource.hpp"
#include "sonaveil/foundation/Channel.hpp"

namespace sonaveil {

class OfflineEmbeddingRun;

// Linear resampling of a frame-weight mask with half-frame centres; the edge values repeat.
class FrameWeightResampler {
  public:
    // Throws std::invalid_argument for a count below 1.
    FrameWeightResampler(std::int64_t sourceCount, std::int64_t targetCount);

    // targetCount values; an empty source gives none. Throws std::invalid_argument for a source
    // of another length than sourceCount.
    std::vector<float> apply(std::span<const float> source) const;

    std::int64_t targetCount() const noexcept { return static_cast<std::int64_t>(lower_.size()); }
    std::int64_t maxIndex() const noexcept { return maxIndex_; }

  private:
    std::int64_t sourceCount_;
    std::vector<std::int64_t> lower_;
    std::vector<std::int64_t> upper_;
    std::vector<float> lowerWeights_;
    std::vector<float> upperWeights_;
    std::int64_t maxIndex_ = 0;
};

class OfflineEmbeddingExtractor {
  public:
    static constexpr const char* fbankInputName = "audio";
    static constexpr const char* fbankOutputName = "fbank_features";
    static constexpr const char* fbankFeatureName = "fbank_features";
    static constexpr const char* weightInputName = "weights";
    static constexpr const char* embeddingOutputName = "embedding";
    static constexpr std::int64_t defaultWeightFrameCount = 589;
    // Shapes read from a model are refused above this many elements.
    static constexpr std::int64_t maxInputElements = std::int64_t{1} << 26;

    // Throws OfflineDiarizationError::processingFailed when a model lacks one of the features
    // above (the message names it) or declares an input shape that cannot be allocated.
    OfflineEmbeddingExtractor(std::shared_ptr<const platform::ml::Model> fbankModel,
                              std::shared_ptr<const platform::ml::Model> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    const PLDATransform& pldaTransform() const noexcept { return pldaTransform_; }
    const OfflineDiarizerConfig& config() const noexcept { return config_; }
    const platform::ml::Shape& fbankInputShape() const noexcept { return fbankInputShape_; }
    const platform::ml::Shape& weightInputShape() const noexcept { return weightInputShape_; }
    std::int64_t audioSampleCount() const noexcept { return audioSampleCount_; }
    std::int64_t weightFrameCount() const noexcept { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const noexcept { return modelBatchLimit_; }

    void warmUp() const;
    // One feature array per input, in order, from one batch prediction.
    std::vector<platform::ml::MultiArray> runFbankBatch(
        const std::vector<platform::ml::MultiArray>& inputs) const;
    platform::ml::MultiArray runFbank(const platform::ml::MultiArray& input) const;
    // A new zeroed input holding the first min(elements, audioSampleCount, count) samples.
    platform::ml::MultiArray makeAudioInput(std::span<const float> samples,
                                            std::int64_t count) const;
    // A new zeroed input holding the first min(elements, weightFrameCount, size) weights.
    platform::ml::MultiArray makeWeightsInput(std::span<const float> weights) const;
    std::vector<float> computeEmbedding(const platform::ml::MultiArray& fbankFeatures,
                                        const platform::ml::MultiArray& weights) const;

    // The embedding stage: reads chunks from the channel until it ends and returns one timed
    // embedding per accepted (chunk, local speaker), in chunk order. Throws the channel's error,
    // CancellationError when `stop` is requested as a chunk is awaited or delivered, and the
    // errors of the models, the pool and the PLDA transform.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  Channel<SegmentationChunk>& chunks,
                                                  const std::stop_token& stop = {}) const;
    // The stage over a finished segmentation of the given samples; chunks without weight frames
    // are skipped.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                  const SegmentationOutput& segmentation,
                                                  const std::stop_token& stop = {}) const;

    // Readers of a multi-array constraint: its default shape, enumerated shapes and size ranges.
    static std::int64_t lastDimension(const platform::ml::MultiArrayConstraint& constraint,
                                      std::int64_t fallback);
    static std::size_t shapeRank(const platform::ml::MultiArrayConstraint& constraint);
    static platform::ml::Shape resolveShape(const platform::ml::MultiArrayConstraint& constraint,
                                            const platform::ml::Shape& desired);

  private:
    friend class OfflineEmbeddingRun;

    std::shared_ptr<const platform::ml::Model> fbankModel_;
    std::shared_ptr<const platform::ml::Model> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    // The stage's pooled buffers; one extractor serves one run at a time.
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    platform::ml::Shape fbankInputShape_;
    platform::ml::Shape weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = defaultWeightFrameCount;
    std::int64_t modelBatchLimit_ = 1;
};

}  // namespace sonaveil
