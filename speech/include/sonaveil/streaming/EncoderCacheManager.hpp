#pragma once
// Zero-filled encoder cache tensors, and updated caches read out of a prediction result.
#include <optional>
#include <string>
#include <tuple>

#include "ml/FeatureProvider.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil {

struct EncoderCacheManager {
    struct CacheConfig {
        platform::ml::Shape channelShape;
        platform::ml::Shape timeShape;
        platform::ml::Shape lenShape;
    };
    using Caches =
        std::tuple<platform::ml::MultiArray, platform::ml::MultiArray, platform::ml::MultiArray>;
    using ExtractedCaches =
        std::tuple<std::optional<platform::ml::MultiArray>, std::optional<platform::ml::MultiArray>,
                   std::optional<platform::ml::MultiArray>>;

    // Throws std::invalid_argument (or the allocation's error) for a shape that makes no array.
    static platform::ml::MultiArray createZeroArray(const platform::ml::Shape& shape,
                                                    platform::ml::MultiArrayDataType dataType);
    // Channel cache (float32), time cache (float32) and cache length (int32), all zeros.
    static Caches createInitialCaches(const platform::ml::Shape& channelShape,
                                      const platform::ml::Shape& timeShape,
                                      const platform::ml::Shape& lenShape);
    static ExtractedCaches extractCaches(const platform::ml::FeatureProvider& output,
                                         const std::string& channelName,
                                         const std::string& timeName, const std::string& lenName);
};

}  // namespace sonaveil
