/*
 * Reads named multi-arrays out of a model's feature provider and checks them before use. findArray
 * looks a name up; requireFloatArray and nextCache throw ASRError for the wrong element kind, rank
 * or shape. checkedElementCount multiplies a shape while guarding against overflow. The recogniser
 * calls nextCache for each carried cache and requireFloatArray before decoding.
 */
#include "streaming/StreamingModelOutputs.hpp"

#include "ml/MultiArrayDataType.hpp"
#include "sonaveil/asr/ASRError.hpp"

namespace sonaveil::streaming {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

std::optional<MultiArray> findArray(const platform::ml::FeatureProvider& output,
                                    const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

bool isFloatArray(const MultiArray& array) noexcept {
    const auto type = array.dataType();
    // All three float widths count alike, so nextCache accepts a float16 output for a float32
    // cache.
    return type == MultiArrayDataType::float32 || type == MultiArrayDataType::float16 ||
           type == MultiArrayDataType::float64;
}

void requireFloatArray(const MultiArray& array, const std::string& name, std::size_t rank) {
    if (!isFloatArray(array)) {
        throw ASRError::processingFailed("Model output '" + name + "' is not a float array");
    }
    if (array.shape().size() != rank) {
        throw ASRError::processingFailed("Model output '" + name + "' has shape " +
                                         array.shapeDescription() + ", expected rank " +
                                         std::to_string(rank));
    }
    // Every read of these outputs addresses batch 0; the other dimensions may be 0 (an encoder
    // output of no frames holds nothing to decode, which is no error).
    if (rank > 0 && array.shape()[0] < 1) {
        throw ASRError::processingFailed("Model output '" + name + "' has empty shape " +
                                         array.shapeDescription());
    }
}

std::optional<MultiArray> nextCache(const platform::ml::FeatureProvider& output,
                                    const std::string& name, const MultiArray& current) {
    auto array = findArray(output, name);
    if (!array) return std::nullopt;
    // Shapes are compared whole: a {1, 128, 16} output for a {1, 128, 17} cache throws.
    if (array->shape() != current.shape() || isFloatArray(*array) != isFloatArray(current)) {
        throw ASRError::processingFailed("Model output '" + name + "' does not match its cache");
    }
    return array;
}

MultiArray zeroFloatArray(const platform::ml::Shape& shape) {
    return MultiArray(shape, MultiArrayDataType::float32);
}

std::int64_t checkedElementCount(const platform::ml::Shape& shape, std::int64_t limit,
                                 const std::string& what) {
    // An empty shape yields 1.
    std::int64_t count = 1;
    for (const std::int64_t d : shape) {
        // The division tests for overflow before multiplying: with limit 100, shape {10, 11} fails
        // at 11, since count 10 exceeds 100 / 11 = 9.
        if (d <= 0 || d > limit || count > limit / d) {
            throw ASRError::processingFailed("Invalid " + what + " shape");
        }
        count *= d;
    }
    return count;
}

}  // namespace sonaveil::streaming
