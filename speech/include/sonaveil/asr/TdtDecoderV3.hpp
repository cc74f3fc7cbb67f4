#pragma once
// The TDT greedy decoder: walks one window of encoder frames, asking the joint model for a token
// and a duration at each decision and feeding every emitted token to the prediction network.
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "ml/Model.hpp"
#include "sonaveil/asr/ASRConfig.hpp"
#include "sonaveil/asr/TdtDecoderState.hpp"
#include "sonaveil/asr/TdtHypothesis.hpp"
#include "sonaveil/asr/TdtModelInference.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/Language.hpp"

namespace sonaveil {

struct TdtDecoderV3 {
    using Vocabulary = std::unordered_map<int, std::string>;

    explicit TdtDecoderV3(ASRConfig configuration, AppLogger logger = AppLogger("TDT"));

    // Decodes frames [first frame, min(encoderSequenceLength, frameLimit)) of encoderOutput.
    // The state is read at entry and updated in place; frames in the result are global
    // (frameOffset added). Throws ASRError for malformed model outputs, the models' own errors
    // and CancellationError when stop is requested.
    TdtHypothesis decode(const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
                         int frameLimit, const platform::ml::Model& decoderModel,
                         const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                         int leadingFrames, bool isFinalChunk, int frameOffset,
                         std::optional<Language> language = std::nullopt,
                         const Vocabulary* vocabulary = nullptr,
                         std::optional<int> recordFromFrame = std::nullopt,
                         std::optional<int> startFrame = std::nullopt,
                         const std::stop_token& stop = {});

    AppLogger logger;
    ASRConfig config;
    TdtModelInference modelInference;
};

}  // namespace sonaveil
