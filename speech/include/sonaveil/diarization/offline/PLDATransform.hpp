#pragma once
// Maps 256-value speaker embeddings into the 128-value PLDA space in which VBx clusters, with
// the PldaRho model, in batches of at most 32. Holds the across-speaker variances psi for VBx.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "ml/Model.hpp"
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class PLDATransform {
  public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<const platform::ml::Model> pldaRhoModel, std::vector<double> psi);

    const std::shared_ptr<const platform::ml::Model>& pldaRhoModel() const noexcept {
        return model_;
    }
    const std::vector<double>& psi() const noexcept { return psi_; }

    // One 128-value row per embedding, in input order. Throws OfflineDiarizationError for an
    // embedding of another length (before any model call) or an unusable output, the model's
    // error, DiarizerError::memoryAllocationFailed, or CancellationError when `stop` is
    // requested before a batch.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               const std::stop_token& stop = {}) const;
    // The single-embedding form; empty when the model gave no row.
    std::vector<double> transformEmbedding(const std::vector<float>& embedding,
                                           const std::stop_token& stop = {}) const;

    // Cosine similarity of two PLDA vectors; 0 unless both hold rhoDimension values and
    // neither is zero.
    static double similarity(const std::vector<double>& a, const std::vector<double>& b);

  private:
    void warmUp() const;
    std::vector<std::vector<double>> processBatch(const std::vector<std::vector<float>>& embeddings,
                                                  std::size_t begin, std::size_t end) const;

    std::shared_ptr<const platform::ml::Model> model_;
    std::vector<double> psi_;
    // The pool is shared by copies of the transform; it guards itself.
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace sonaveil
