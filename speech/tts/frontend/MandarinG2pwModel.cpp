/*
 * Picks a pronunciation for polyphonic Mandarin characters using a g2pW model. disambiguate
 * encodes the whole character sequence once with the BERT tokenizer. For each target it runs one
 * prediction through logits, which packs the encoding into int32 arrays with makeInt32Array and
 * reads the "logits" output back with floatValues. The catalog supplies two things per character:
 * the label indices the model may choose from, and the label strings those indices name. Shape and
 * output failures surface as InferenceError.
 */
#include "sonaveil/tts/frontend/MandarinG2pwModel.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ml/DictionaryFeatureProvider.hpp"

namespace sonaveil {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

// The detail keeps only the bare output name or message, separate from the full description given
// to runtime_error.
MandarinG2pwModel::InferenceError::InferenceError(Kind kind, const std::string& description,
                                                  std::string detail)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(
    std::string name) {
    const std::string description = "g2pW model output '" + name + "' is missing";
    return InferenceError(Kind::missingOutput, description, std::move(name));
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(
    std::string message) {
    const std::string description = "g2pW shape mismatch: " + message;
    return InferenceError(Kind::shapeMismatch, description, std::move(message));
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const platform::ml::Model> model,
                                     MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::ptrdiff_t maxLength)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      catalog_(std::move(catalog)),
      maxLength_(maxLength) {}

// Returns one label per target, keyed by its index into characters. A target gets no entry if it
// is out of range, lies past the end of the encoder's character-to-token map, or its character has
// no candidates. A repeated target keeps its first answer, because emplace does not overwrite.
MandarinG2pwModel::Answers MandarinG2pwModel::disambiguate(
    std::span<const std::string> characters, std::span<const std::ptrdiff_t> targets) {
    std::lock_guard lock(serial_);
    Answers answers;
    if (targets.empty()) return answers;
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(
        characters, static_cast<std::size_t>(std::max<std::ptrdiff_t>(maxLength_, 0)));
    const auto& labels = catalog_.labels();
    for (const std::ptrdiff_t p : targets) {
        if (p < 0 || static_cast<std::size_t>(p) >= characters.size() ||
            static_cast<std::size_t>(p) >= encoded.tokenPositionForChar.size())
            continue;
        const std::vector<int>* candidates = catalog_.candidates(characters[std::size_t(p)]);
        if (!candidates || candidates->empty()) continue;
        // Each target costs one model prediction. The logits vector covers every label, and only
        // the candidates' indices are compared below.
        const std::vector<float> scores =
            logits(encoded, encoded.tokenPositionForChar[std::size_t(p)]);
        // If no candidate index falls inside the logits, the first candidate is kept, but it still
        // has to name a label to be answered. Example: candidates {4, 9} with scores[4] = 1.2 and
        // scores[9] = 3.5 pick 9.
        int choice = candidates->front();
        float best = -std::numeric_limits<float>::infinity();
        for (const int k : *candidates) {
            if (k < 0 || static_cast<std::size_t>(k) >= scores.size()) continue;
            if (scores[std::size_t(k)] > best) {
                best = scores[std::size_t(k)];
                choice = k;
            }
        }
        if (choice >= 0 && static_cast<std::size_t>(choice) < labels.size())
            answers.emplace(p, labels[std::size_t(choice)]);
    }
    return answers;
}

std::vector<float> MandarinG2pwModel::logits(const MandarinBertTokenizer::Encoded& encoded,
                                             std::ptrdiff_t position) {
    // Holds serial_ for the whole prediction, including building the inputs.
    std::lock_guard lock(serial_);
    // All three token arrays share a 1×L shape, where L is the encoded length. makeInt32Array
    // throws if any of them has a different length.
    const Shape rowShape{1, static_cast<std::int64_t>(encoded.inputIds.size())};
    MultiArray inputIds = makeInt32Array(encoded.inputIds, rowShape);
    MultiArray attentionMask = makeInt32Array(encoded.attentionMask, rowShape);
    MultiArray tokenTypeIds = makeInt32Array(encoded.tokenTypeIds, rowShape);
    // A position past the 32-bit range cannot come from a real window; refuse it as a bad
    // input rather than wrap it.
    if (position < std::numeric_limits<std::int32_t>::min() ||
        position > std::numeric_limits<std::int32_t>::max()) {
        throw InferenceError::shapeMismatch("target position " + std::to_string(position) +
                                            " does not fit a 32-bit integer");
    }
    const std::int32_t target = static_cast<std::int32_t>(position);
    MultiArray targetPosition = makeInt32Array(std::span(&target, 1), Shape{1});

    // These keys are the model's input feature names, and the prediction looks its inputs up by
    // them.
    const platform::ml::DictionaryFeatureProvider input({
        {"input_ids", std::move(inputIds)},
        {"attention_mask", std::move(attentionMask)},
        {"token_type_ids", std::move(tokenTypeIds)},
        {"target_position", std::move(targetPosition)},
    });
    const auto output = model_->prediction(input);
    const auto value = output->featureValue("logits");
    const MultiArray* scores = value ? value->multiArray() : nullptr;
    if (!scores) throw InferenceError::missingOutput("logits");
    return floatValues(*scores);
}

// Example: shape {1, 12} gives a count of 12, so exactly 12 values must be supplied. Any zero
// dimension gives a count of 0 and needs an empty span.
MultiArray MandarinG2pwModel::makeInt32Array(std::span<const std::int32_t> values,
                                             const Shape& shape) {
    // The count is checked before the array is made, so a shape too large to count is a
    // mismatch, not an allocation of a wrapped size.
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 0 ||
            (dimension != 0 && count > std::numeric_limits<std::int64_t>::max() / dimension)) {
            throw InferenceError::shapeMismatch(
                "element count of shape " + platform::ml::describeShape(shape) + " does not fit");
        }
        count *= dimension;
    }
    if (static_cast<std::uint64_t>(count) != values.size()) {
        throw InferenceError::shapeMismatch(
            "expected " + std::to_string(count) + " elements for shape " +
            platform::ml::describeShape(shape) + ", got " + std::to_string(values.size()));
    }
    // The values are copied raw, so the array takes the span's order as its row-major layout.
    MultiArray array(shape, MultiArrayDataType::int32);
    if (!values.empty())
        std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(std::int32_t));
    return array;
}

// Converts any output array to floats. Contiguous float32 data is copied in one block; any other
// type or layout is read element by element through value(k) by linear index.
std::vector<float> MandarinG2pwModel::floatValues(const MultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> out(count);
    if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) {
        if (count > 0) std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
        return out;
    }
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<float>(array.value(static_cast<std::int64_t>(k)));
    return out;
}

}  // namespace sonaveil
