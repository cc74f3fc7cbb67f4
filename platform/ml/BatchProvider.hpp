/*
 * Batch prediction reads its inputs through count() and features(index). Each input is a shared,
 * read-only FeatureProvider, so one input can appear in several batches.
 */
#pragma once
// A list of inputs for batch prediction; ArrayBatchProvider holds them in a vector.
#include <cstddef>
#include <memory>
#include <vector>

#include "ml/FeatureProvider.hpp"

namespace platform::ml {

class BatchProvider {
  public:
    virtual ~BatchProvider() = default;
    virtual std::size_t count() const = 0;
    virtual std::shared_ptr<const FeatureProvider> features(std::size_t index) const = 0;
};

class ArrayBatchProvider : public BatchProvider {
  public:
    explicit ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
        : providers_(std::move(providers)) {}
    std::size_t count() const override { return providers_.size(); }
    std::shared_ptr<const FeatureProvider> features(std::size_t index) const override {
        // at() throws std::out_of_range for an index at or past count().
        return providers_.at(index);
    }

  private:
    std::vector<std::shared_ptr<const FeatureProvider>> providers_;
};

}  // namespace platform::ml
