#pragma once
// Shared fixtures of the synthesis front-end tests: a temporary HOME, "CI" set or unset for a
// scope, scripted in-process encoder/decoder pairs and the files of the "kokoro" model folder.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ScopedEnv.hpp"
#include "TempDir.hpp"
#include "ml/CallableModel.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/tts/frontend/G2PModelLoader.hpp"

namespace sonaveil::ttstest {

namespace fs = std::filesystem;
using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::FeatureType;
using platform::ml::Model;
using platform::ml::ModelDescription;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

using ::testsupport::ScopedEnv;

// A temporary folder as HOME, with "CI" unset unless a test sets it.
class HomeSandbox {
  public:
    const fs::path& home() const { return dir_.path(); }
    fs::path cache() const { return home() / ".cache" / "sonaveil"; }
    fs::path kokoro() const { return cache() / "Models" / "kokoro"; }

  private:
    testsupport::TempDir dir_;
    ScopedEnv home_{"HOME", dir_.path().string()};
    ScopedEnv ci_{"CI", std::nullopt};
};

inline void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Scores that make `token` the best of `vocabulary`.
inline std::vector<float> oneHot(int token, int vocabulary) {
    std::vector<float> row(static_cast<std::size_t>(vocabulary), 0.0f);
    if (token >= 0 && token < vocabulary) row[static_cast<std::size_t>(token)] = 1.0f;
    return row;
}

inline std::vector<std::int64_t> ints(const MultiArray& array) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < array.count(); ++i)
        out.push_back(static_cast<std::int64_t>(array.value(i)));
    return out;
}

inline std::vector<float> floats(const MultiArray& array) {
    std::vector<float> out;
    for (std::int64_t i = 0; i < array.count(); ++i)
        out.push_back(static_cast<float>(array.value(i)));
    return out;
}

// What the scripted models were given, call by call.
struct Calls {
    std::mutex mutex;
    std::vector<std::map<std::string, MultiArray>> encoder;
    std::vector<std::map<std::string, MultiArray>> decoder;
    std::vector<platform::ml::ComputeUnits> loadedWith;
};

inline FeatureDescription anyArray(const std::string& name) {
    FeatureDescription d;
    d.name = name;
    d.type = FeatureType::multiArray;
    return d;
}

// An encoder that gives `hiddenName` (or nothing, when empty) and records its inputs.
inline std::shared_ptr<Model> scriptedEncoder(std::vector<std::string> inputs,
                                              const std::string& hiddenName,
                                              std::shared_ptr<Calls> calls) {
    ModelDescription d;
    for (const auto& name : inputs) d.inputDescriptions.push_back(anyArray(name));
    return CallableModel::make(
        d, [inputs, hiddenName, calls](const FeatureProvider& in, platform::ml::ModelState*) {
            std::map<std::string, MultiArray> seen;
            for (const auto& name : inputs)
                seen.emplace(name, in.featureValue(name)->multiArrayValue()->clone());
            {
                std::lock_guard lock(calls->mutex);
                calls->encoder.push_back(seen);
            }
            Model::Features out;
            if (!hiddenName.empty())
                out.emplace(hiddenName, MultiArray({1, 4, 8}, MultiArrayDataType::float32));
            return out;
        });
}

// A decoder whose step L (L tokens given) scores row L - 1 of the script (the last row again
// beyond it), written at position L - 1 of "logits" [1, L, V]. `logits` may reshape the result
// instead, for malformed outputs.
using LogitsMaker = std::function<MultiArray(std::int64_t length, const std::vector<float>& row)>;

inline MultiArray wellFormedLogits(std::int64_t length, const std::vector<float>& row) {
    const auto v = static_cast<std::int64_t>(row.size());
    MultiArray logits({1, length, v}, MultiArrayDataType::float32);
    auto* data = logits.dataAs<float>();
    for (std::int64_t p = 0; p < length; ++p) {
        for (std::int64_t i = 0; i < v; ++i) {
            // Earlier positions favour the last index: only position L - 1 may count.
            data[p * v + i] =
                p == length - 1 ? row[static_cast<std::size_t>(i)] : (i == v - 1 ? 100.0f : 0.0f);
        }
    }
    return logits;
}

inline std::shared_ptr<Model> scriptedDecoder(std::vector<std::string> inputs,
                                              std::vector<std::vector<float>> script,
                                              std::shared_ptr<Calls> calls,
                                              LogitsMaker logits = wellFormedLogits) {
    ModelDescription d;
    for (const auto& name : inputs) d.inputDescriptions.push_back(anyArray(name));
    return CallableModel::make(
        d, [inputs, script, calls, logits](const FeatureProvider& in, platform::ml::ModelState*) {
            std::map<std::string, MultiArray> seen;
            for (const auto& name : inputs)
                seen.emplace(name, in.featureValue(name)->multiArrayValue()->clone());
            const std::int64_t length = seen.at("decoder_input_ids").shape().at(1);
            {
                std::lock_guard lock(calls->mutex);
                calls->decoder.push_back(seen);
            }
            const auto step =
                std::min<std::size_t>(static_cast<std::size_t>(length - 1), script.size() - 1);
            Model::Features out;
            out.emplace("logits", logits(length, script[step]));
            return out;
        });
}

// A loader that hands out the given models by folder name (".../XEncoder.mlmodelc" gets the
// encoder) and records the compute units asked for.
inline G2PModelLoader scriptedLoader(std::shared_ptr<Model> encoder, std::shared_ptr<Model> decoder,
                                     std::shared_ptr<Calls> calls) {
    return [=](const fs::path& folder, const platform::ml::ModelConfiguration& configuration) {
        {
            std::lock_guard lock(calls->mutex);
            calls->loadedWith.push_back(configuration.computeUnits);
        }
        return folder.filename().string().find("Encoder") != std::string::npos ? encoder : decoder;
    };
}

}  // namespace sonaveil::ttstest
