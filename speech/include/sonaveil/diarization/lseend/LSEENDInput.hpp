#pragma once
// The inputs of one LS-EEND prediction step, handed to the model by name: the mel window, the
// decoder mask and the six state tensors. The state tensors are also the output backings of
// their "_new" outputs, so the model writes its next state over the current one.
//
// No lock of its own: its owner (the feature provider) touches it under the owner's lock, or
// the one thread that runs a prediction step does.
#include <cstdint>
#include <optional>
#include <span>

#include "ml/FeatureProvider.hpp"
#include "ml/PredictionOptions.hpp"
#include "sonaveil/diarization/lseend/LSEENDMetadata.hpp"
#include "sonaveil/diarization/lseend/LSEENDState.hpp"

namespace sonaveil {

class LSEENDInput : public platform::ml::FeatureProvider {
  public:
    // Without a state a fresh zeroed one is made.
    explicit LSEENDInput(const LSEENDMetadata& metadata,
                         std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const noexcept { return state_; }
    // The given tensors become the live state; the output backings are rebound to them.
    void setState(LSEENDState state);

    const platform::ml::MultiArray& melFeatures() const noexcept { return melFeatures_; }
    const platform::ml::MultiArray& decoderMask() const noexcept { return decoderMask_; }
    const platform::ml::MultiArray& outputProbs() const noexcept { return outputProbs_; }
    const platform::ml::PredictionOptions& predictionOptions() const noexcept {
        return predictionOptions_;
    }

    // Leading output frames of the current chunk that are warm-up and dropped.
    std::int64_t warmupFrames = 0;

    void bindOutputBackings();
    void resetState() { state_.reset(); }
    // Copies the mask, then the features (each checked for its element count, the mask first)
    // and sets warmupFrames: the given value, else the number of zeros in the mask.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);

    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

  private:
    LSEENDState state_;
    platform::ml::MultiArray melFeatures_;
    platform::ml::MultiArray decoderMask_;
    platform::ml::MultiArray outputProbs_;
    platform::ml::PredictionOptions predictionOptions_;
};

// Copies values into a dense float array after checking the count.
void lseendCopyChecked(std::span<const float> values, const platform::ml::MultiArray& into);

}  // namespace sonaveil
