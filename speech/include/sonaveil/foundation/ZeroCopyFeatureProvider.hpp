#pragma once
// Hands ready-made feature values to a model without copying them; immutable, so it may be
// read from any thread.
#include <map>
#include <memory>
#include <string>

#include "ml/DictionaryFeatureProvider.hpp"

namespace sonaveil {

class ZeroCopyFeatureProvider : public platform::ml::DictionaryFeatureProvider {
  public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, platform::ml::FeatureValue> features)
        : DictionaryFeatureProvider(std::move(features)) {}

    const std::map<std::string, platform::ml::FeatureValue>& features() const noexcept {
        return dictionary();
    }

    // A provider whose one feature inputName is source's feature outputName; null when the
    // source lacks it.
    static std::shared_ptr<ZeroCopyFeatureProvider> forwarding(
        const platform::ml::FeatureProvider& source, const std::string& outputName,
        const std::string& inputName);
};

}  // namespace sonaveil
