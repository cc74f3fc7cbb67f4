/*
 * Creates and reads the three encoder cache tensors. For the first chunk, two float32 tensors
 * (channel and time) and an int32 length tensor are built zero-filled. For later chunks, the same
 * three are pulled by name from a model's output.
 */
#include "sonaveil/streaming/EncoderCacheManager.hpp"

#include <stdexcept>

namespace sonaveil {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Throws invalid_argument on a negative dimension. A zero dimension gives an empty array with
// nothing to fill, and other data types are returned as constructed.
MultiArray EncoderCacheManager::createZeroArray(const platform::ml::Shape& shape,
                                                MultiArrayDataType dataType) {
    for (const std::int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("Negative dimension in cache shape");
    }
    // Owned arrays start zero-filled; the fill states the contract for the two typed cases.
    MultiArray array(shape, dataType);
    if (dataType == MultiArrayDataType::float32) {
        std::fill_n(array.dataAs<float>(), array.count(), 0.0f);
    } else if (dataType == MultiArrayDataType::int32) {
        std::fill_n(array.dataAs<std::int32_t>(), array.count(), 0);
    }
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(
    const platform::ml::Shape& channelShape, const platform::ml::Shape& timeShape,
    const platform::ml::Shape& lenShape) {
    MultiArray channel = createZeroArray(channelShape, MultiArrayDataType::float32);
    MultiArray time = createZeroArray(timeShape, MultiArrayDataType::float32);
    MultiArray length = createZeroArray(lenShape, MultiArrayDataType::int32);
    return {std::move(channel), std::move(time), std::move(length)};
}

// Each name is looked up on its own. An absent feature gives nullopt in its slot rather than an
// error, so callers check all three.
EncoderCacheManager::ExtractedCaches EncoderCacheManager::extractCaches(
    const platform::ml::FeatureProvider& output, const std::string& channelName,
    const std::string& timeName, const std::string& lenName) {
    auto find = [&](const std::string& name) -> std::optional<MultiArray> {
        const auto value = output.featureValue(name);
        if (!value) return std::nullopt;
        return value->multiArrayValue();
    };
    return {find(channelName), find(timeName), find(lenName)};
}

}  // namespace sonaveil
