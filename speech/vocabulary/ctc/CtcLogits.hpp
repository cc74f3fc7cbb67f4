#pragma once
// Reading CTC scores out of a model's multi-array: the first batch entry of a
// [batch, frames, vocabulary, ...] array, through its strides, as dense rows of floats.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ml/MultiArray.hpp"

namespace sonaveil::ctc {

struct DenseLogits {
    std::int64_t frames = 0;
    std::int64_t vocabularySize = 0;
    std::vector<float> values;  // frames x vocabularySize, row-major
    const float* row(std::int64_t t) const { return values.data() + t * vocabularySize; }
};

// Nullopt with the reason in `problem` when the array's rank or element type does not fit.
std::optional<DenseLogits> readFirstBatch(const platform::ml::MultiArray& array,
                                          std::string& problem);

// The index of the largest of n values: strictly greater wins, so the lowest index wins ties and
// NaN never wins; 0 when nothing beats negative infinity.
int argmaxLowestIndex(const float* values, std::int64_t n);

// Trims spaces and tabs from both ends.
std::string trimSpacesAndTabs(const std::string& text);

}  // namespace sonaveil::ctc
