/*
 * Holds the language checks, error factories and tensor helpers shared by the Supertonic-3 speech
 * pipeline. Language lookups scan fixed lists in the constants namespace. Each Supertonic3Error
 * factory pairs a Kind with a readable message, and the shape errors print their shapes through
 * supertonic3ListText. The MultiArray helpers copy flat vectors into model tensors after checking
 * that the shape's element count equals the vector length, and read any model output back as a
 * flat float vector.
 */
#include "sonaveil/tts/supertonic/Supertonic3Constants.hpp"

#include <algorithm>
#include <cstring>

namespace sonaveil {

namespace Supertonic3Constants {

// Linear scan with exact string comparison, so a code must match the list's spelling and case to
// count as available.
bool isAvailableLanguage(std::string_view language) noexcept {
    return std::find(availableLanguages.begin(), availableLanguages.end(), language) !=
           availableLanguages.end();
}

// Languages in shortChunkLanguages get shortChunkMaxLength. Every other string, including an
// unknown language, falls back to defaultChunkMaxLength, so this never fails and callers must
// check availability separately.
int chunkMaxLength(std::string_view language) noexcept {
    const bool isShort = std::find(shortChunkLanguages.begin(), shortChunkLanguages.end(),
                                   language) != shortChunkLanguages.end();
    return isShort ? shortChunkMaxLength : defaultChunkMaxLength;
}

}  // namespace Supertonic3Constants

// Formats values as a bracketed, comma-separated list, e.g. {1, 128, 50} becomes "[1, 128, 50]"
// and an empty vector becomes "[]". The error messages below use it to print shapes.
std::string supertonic3ListText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& fileName) {
    return {Kind::modelFileNotFound, "Supertonic3 model file not found: " + fileName};
}

Supertonic3Error Supertonic3Error::corruptedModel(const std::string& fileName,
                                                  const std::string& detail) {
    return {Kind::corruptedModel,
            "Supertonic3 model appears corrupted: " + fileName + " (" + detail + ")"};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& detail) {
    return {Kind::downloadFailed, "Supertonic3 download failed: " + detail};
}

// The message lists every available code in list order, joined by ", ", so the caller sees which
// spellings are accepted.
Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& language) {
    std::string available;
    for (const auto code : Supertonic3Constants::availableLanguages) {
        if (!available.empty()) available += ", ";
        available += code;
    }
    return {Kind::unsupportedLanguage,
            "Supertonic3 unsupported language '" + language + "'. Available: " + available};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path,
                                                        const std::string& detail) {
    return {Kind::voiceStyleLoadFailed,
            "Supertonic3 voice style load failed at " + path + ": " + detail};
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(
    const std::string& name, const std::vector<std::int64_t>& expected,
    const std::vector<std::int64_t>& actual) {
    return {Kind::voiceStyleShapeMismatch, "Supertonic3 voice style " + name +
                                               " shape mismatch: expected " +
                                               supertonic3ListText(expected) + ", got " +
                                               supertonic3ListText(actual)};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& detail) {
    return {Kind::unicodeIndexerLoadFailed,
            "Supertonic3 unicode_indexer.json load failed: " + detail};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& detail) {
    return {Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + detail};
}

Supertonic3Error Supertonic3Error::textTooLong(std::int64_t length, std::int64_t maximum) {
    return {Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(length) +
                                   " chars; max chunk length is " + std::to_string(maximum) +
                                   "."};
}

Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& model,
                                                   const std::string& detail) {
    return {Kind::inferenceFailed, "Supertonic3 " + model + " inference failed: " + detail};
}

Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& name,
                                                      const std::string& expected,
                                                      const std::string& actual) {
    return {Kind::invalidTensorShape, "Supertonic3 " + name +
                                          " tensor shape mismatch: expected " + expected +
                                          ", got " + actual};
}

Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized,
            "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() {
    return {Kind::emptyText, "Supertonic3 received empty text after normalization."};
}

namespace Supertonic3MultiArray {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Builds a tensor of the given shape and element type by copying the raw bytes of values. The
// element count is the product of the extents, multiplied with overflow checks; a negative extent
// or an overflowing product marks the shape as not fitting. E.g. shape {1, 3, 4} needs 12 values,
// and 11 or 13 values throw invalidTensorShape. T must have the element size of type, because the
// copy is a plain byte copy.
template <class T>
MultiArray makeArray(const std::vector<T>& values, const platform::ml::Shape& shape,
                     MultiArrayDataType type, const char* name) {
    std::int64_t expected = 1;
    bool fits = true;
    for (const std::int64_t extent : shape) {
        if (extent < 0 || __builtin_mul_overflow(expected, extent, &expected)) fits = false;
    }
    if (!fits || expected != static_cast<std::int64_t>(values.size())) {
        // After an overflow, expected holds no meaningful count, so the message says so instead of
        // printing it.
        const std::string count = fits ? std::to_string(expected) : "beyond any count";
        throw Supertonic3Error::invalidTensorShape(
            name, count + " (shape " + supertonic3ListText(shape) + ")",
            std::to_string(values.size()));
    }
    MultiArray array(shape, type);
    // The copy is skipped for empty input so memcpy never sees a null data pointer. An empty
    // vector only reaches here when some extent is zero, since an empty shape needs one value.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

// The name passed on labels the error raised on a shape mismatch, so the message tells which
// helper rejected it.
MultiArray makeFloat32(const std::vector<float>& values, const platform::ml::Shape& shape) {
    return makeArray(values, shape, MultiArrayDataType::float32, "makeFloat32");
}

MultiArray makeInt32(const std::vector<std::int32_t>& values, const platform::ml::Shape& shape) {
    return makeArray(values, shape, MultiArrayDataType::int32, "makeInt32");
}

// Flattens any tensor into floats in element order. Contiguous float32 data is copied in one
// block, float64 and int32 data are converted through typed pointers, and every other type is read
// one element at a time through value(). An empty tensor returns an empty vector before any data
// pointer is touched.
std::vector<float> toFloatArray(const MultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> out(count);
    if (count == 0) return out;
    // Strided arrays are read element by element: a dense block read would take the gaps
    // between rows for values.
    if (!array.isContiguous()) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
        return out;
    }
    switch (array.dataType()) {
        case MultiArrayDataType::float32:
            std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
            break;
        case MultiArrayDataType::float64: {
            const double* data = array.dataAs<double>();
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(data[i]);
            break;
        }
        case MultiArrayDataType::int32: {
            const std::int32_t* data = array.dataAs<std::int32_t>();
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(data[i]);
            break;
        }
        // Types without a typed fast path fall back to the generic per-element accessor.
        default:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
            break;
    }
    return out;
}

}  // namespace Supertonic3MultiArray

}  // namespace sonaveil
