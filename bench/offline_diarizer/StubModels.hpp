#pragma once
// Models for the offline diarizer's benchmarks: they answer every call with fixed arrays, so
// what is timed is the diarizer's own work (plus whatever the caller's hook spends).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ml/CallableModel.hpp"

namespace offline_bench {

constexpr std::int64_t kFrames = 589;
constexpr std::int64_t kClasses = 7;

// A model that answers every call with the same arrays, after running `work` on the input.
inline std::shared_ptr<platform::ml::CallableModel> answering(
    std::vector<platform::ml::FeatureDescription> inputs, platform::ml::Model::Features outputs,
    std::function<void(const platform::ml::FeatureProvider&)> work = {}) {
    platform::ml::ModelDescription description;
    description.inputDescriptions = std::move(inputs);
    for (const auto& [name, value] : outputs) {
        description.outputDescriptions.push_back(
            platform::ml::FeatureDescription::multiArray(name, {}));
    }
    return platform::ml::CallableModel::make(
        description,
        [outputs, work](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            if (work) work(in);
            return outputs;
        });
}

// Powerset scores of 32 windows: local speaker 0 in the first 40 % of the frames, speaker 1 in
// the last 40 %, silence between.
inline platform::ml::MultiArray segmentationScores() {
    platform::ml::MultiArray scores({32, kFrames, kClasses},
                                    platform::ml::MultiArrayDataType::float32);
    float* data = scores.dataAs<float>();
    for (std::int64_t w = 0; w < 32; ++w) {
        for (std::int64_t t = 0; t < kFrames; ++t) {
            const std::int64_t winner = t < kFrames * 2 / 5 ? 1 : (t >= kFrames * 3 / 5 ? 2 : 0);
            data[(w * kFrames + t) * kClasses + winner] = 4.0f;
        }
    }
    return scores;
}

}  // namespace offline_bench
