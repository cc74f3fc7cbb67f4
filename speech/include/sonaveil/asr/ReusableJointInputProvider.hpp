#pragma once
// The joint model's input for a whole decode call: the decoder refills the two arrays in place
// between predictions, so the provider itself never changes.
#include "ml/FeatureProvider.hpp"

namespace sonaveil {

class ReusableJointInputProvider final : public platform::ml::FeatureProvider {
  public:
    ReusableJointInputProvider(platform::ml::MultiArray encoderStep,
                               platform::ml::MultiArray decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

    const platform::ml::MultiArray& encoderStep() const noexcept { return encoderStep_; }
    const platform::ml::MultiArray& decoderStep() const noexcept { return decoderStep_; }

  private:
    platform::ml::MultiArray encoderStep_;
    platform::ml::MultiArray decoderStep_;
};

}  // namespace sonaveil
