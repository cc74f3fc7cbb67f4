/*
 * Wraps a name-to-value map as a feature provider, for passing fixed inputs to a model or reading
 * outputs back.
 */
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>

#include "ml/FeatureProvider.hpp"

namespace platform::ml {

class DictionaryFeatureProvider : public FeatureProvider {
  public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> features)
        : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(const std::string& name) const override;
    // Returns the map by reference, so it stays valid only while this provider lives.
    const std::map<std::string, FeatureValue>& dictionary() const noexcept { return features_; }

  private:
    std::map<std::string, FeatureValue> features_;
};

}  // namespace platform::ml
