#pragma once
// The diarizers' zero-copy provider: like ZeroCopyFeatureProvider, with batch and forwarding
// factories over waveform and mask arrays.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ml/DictionaryFeatureProvider.hpp"

namespace sonaveil {

class ZeroCopyDiarizerFeatureProvider : public platform::ml::DictionaryFeatureProvider {
  public:
    explicit ZeroCopyDiarizerFeatureProvider(
        std::map<std::string, platform::ml::FeatureValue> features)
        : DictionaryFeatureProvider(std::move(features)) {}

    const std::map<std::string, platform::ml::FeatureValue>& features() const noexcept {
        return dictionary();
    }

    // One provider per index up to the shorter list: "waveform" and "mask".
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> makeBatch(
        const std::vector<platform::ml::MultiArray>& waveforms,
        const std::vector<platform::ml::MultiArray>& masks);

    // baseFeatures plus source's feature outputName under inputName; null when the source
    // lacks it.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> forwarding(
        const platform::ml::FeatureProvider& source, const std::string& outputName,
        const std::string& inputName,
        std::map<std::string, platform::ml::FeatureValue> baseFeatures = {});
};

}  // namespace sonaveil
