#include "sonaveil/asr/TdtDecoderState.hpp"

#include <exception>
#include <string>

#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/ANEMemoryUtils.hpp"
#include "sonaveil/foundation/ASRConstants.hpp"

namespace sonaveil {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Far above any prediction network's depth (they have one or two layers); a larger count is a
// fault, refused before any memory is asked for.
constexpr int kMaxDecoderLayers = 64;

MultiArray makeStateArray(int decoderLayers) {
    if (decoderLayers > kMaxDecoderLayers) {
        throw ASRError::processingFailed(
            "Failed to allocate decoder state: " + std::to_string(decoderLayers) +
            " layers, more than " + std::to_string(kMaxDecoderLayers));
    }
    try {
        return ANEMemoryUtils::createAlignedArray(
            {decoderLayers, 1, ASRConstants::decoderHiddenSize}, MultiArrayDataType::float32, true);
    } catch (const std::exception& e) {
        // Callers get an error they can report instead of a stopped process.
        throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") +
                                         e.what());
    }
}

void zeroElements(const MultiArray& array) {
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(makeStateArray(decoderLayers)), cellState(makeStateArray(decoderLayers)) {
    zeroElements(hiddenState);
    zeroElements(cellState);
}

void TdtDecoderState::reset() {
    zeroElements(hiddenState);
    zeroElements(cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const platform::ml::FeatureProvider& decoderOutput) {
    if (auto h = decoderOutput.featureValue("h_out")) {
        if (auto array = h->multiArrayValue()) hiddenState = *array;
    }
    if (auto c = decoderOutput.featureValue("c_out")) {
        if (auto array = c->multiArrayValue()) cellState = *array;
    }
}

}  // namespace sonaveil
