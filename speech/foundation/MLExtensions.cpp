/*
 * Small helpers over the ML platform types: filling an array with one value, and running a
 * prediction through the model.
 */
#include "sonaveil/foundation/MLExtensions.hpp"

#include <algorithm>

namespace sonaveil {

using platform::ml::MultiArrayDataType;

// Arrays of any type other than float32 or int32 are left untouched; contiguous float32 data is
// filled directly, and everything else element by element.
void fill(const platform::ml::MultiArray& array, double value) {
    if (array.dataType() != MultiArrayDataType::float32 &&
        array.dataType() != MultiArrayDataType::int32) {
        return;
    }
    if (array.isContiguous() && array.dataType() == MultiArrayDataType::float32) {
        float* data = array.dataAs<float>();
        std::fill(data, data + array.count(), static_cast<float>(value));
        return;
    }
    // setValue converts to the element type and follows the strides.
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
}

std::shared_ptr<platform::ml::FeatureProvider> predictAsync(
    const platform::ml::Model& model, const platform::ml::FeatureProvider& input,
    const platform::ml::PredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonaveil
