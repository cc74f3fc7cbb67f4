#pragma once
// Greedy RNN-T decoding of one streaming window over a prediction network ("decoder") and a
// joint network ("joint_decision"), with the end-of-utterance token. The prediction network's
// state and last token carry from one window to the next. Not synchronised: one decoder belongs
// to one recogniser.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"

namespace sonaveil {

class RnntDecoderError : public std::runtime_error {
  public:
    enum class Kind { missingOutput };
    static RnntDecoderError missingOutput(const std::string& name);
    Kind kind() const noexcept { return Kind::missingOutput; }
    const std::string& name() const noexcept { return name_; }

  private:
    explicit RnntDecoderError(const std::string& name);
    std::string name_;
};

class RnntDecoder {
  public:
    struct DecodeResult {
        std::vector<int> tokenIds;
        std::vector<int> tokenFrames;
        bool eouDetected = false;
    };
    // The carried prediction-network state: committed together, only when a decode succeeds.
    struct State {
        platform::ml::MultiArray hState;
        platform::ml::MultiArray cState;
        std::int32_t lastToken;
    };

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int hiddenSize = 640;
    static constexpr int layers = 1;

    RnntDecoder(std::shared_ptr<platform::ml::Model> decoderModel,
                std::shared_ptr<platform::ml::Model> jointModel);

    // Zero state, last token the blank.
    void reset();

    // encoderOutput is [1, D, T]; frames startFrame up to min(T, validFrames) are decoded.
    // Throws RnntDecoderError for a missing output, ASRError processingFailed for an output of
    // the wrong type or shape, and a failed prediction's own error. On any error the state is
    // exactly as before the call.
    DecodeResult decode(const platform::ml::MultiArray& encoderOutput, int startFrame = 0,
                        std::optional<int> validFrames = std::nullopt);

    const State& state() const noexcept { return state_; }
    void setState(State state) { state_ = std::move(state); }
    std::int32_t lastToken() const noexcept { return state_.lastToken; }
    const platform::ml::MultiArray& hState() const noexcept { return state_.hState; }
    const platform::ml::MultiArray& cState() const noexcept { return state_.cState; }

    static std::map<std::string, platform::ml::FeatureValue> makeDecoderInput(
        std::int32_t token, const platform::ml::MultiArray& hState,
        const platform::ml::MultiArray& cState);
    static platform::ml::MultiArray extractEncoderFrame(const platform::ml::MultiArray& source,
                                                        std::int64_t frame,
                                                        std::int64_t hiddenSize);
    static platform::ml::MultiArray lastTimeStep(const platform::ml::MultiArray& source);

  private:
    std::shared_ptr<platform::ml::Model> decoderModel_;
    std::shared_ptr<platform::ml::Model> jointModel_;
    State state_;
};

}  // namespace sonaveil
