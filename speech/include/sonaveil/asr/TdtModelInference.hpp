#pragma once
// Runs the decoder and joint models for the TDT decoder with buffers reused for a whole call,
// and checks every output. Serves one decode at a time: its options carry per-call output
// backings.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "ml/PredictionOptions.hpp"
#include "sonaveil/asr/EncoderFrameView.hpp"
#include "sonaveil/asr/JointDecisionOutput.hpp"
#include "sonaveil/asr/ReusableJointInputProvider.hpp"
#include "sonaveil/asr/TdtDecoderState.hpp"

namespace sonaveil {

struct TdtModelInference {
    // The decoder's input scalars and the joint's output backings, made once per decode call.
    struct StepBuffers {
        StepBuffers(std::int64_t encoderHiddenSize);
        platform::ml::MultiArray targets;       // [1, 1] int32
        platform::ml::MultiArray targetLength;  // [1] int32, holds 1
        platform::ml::MultiArray encoderStep;   // [1, hidden, 1] float32, aligned
        platform::ml::MultiArray decoderStep;   // [1, 640, 1] float32, aligned
        platform::ml::MultiArray tokenId;       // [1, 1, 1] int32
        platform::ml::MultiArray tokenProb;     // [1, 1, 1] float32
        platform::ml::MultiArray duration;      // [1, 1, 1] int32
        ReusableJointInputProvider jointInput;
    };

    platform::ml::PredictionOptions predictionOptions;

    // Feeds token to the decoder; the state's arrays receive the new LSTM state in place.
    std::shared_ptr<platform::ml::FeatureProvider> decoderStep(int token, TdtDecoderState& state,
                                                               const platform::ml::Model& decoder,
                                                               StepBuffers& buffers);

    // Copies the decoder's [1, 640, 1] or [1, 1, 640] projection into destination (a new
    // aligned [1, 640, 1] array when none is given) and returns it.
    platform::ml::MultiArray prepareDecoderStep(
        const platform::ml::MultiArray& projection,
        const std::optional<platform::ml::MultiArray>& destination) const;

    // Runs the joint model on encoder frame `frame` and the prepared decoder step.
    JointDecisionOutput jointDecision(const EncoderFrameView& view, std::int64_t frame,
                                      const platform::ml::Model& joint, StepBuffers& buffers,
                                      bool wantTopK);

    // Reads and checks the joint's outputs.
    static JointDecisionOutput readJointDecision(const platform::ml::FeatureProvider& result,
                                                 bool wantTopK);
    static std::optional<std::vector<int>> int32Values(const platform::ml::FeatureProvider& result,
                                                       const std::string& name);
    static std::optional<std::vector<float>> float32Values(
        const platform::ml::FeatureProvider& result, const std::string& name);
    static platform::ml::MultiArray requiredMultiArray(const platform::ml::FeatureProvider& result,
                                                       const std::string& name,
                                                       const std::string& message);
};

}  // namespace sonaveil
