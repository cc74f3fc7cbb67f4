/*
 * Builds feature providers for diarization model inputs from arrays already in hand. makeBatch
 * pairs the i-th waveform with the i-th mask under "waveform" and "mask", one provider per pair.
 * forwarding copies one named output of another provider into a feature map under a new input
 * name, on top of the given base features.
 */
#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace sonaveil {

using platform::ml::FeatureValue;

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>>
ZeroCopyDiarizerFeatureProvider::makeBatch(const std::vector<platform::ml::MultiArray>& waveforms,
                                           const std::vector<platform::ml::MultiArray>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> out;
    // With unequal lengths the extra entries are ignored, and an empty side yields an empty batch.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, FeatureValue>{{"waveform", waveforms[i]}, {"mask", masks[i]}}));
    }
    return out;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::forwarding(
    const platform::ml::FeatureProvider& source, const std::string& outputName,
    const std::string& inputName, std::map<std::string, FeatureValue> baseFeatures) {
    auto value = source.featureValue(outputName);
    // A missing output gives nullptr rather than a provider that lacks the input.
    if (!value) return nullptr;
    // insert_or_assign overwrites a base feature that has the same name.
    baseFeatures.insert_or_assign(inputName, *value);
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(baseFeatures));
}

}  // namespace sonaveil
