/*
 * Copies the first batch entry of a rank-3-or-more float array into dense float rows, whatever its
 * strides and element type, so the decoders can walk frames as contiguous rows; argmaxLowestIndex
 * and trimSpacesAndTabs serve their greedy decoding and text clean-up.
 */
#include "vocabulary/ctc/CtcLogits.hpp"

#include <limits>

namespace sonaveil::ctc {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

template <class T>
void gather(const MultiArray& array, DenseLogits& out) {
    // Batch entry 0 starts at the data pointer; axes past the third are read at index 0.
    const T* data = static_cast<const T*>(array.dataPointer());
    const std::int64_t frameStride = array.strides()[1];
    // Strides are in elements, so a transposed array (token stride 1 frame stride 1) reads
    // correctly.
    const std::int64_t tokenStride = array.strides()[2];
    float* target = out.values.data();
    for (std::int64_t t = 0; t < out.frames; ++t) {
        const T* row = data + t * frameStride;
        for (std::int64_t v = 0; v < out.vocabularySize; ++v) {
            *target++ = static_cast<float>(row[v * tokenStride]);
        }
    }
}

}  // namespace

std::optional<DenseLogits> readFirstBatch(const MultiArray& array, std::string& problem) {
    const auto& shape = array.shape();
    if (shape.size() < 3) {
        problem =
            "has shape " + array.shapeDescription() + ", expected [batch, frames, vocabulary]";
        return std::nullopt;
    }
    DenseLogits out;
    out.frames = shape[1];
    out.vocabularySize = shape[2];
    // A zero-size batch axis with frames and vocabulary both nonzero, e.g. [0, 5, 10], is an
    // error; [1, 0, 10] yields zero frames and no values.
    if (array.count() == 0) {
        // No batch entry (or an empty trailing axis): nothing can be read.
        if (out.frames > 0 && out.vocabularySize > 0) {
            problem = "has shape " + array.shapeDescription() + " with no values";
            return std::nullopt;
        }
        return out;
    }
    out.values.resize(static_cast<std::size_t>(out.frames * out.vocabularySize));
    switch (array.dataType()) {
        case MultiArrayDataType::float32:
            gather<float>(array, out);
            break;
        case MultiArrayDataType::float16:
            gather<platform::ml::Float16>(array, out);
            break;
        case MultiArrayDataType::float64:
            gather<double>(array, out);
            break;
        default:
            problem = "is not a float array";
            return std::nullopt;
    }
    return out;
}

// With n = 0, or all values NaN or negative infinity, the result is 0.
int argmaxLowestIndex(const float* values, std::int64_t n) {
    int best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    for (std::int64_t v = 0; v < n; ++v) {
        if (values[v] > bestValue) {
            bestValue = values[v];
            best = static_cast<int>(v);
        }
    }
    return best;
}

std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // All spaces and tabs, or empty, give an empty string.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace sonaveil::ctc
