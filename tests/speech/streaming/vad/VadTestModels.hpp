#pragma once
// In-process voice-activity models for tests. The probability is the first sample of the chunk
// (element 64 of the model input), new_hidden_state is hidden_state + 1 and new_cell_state
// holds the 64 context samples the model got, then zeros. Variants rename or drop outputs.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/streaming/vad/VadManager.hpp"

namespace sonaveil::test {

struct VadModelOptions {
    std::string probabilityName = "vad_output";
    std::string hiddenName = "new_hidden_state";
    std::string cellName = "new_cell_state";
    std::int64_t stateValues = 128;
    bool dropProbability = false;
    bool dropHidden = false;
    bool dropCell = false;
};

// Every audio_input the model saw, in order.
struct VadInputLog {
    std::mutex mutex;
    std::vector<std::vector<float>> audio;
};

inline std::vector<float> arrayValues(const platform::ml::MultiArray& array) {
    std::vector<float> out(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i) out[i] = static_cast<float>(array.value(i));
    return out;
}

inline std::shared_ptr<platform::ml::Model> makeVadModel(
    VadModelOptions options = {}, std::shared_ptr<VadInputLog> log = nullptr) {
    using platform::ml::MultiArray;
    using platform::ml::MultiArrayDataType;
    return platform::ml::CallableModel::make(
        {}, [options, log](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            const auto audio = in.featureValue("audio_input")->multiArrayValue();
            const auto hidden = in.featureValue("hidden_state")->multiArrayValue();
            if (log) {
                std::lock_guard lock(log->mutex);
                log->audio.push_back(arrayValues(*audio));
            }
            platform::ml::Model::Features out;
            MultiArray probability({1, 1}, MultiArrayDataType::float32);
            probability.setValue(0, audio->value(64));
            MultiArray newHidden({1, options.stateValues}, MultiArrayDataType::float32);
            MultiArray newCell({1, options.stateValues}, MultiArrayDataType::float32);
            for (std::int64_t i = 0; i < options.stateValues; ++i) {
                newHidden.setValue(i, hidden->value(std::min<std::int64_t>(i, 127)) + 1.0);
                if (i < 64) newCell.setValue(i, audio->value(i));
            }
            if (!options.dropProbability) out[options.probabilityName] = probability;
            if (!options.dropHidden) out[options.hiddenName] = newHidden;
            if (!options.dropCell) out[options.cellName] = newCell;
            return out;
        });
}

// Chunks of 4096 samples whose first sample is the given probability (the rest 0).
inline std::vector<float> chunksWithProbabilities(const std::vector<float>& probabilities) {
    std::vector<float> samples(probabilities.size() * 4096, 0.0f);
    for (std::size_t k = 0; k < probabilities.size(); ++k) samples[k * 4096] = probabilities[k];
    return samples;
}

// The same model as a compiled folder: probability, hidden + 1, and the first 128 inputs as the
// cell state.
inline void writeVadModel(const std::filesystem::path& folder) {
    using W = platform::ml::testing::ModelWriter;
    W vad;
    vad.input("audio_input", "fp32", {1, 4160})
        .input("hidden_state", "fp32", {1, 128})
        .input("cell_state", "fp32", {1, 128});
    vad.op("vad_output", W::type("fp32", {1, 1}), "slice_by_index",
           {{"x", "audio_input"}, {"begin", W::ints({0, 64})}, {"end", W::ints({1, 65})}});
    vad.weight("ones", "fp32", {1, 128}, std::vector<float>(128, 1.0f));
    vad.op("new_hidden_state", W::type("fp32", {1, 128}), "add",
           {{"x", "hidden_state"}, {"y", "ones"}});
    vad.op("new_cell_state", W::type("fp32", {1, 128}), "slice_by_index",
           {{"x", "audio_input"}, {"begin", W::ints({0, 0})}, {"end", W::ints({1, 128})}});
    vad.output("vad_output").output("new_hidden_state").output("new_cell_state").write(folder);
}

}  // namespace sonaveil::test
