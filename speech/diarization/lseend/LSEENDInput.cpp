/*
 * Holds one model call's inputs and outputs: the mel window, the decoder mask, the output
 * probabilities and the recurrent state tensors, each reachable by name through featureNames and
 * featureValue. The state tensors and the probabilities buffer are also registered as output
 * backings in predictionOptions_. As a result, a prediction run with those options writes its
 * outputs into the same tensors this object serves as inputs.
 */
#include "sonaveil/diarization/lseend/LSEENDInput.hpp"

#include <algorithm>
#include <cstring>

#include "sonaveil/diarization/lseend/LSEENDError.hpp"
#include "sonaveil/foundation/ANEMemoryUtils.hpp"

namespace sonaveil {

using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Validates before any tensor is allocated from the metadata, and moves a given state out instead
// of building a fresh one.
LSEENDState stateFor(const LSEENDMetadata& metadata, std::optional<LSEENDState>& state) {
    metadata.validate();
    if (state) return std::move(*state);
    return LSEENDState(metadata);
}

}  // namespace

// The float count must equal the tensor's element count exactly; an empty span passes only for an
// empty tensor and copies nothing.
void lseendCopyChecked(std::span<const float> values, const MultiArray& into) {
    if (static_cast<std::int64_t>(values.size()) != into.count()) {
        throw LSEENDError::invalidInputSize(
            "Input size mismatch: new=" + std::to_string(values.size()) +
            " expected=" + std::to_string(into.count()));
    }
    if (!values.empty()) {
        std::memcpy(into.dataPointer(), values.data(), values.size() * sizeof(float));
    }
}

// Shapes: mel window [1, melFrames, nMels], mask [chunkSize], and probabilities [1, chunkSize,
// maxSpeakers] in an aligned buffer.
LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(stateFor(metadata, state)),
      melFeatures_({1, metadata.melFrames(), metadata.nMels}, MultiArrayDataType::float32),
      decoderMask_({metadata.chunkSize}, MultiArrayDataType::float32),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MultiArrayDataType::float32, false)) {
    bindOutputBackings();
}

// Rebinding is needed because the backings still name the replaced state's tensors.
void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    bindOutputBackings();
}

// Pairs the i-th state tensor with the i-th output name, so LSEENDState's tensors and outputNames
// must list the same order.
void LSEENDInput::bindOutputBackings() {
    auto& backings = predictionOptions_.outputBackings;
    backings.clear();
    backings.emplace("probs", outputProbs_);
    const auto tensors = state_.tensors();
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        backings.emplace(std::string(LSEENDState::outputNames[i]), *tensors[i]);
    }
}

// Without a warm-up count, the number of zeros in the mask is used; for example, 00011 gives 3.
void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    lseendCopyChecked(decoderMask, decoderMask_);
    lseendCopyChecked(melFeatures, melFeatures_);
    this->warmupFrames = warmupFrames ? *warmupFrames
                                      : std::count_if(decoderMask.begin(), decoderMask.end(),
                                                      [](float v) { return v == 0.0f; });
}

std::set<std::string> LSEENDInput::featureNames() const {
    std::set<std::string> names = {"features", "valid_mask"};
    for (auto name : LSEENDState::inputNames) names.emplace(name);
    return names;
}

// Unknown names give nullopt.
std::optional<FeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return FeatureValue(melFeatures_);
    if (name == "valid_mask") return FeatureValue(decoderMask_);
    const auto tensors = state_.tensors();
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        if (name == LSEENDState::inputNames[i]) return FeatureValue(*tensors[i]);
    }
    return std::nullopt;
}

}  // namespace sonaveil
