#pragma once
// Model outputs are outside input: these helpers find a named multi-array and check its element
// type and rank before a recogniser reads it through its strides.
#include <cstdint>
#include <optional>
#include <string>

#include "ml/FeatureProvider.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil::streaming {

// The multi-array feature `name`, or nothing when the output is absent or not a multi-array.
std::optional<platform::ml::MultiArray> findArray(const platform::ml::FeatureProvider& output,
                                                  const std::string& name);

bool isFloatArray(const platform::ml::MultiArray& array) noexcept;

// Throws ASRError processingFailed naming the output when it is not a float array of the given
// rank, or when its first (batch) dimension is empty. Other dimensions may be 0.
void requireFloatArray(const platform::ml::MultiArray& array, const std::string& name,
                       std::size_t rank);

// The next value of a carried cache: absent when the output is missing; ASRError
// processingFailed naming it when it differs from the cache in shape or element kind.
std::optional<platform::ml::MultiArray> nextCache(const platform::ml::FeatureProvider& output,
                                                  const std::string& name,
                                                  const platform::ml::MultiArray& current);

// A dense, zero-filled float32 array.
platform::ml::MultiArray zeroFloatArray(const platform::ml::Shape& shape);

// Product of the dimensions; throws ASRError processingFailed naming `what` when a dimension is
// not positive or the product exceeds `limit`.
std::int64_t checkedElementCount(const platform::ml::Shape& shape, std::int64_t limit,
                                 const std::string& what);

}  // namespace sonaveil::streaming
