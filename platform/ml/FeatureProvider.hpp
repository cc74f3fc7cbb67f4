#pragma once
// Hands named feature values to a model, or receives them from one. Custom providers derive
// from it; DictionaryFeatureProvider holds a plain map.
#include <optional>
#include <set>
#include <string>

#include "ml/FeatureValue.hpp"

namespace platform::ml {

class FeatureProvider {
  public:
    virtual ~FeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;
};

}  // namespace platform::ml
