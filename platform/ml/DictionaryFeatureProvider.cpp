/*
 * Serves feature names and values straight from the held map, one lookup per query.
 */
#include "ml/DictionaryFeatureProvider.hpp"

namespace platform::ml {

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    // An absent name yields nullopt, never an error or a default value.
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform::ml
