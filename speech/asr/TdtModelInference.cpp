/*
 * Wraps the two per-step model calls of TDT decoding. The decoder step turns a token and the LSTM
 * state into a projection; the joint step combines one encoder frame with that projection into a
 * token, its probability and a duration bin. StepBuffers holds the fixed input and output arrays
 * that are reused across steps. Because jointInput is built from encoderStep and decoderStep,
 * prepareDecoderStep must fill decoderStep before jointDecision fills encoderStep and runs the
 * joint. Outputs are bound through predictionOptions.outputBackings, which each call replaces, and
 * any missing or malformed output raises ASRError::processingFailed.
 */
#include "sonaveil/asr/TdtModelInference.hpp"

#include <accel/Vector.hpp>
#include <limits>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/ANEMemoryUtils.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"

namespace sonaveil {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Width of the decoder projection that the joint input expects.
constexpr std::int64_t projectionSize = ASRConstants::decoderHiddenSize;

// Guards the element strides used by prepareDecoderStep.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// Formats a shape for error messages; for example {1, 2, 3} becomes "1x2x3".
std::string joinedWithX(const platform::ml::Shape& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += "x";
        out += std::to_string(shape[i]);
    }
    return out;
}

// Empty when the model produced no feature of that name.
std::optional<MultiArray> multiArrayOutput(const FeatureProvider& result, const std::string& name) {
    auto value = result.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

// Every element of the named output, which must hold the expected type; absent when the model
// gave no such output.
template <class T>
std::optional<std::vector<T>> typedValues(const FeatureProvider& result, const std::string& name,
                                          MultiArrayDataType expected, const char* typeName) {
    auto array = multiArrayOutput(result, name);
    if (!array) return std::nullopt;
    if (array->dataType() != expected)
        throw ASRError::processingFailed(
            std::string("Expected ") + typeName + " for " + name + ", got " +
            std::to_string(platform::ml::toRawValue(array->dataType())));
    // Each element is read through value(i) and cast to T, giving a flat vector in index order.
    std::vector<T> values(static_cast<std::size_t>(array->count()));
    for (std::int64_t i = 0; i < array->count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<T>(array->value(i));
    return values;
}

}  // namespace

// targets and target_length feed the decoder; encoderStep and decoderStep, shaped [1, size, 1],
// feed the joint through jointInput; tokenId, tokenProb and duration receive the joint's three
// outputs.
TdtModelInference::StepBuffers::StepBuffers(std::int64_t encoderHiddenSize)
    : targets({1, 1}, MultiArrayDataType::int32),
      targetLength({1}, MultiArrayDataType::int32),
      encoderStep(ANEMemoryUtils::createAlignedArray({1, encoderHiddenSize, 1},
                                                     MultiArrayDataType::float32, true)),
      decoderStep(ANEMemoryUtils::createAlignedArray({1, projectionSize, 1},
                                                     MultiArrayDataType::float32, true)),
      tokenId({1, 1, 1}, MultiArrayDataType::int32),
      tokenProb({1, 1, 1}, MultiArrayDataType::float32),
      duration({1, 1, 1}, MultiArrayDataType::int32),
      jointInput(encoderStep, decoderStep) {
    // Each decoder step feeds exactly one token.
    targetLength.setValue(0, 1);
}

// Feeds one token together with the current LSTM state; the returned provider holds the projection
// under "decoder".
std::shared_ptr<FeatureProvider> TdtModelInference::decoderStep(int token, TdtDecoderState& state,
                                                                const platform::ml::Model& decoder,
                                                                StepBuffers& buffers) {
    buffers.targets.setValue(0, token);
    DictionaryFeatureProvider input({{"targets", buffers.targets},
                                     {"target_length", buffers.targetLength},
                                     {"h_in", state.hiddenState},
                                     {"c_in", state.cellState}});
    // The new LSTM state lands in the state's own arrays.
    predictionOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    auto result = decoder.prediction(input, predictionOptions);
    state.update(*result);
    return result;
}

// Copies a float32 decoder projection shaped [1, H, 1] or [1, 1, H], where H is projectionSize,
// into a float32 [1, H, 1] array, using either the given destination or a new aligned array, and
// returns that array.
MultiArray TdtModelInference::prepareDecoderStep(
    const MultiArray& projection, const std::optional<MultiArray>& destination) const {
    const auto& shape = projection.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid decoder projection rank: " +
                                         platform::ml::describeShape(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " +
                                         std::to_string(shape[0]));
    if (projection.dataType() != MultiArrayDataType::float32)
        throw ASRError::processingFailed(
            "Unsupported decoder projection type: " +
            std::string(platform::ml::dataTypeName(projection.dataType())));
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    // The last axis is tried first: [1, 1, H] gives hiddenAxis 2 and timeAxis 1, while [1, H, 1]
    // gives hiddenAxis 1 and timeAxis 2.
    if (shape[2] == projectionSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == projectionSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                         platform::ml::describeShape(shape));
    }
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                         platform::ml::describeShape(shape));

    MultiArray target = [&] {
        if (!destination)
            return ANEMemoryUtils::createAlignedArray({1, projectionSize, 1},
                                                      MultiArrayDataType::float32, true);
        // A supplied destination must already be float32 [1, H, 1], because it is written in place
        // and never reshaped.
        if (destination->dataType() != MultiArrayDataType::float32 ||
            destination->shape() != platform::ml::Shape{1, projectionSize, 1}) {
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             joinedWithX(destination->shape()));
        }
        return *destination;
    }();
    // Strides are counted in elements; only the source's hidden-axis stride and the target's
    // axis-1 stride matter, because every other axis has length 1.
    const std::int64_t sourceStride = projection.strides()[hiddenAxis];
    const std::int64_t destinationStride = target.strides()[1];
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride))
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    const auto* source = static_cast<const float*>(projection.dataPointer());
    auto* out = static_cast<float*>(target.dataPointer());
    // Positive strides use the vector strided copy, and any other stride falls back to the scalar
    // loop.
    if (sourceStride > 0 && destinationStride > 0) {
        platform::accel::copyStrided(static_cast<std::size_t>(projectionSize), source,
                                     static_cast<std::size_t>(sourceStride), out,
                                     static_cast<std::size_t>(destinationStride));
    } else {
        // A broadcast (zero-stride) projection: element by element.
        for (std::int64_t i = 0; i < projectionSize; ++i)
            out[i * destinationStride] = source[i * sourceStride];
    }
    return target;
}

// Loads the encoder frame into encoderStep and runs the joint on jointInput, which also carries
// whatever prepareDecoderStep last wrote to decoderStep.
JointDecisionOutput TdtModelInference::jointDecision(const EncoderFrameView& view,
                                                     std::int64_t frame,
                                                     const platform::ml::Model& joint,
                                                     StepBuffers& buffers, bool wantTopK) {
    view.copyFrame(frame, static_cast<float*>(buffers.encoderStep.dataPointer()),
                   buffers.encoderStep.strides()[1]);
    // The three decision outputs are written into the step buffers rather than into new arrays.
    predictionOptions.outputBackings = {{"token_id", buffers.tokenId},
                                        {"token_prob", buffers.tokenProb},
                                        {"duration", buffers.duration}};
    auto result = joint.prediction(buffers.jointInput, predictionOptions);
    return readJointDecision(*result, wantTopK);
}

// Reads the scalar token, probability and duration bin; the top-K arrays are read only when
// wantTopK is set, and both may be absent.
JointDecisionOutput TdtModelInference::readJointDecision(const FeatureProvider& result,
                                                         bool wantTopK) {
    auto token = multiArrayOutput(result, "token_id");
    if (!token) throw ASRError::processingFailed("Joint decision output missing token_id");
    auto probability = multiArrayOutput(result, "token_prob");
    if (!probability) throw ASRError::processingFailed("Joint decision output missing token_prob");
    auto duration = multiArrayOutput(result, "duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    // Each decision output must hold exactly one element, whatever its shape.
    if (token->count() != 1 || probability->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    JointDecisionOutput out;
    out.token = static_cast<int>(token->value(0));
    out.probability = static_cast<float>(probability->value(0));
    out.durationBin = static_cast<int>(duration->value(0));
    if (!wantTopK) return out;
    out.topKIds = int32Values(result, "top_k_ids");
    out.topKLogits = float32Values(result, "top_k_logits");
    // Having only one of the pair is an error, while having neither simply leaves the language
    // filters with nothing to use.
    if (out.topKIds.has_value() != out.topKLogits.has_value())
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    if (out.topKIds && out.topKIds->size() != out.topKLogits->size())
        throw ASRError::processingFailed(
            "Joint decision top-K length mismatch: " + std::to_string(out.topKIds->size()) +
            " vs " + std::to_string(out.topKLogits->size()));
    return out;
}

std::optional<std::vector<int>> TdtModelInference::int32Values(const FeatureProvider& result,
                                                               const std::string& name) {
    return typedValues<int>(result, name, MultiArrayDataType::int32, "Int32");
}

std::optional<std::vector<float>> TdtModelInference::float32Values(const FeatureProvider& result,
                                                                   const std::string& name) {
    return typedValues<float>(result, name, MultiArrayDataType::float32, "Float32");
}

// Throws with the caller's message when the named output is absent.
MultiArray TdtModelInference::requiredMultiArray(const FeatureProvider& result,
                                                 const std::string& name,
                                                 const std::string& message) {
    auto array = multiArrayOutput(result, name);
    if (!array) throw ASRError::processingFailed(message);
    return *array;
}

}  // namespace sonaveil
