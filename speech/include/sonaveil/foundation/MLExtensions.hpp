#pragma once
// Small helpers on the model runtime's types.
#include <memory>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil {

// Sets every element of a float32 array to value, or of an int32 array to its integer value;
// other types are left alone. Padded rows keep their padding.
void fill(const platform::ml::MultiArray& array, double value);

// The model's prediction, on the calling thread (callers that must not block run it on a
// worker). Results and errors are the model's.
std::shared_ptr<platform::ml::FeatureProvider> predictAsync(
    const platform::ml::Model& model, const platform::ml::FeatureProvider& input,
    const platform::ml::PredictionOptions& options = {});

}  // namespace sonaveil
