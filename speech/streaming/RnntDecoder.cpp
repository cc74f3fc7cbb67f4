/*
 * Runs greedy RNN-T decoding with two models. The decoder model takes the last token and the LSTM
 * h and c state; the joint model takes one encoder frame with the decoder output and returns
 * token_id. The carried state (h, c and last token) persists across decode calls, so a stream is
 * decoded one window at a time. reset restarts from zero state and blankId.
 */
#include "sonaveil/streaming/RnntDecoder.hpp"

#include <array>
#include <cmath>

#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "streaming/StreamingModelOutputs.hpp"

namespace sonaveil {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Records which output name was missing.
RnntDecoderError::RnntDecoderError(const std::string& name)
    : std::runtime_error("RNNT decoder missing expected output: " + name), name_(name) {}

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) {
    return RnntDecoderError(name);
}

// The starting state is zero h and c of shape [layers, 1, hiddenSize], with blankId as the last
// token.
RnntDecoder::RnntDecoder(std::shared_ptr<platform::ml::Model> decoderModel,
                         std::shared_ptr<platform::ml::Model> jointModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      state_{streaming::zeroFloatArray({layers, 1, hiddenSize}),
             streaming::zeroFloatArray({layers, 1, hiddenSize}), blankId} {}

void RnntDecoder::reset() {
    state_ = {streaming::zeroFloatArray({layers, 1, hiddenSize}),
              streaming::zeroFloatArray({layers, 1, hiddenSize}), blankId};
}

// Builds the decoder's inputs for one step: a 1x1 int32 token and a length of 1.
std::map<std::string, FeatureValue> RnntDecoder::makeDecoderInput(std::int32_t token,
                                                                  const MultiArray& hState,
                                                                  const MultiArray& cState) {
    MultiArray targets({1, 1}, MultiArrayDataType::int32);
    targets.setValue(0, token);
    MultiArray targetLength({1}, MultiArrayDataType::int32);
    targetLength.setValue(0, 1);
    return {
        {"targets", targets}, {"target_length", targetLength}, {"h_in", hState}, {"c_in", cState}};
}

// Copies column frame of a [1, H, T] source into a new [1, H, 1] float32 array, reading element by
// element through value(). Only index 0 of the first dimension is read.
MultiArray RnntDecoder::extractEncoderFrame(const MultiArray& source, std::int64_t frame,
                                            std::int64_t hiddenSize) {
    MultiArray out({1, hiddenSize, 1}, MultiArrayDataType::float32);
    float* dst = out.dataAs<float>();
    std::array<std::int64_t, 3> index{0, 0, frame};
    for (std::int64_t i = 0; i < hiddenSize; ++i) {
        index[1] = i;
        dst[i] = static_cast<float>(source.value(index));
    }
    return out;
}

// Takes the final step along the third dimension, using the second dimension as the width.
MultiArray RnntDecoder::lastTimeStep(const MultiArray& source) {
    return extractEncoderFrame(source, source.shape()[2] - 1, source.shape()[1]);
}

namespace {

// A missing output throws RnntDecoderError. A non-float output, or one whose shape differs from
// the previous state, throws ASRError, so the state shape stays fixed across steps.
MultiArray requireState(const platform::ml::FeatureProvider& output, const std::string& name,
                        const MultiArray& previous) {
    auto array = streaming::findArray(output, name);
    if (!array) throw RnntDecoderError::missingOutput(name);
    if (!streaming::isFloatArray(*array) || array->shape() != previous.shape()) {
        throw ASRError::processingFailed("Model output '" + name + "' has shape " +
                                         array->shapeDescription() + ", expected " +
                                         previous.shapeDescription());
    }
    return *array;
}

}  // namespace

RnntDecoder::DecodeResult RnntDecoder::decode(const MultiArray& encoderOutput, int startFrame,
                                              std::optional<int> validFrames) {
    streaming::requireFloatArray(encoderOutput, "encoded_output", 3);
    const std::int64_t frames = encoderOutput.shape()[2];
    const std::int64_t width = encoderOutput.shape()[1];
    // validFrames can only shorten the window; a value of zero or less leaves nothing to decode.
    const std::int64_t end = validFrames ? std::min<std::int64_t>(frames, *validFrames) : frames;

    DecodeResult result;
    // An empty window returns no tokens and leaves the carried state as it was.
    if (startFrame >= end) return result;

    // Work on a copy; the carried state changes only when the whole window succeeds.
    State working = state_;
    // A negative startFrame is treated as 0.
    for (std::int64_t t = std::max(0, startFrame); t < end; ++t) {
        const MultiArray step = extractEncoderFrame(encoderOutput, t, width);
        // At most two symbols per frame. After an emission the decoder reruns with the new token,
        // and after the second the loop moves to the next frame regardless.
        for (int symbol = 0; symbol < 2; ++symbol) {
            const auto prediction = decoderModel_->prediction(DictionaryFeatureProvider(
                makeDecoderInput(working.lastToken, working.hState, working.cState)));
            auto decoderOut = streaming::findArray(*prediction, "decoder");
            if (!decoderOut) throw RnntDecoderError::missingOutput("decoder");
            // A [1, H, U] output of several steps gives its last one; any other output goes to
            // the joint network as it is, which checks its own inputs.
            const auto& shape = decoderOut->shape();
            const bool severalSteps = shape.size() == 3 && shape[2] >= 2 && shape[0] >= 1;
            const MultiArray decoderStep = severalSteps ? lastTimeStep(*decoderOut) : *decoderOut;

            const auto joint = jointModel_->prediction(
                DictionaryFeatureProvider({{"encoder_step", step}, {"decoder_step", decoderStep}}));
            const auto tokenArray = streaming::findArray(*joint, "token_id");
            if (!tokenArray) throw RnntDecoderError::missingOutput("token_id");
            if (tokenArray->count() < 1) {
                throw ASRError::processingFailed("Model output 'token_id' is empty");
            }
            const double raw = tokenArray->value(0);
            // Range-checked before the cast because converting an out-of-range double to int is
            // undefined.
            if (!std::isfinite(raw) || raw < INT32_MIN || raw > INT32_MAX) {
                throw ASRError::processingFailed("Model output 'token_id' is out of range");
            }
            const int k = static_cast<int>(raw);

            // Token 1024 sets eouDetected and ends decoding of this window. Tokens already emitted
            // and the state from before this step are kept.
            if (k == 1024) {
                result.eouDetected = true;
                state_ = std::move(working);
                return result;
            }
            // Token 1026 ends this frame with no token and no state change.
            if (k == 1026) break;

            // Only an emitted token advances the state, and it becomes lastToken so the next
            // decoder run sees it.
            MultiArray h = requireState(*prediction, "h_out", working.hState);
            MultiArray c = requireState(*prediction, "c_out", working.cState);
            result.tokenIds.push_back(k);
            result.tokenFrames.push_back(static_cast<int>(t));
            working = {std::move(h), std::move(c), k};
        }
    }
    // The whole window succeeded, so the working state becomes the carried state.
    state_ = std::move(working);
    return result;
}

}  // namespace sonaveil
