#pragma once
// Computes 256-value speaker embeddings of one window of 16 kHz samples, one per frame mask,
// with the speaker-embedding model. The embeddings are not normalised.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class EmbeddingExtractor {
  public:
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<platform::ml::Model> embeddingModel);

    // One embedding per mask, in mask order. A mask whose sum is below minActivityThreshold, or
    // a model without an "embedding" output, gives 256 zeros. Masks shorter than the first are
    // DiarizerError::processingFailed; an "embedding" output of fewer than 256 values is
    // DiarizerError::embeddingExtractionFailed.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

    const std::shared_ptr<platform::ml::Model>& wespeakerModel() const noexcept { return model_; }

  private:
    std::shared_ptr<platform::ml::Model> model_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonaveil
