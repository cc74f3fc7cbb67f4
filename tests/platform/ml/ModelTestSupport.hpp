/*
 * Helpers that turn value lists into MultiArrays and back, and that write a ModelWriter's model to
 * a temporary folder, load it with a configuration and return one named output of a single
 * prediction. arrayOf sets elements by linear index, so a shorter value list leaves the remaining
 * elements as the new array holds them. valuesOf reads every element back in linear order as
 * doubles.
 */
#pragma once
// Writing a tiny model folder, running it once and reading its outputs.
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempFolder.hpp"
#include "ml/CompiledModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/testing/ModelWriter.hpp"

namespace mltest {

inline platform::ml::MultiArray arrayOf(
    const platform::ml::Shape& shape, const std::vector<double>& values,
    platform::ml::MultiArrayDataType type = platform::ml::MultiArrayDataType::float32) {
    platform::ml::MultiArray a(shape, type);
    for (std::size_t i = 0; i < values.size(); ++i)
        a.setValue(static_cast<std::int64_t>(i), values[i]);
    return a;
}

inline std::vector<double> valuesOf(const platform::ml::MultiArray& a) {
    std::vector<double> v;
    for (std::int64_t i = 0; i < a.count(); ++i) v.push_back(a[i]);
    return v;
}

inline platform::ml::MultiArray outputOf(const platform::ml::FeatureProvider& p,
                                         const std::string& name) {
    auto v = p.featureValue(name);
    // A missing feature and a feature that is not a multi-array both end here, so the test reports
    // the output name instead of dereferencing an empty value.
    if (!v || !v->multiArrayValue()) throw std::runtime_error("no output " + name);
    return *v->multiArrayValue();
}

// Writes the model into a fresh folder, loads it and predicts once; the output named.
inline platform::ml::MultiArray runOnce(
    const platform::ml::testing::ModelWriter& writer, const std::string& output,
    const std::map<std::string, platform::ml::FeatureValue>& inputs = {},
    const platform::ml::ModelConfiguration& configuration = {}) {
    // The folder is removed when runOnce returns, so writing, loading and predicting all happen
    // inside this scope.
    TempFolder dir;
    writer.write(dir.path() / "M.mlmodelc");
    auto model = platform::ml::CompiledModel::load(dir.path() / "M.mlmodelc", configuration);
    return outputOf(*model->prediction(platform::ml::DictionaryFeatureProvider(inputs)), output);
}

}  // namespace mltest
