#pragma once
// In-process stand-ins for the seven Kokoro stages. Each checks the names, element types and
// shapes of its inputs (a mismatch fails the prediction) and records what it was given. The
// durations are scripted; alignment spreads each token over its frames, and vocoder and tail
// give 600 samples per frame holding the id of the token that owns the frame, so the samples
// spell the ids and the durations.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/tts/kokoro/DedaduRavModelStore.hpp"
#include "sonaveil/tts/kokoro/DedaduRavTypes.hpp"
#include "tts/kokoro/DedaduRavTestSupport.hpp"

namespace sonaveil::kokorotest {

using platform::ml::CallableModel;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using Type = MultiArrayDataType;

// Tests step through audio by this many samples to read one value per frame; 8 frames make 4800
// samples.
inline constexpr std::int64_t kSamplesPerFrame = 600;

// What the stages saw and how the durations come out.
struct StageScript {
    // Durations for the given ids; default 2 frames per token.
    std::function<std::vector<float>(const std::vector<std::int32_t>& ids)> durations;
    // Outputs a stage leaves out ("postAlbert/t_en").
    std::set<std::string> omitted;
    // Guards ran, styleS, styleTimbre and speed, which stages write and tests read.
    std::mutex mutex;
    // Stages in call order, appended before each body runs, so a stage whose input check throws
    // still appears.
    std::vector<DedaduRavStage> ran;
    std::vector<float> styleS;       // as postAlbert saw it
    std::vector<float> styleTimbre;  // as noise saw it
    // The first speed value postAlbert received.
    float speed = 0;
};

// Reads every element as float, so int32 ids come back as float values.
inline std::vector<float> valuesOf(const MultiArray& array) {
    return array.floatValues(array.count());
}

// The input, required with this type and shape (-1: any extent).
inline MultiArray input(const FeatureProvider& in, const std::string& name, Type type,
                        const platform::ml::Shape& shape) {
    const auto value = in.featureValue(name);
    // A missing feature and one that is not a multi-array both count as missing.
    const MultiArray* array = value ? value->multiArray() : nullptr;
    if (array == nullptr) throw std::invalid_argument("missing input " + name);
    if (array->dataType() != type) throw std::invalid_argument("wrong element type of " + name);
    // Rank must match, and every non-negative extent must equal the actual one: {1, -1} accepts
    // {1, 7} but rejects {7} and {2, 7}.
    bool fits = array->shape().size() == shape.size();
    for (std::size_t k = 0; fits && k < shape.size(); ++k)
        fits = shape[k] < 0 || shape[k] == array->shape()[k];
    if (!fits) throw std::invalid_argument(name + " has shape " + array->shapeDescription());
    return *array;
}

inline MultiArray arrayOf(const std::vector<float>& values, Type type,
                          platform::ml::Shape shape = {}) {
    // Without a shape, the values form one row, {1, n}. Otherwise they fill the given shape in
    // flat order, as d fills {1, t, 2} from 2t values.
    if (shape.empty()) shape = {1, static_cast<std::int64_t>(values.size())};
    MultiArray out(shape, type);
    for (std::size_t k = 0; k < values.size(); ++k)
        out.setValue(static_cast<std::int64_t>(k), values[k]);
    return out;
}

inline std::shared_ptr<Model> stageModel(
    DedaduRavStage stage, std::shared_ptr<StageScript> script,
    std::function<Model::Features(const FeatureProvider&)> body) {
    // The stage is recorded under the mutex before the body runs; the body's outputs are filtered
    // afterwards.
    return CallableModel::make({}, [=](const FeatureProvider& in, platform::ml::ModelState*) {
        {
            std::lock_guard lock(script->mutex);
            script->ran.push_back(stage);
        }
        Model::Features out = body(in);
        for (auto it = out.begin(); it != out.end();) {
            // An output is dropped when "stage/name", using the stage's raw value, is in omitted,
            // so a test can make one stage leave out one output.
            if (script->omitted.contains(std::string(toRawValue(stage)) + "/" + it->first)) {
                // erase returns the next iterator, so the loop advances only when nothing was
                // removed.
                it = out.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    });
}

inline std::map<DedaduRavStage, std::shared_ptr<Model>> stageModels(
    std::shared_ptr<StageScript> script) {
    using S = DedaduRavStage;
    std::map<S, std::shared_ptr<Model>> models;
    models[S::albert] = stageModel(S::albert, script, [](const FeatureProvider& in) {
        const auto ids = valuesOf(input(in, "input_ids", Type::int32, {1, -1}));
        const auto mask = valuesOf(input(in, "attention_mask", Type::int32, {1, -1}));
        // The mask must be all ones and as long as the ids.
        if (mask != std::vector<float>(ids.size(), 1.0f)) throw std::invalid_argument("mask");
        // bert_dur is the ids themselves, carrying them on to postAlbert.
        return Model::Features{{"bert_dur", arrayOf(ids, Type::float32)}};
    });
    models[S::postAlbert] = stageModel(S::postAlbert, script, [script](const FeatureProvider& in) {
        const MultiArray idsArray = input(in, "input_ids", Type::int32, {1, -1});
        // t, the token count, fixes the shapes required of the other inputs.
        const auto t = idsArray.shape()[1];
        const auto bert = valuesOf(input(in, "bert_dur", Type::float16, {1, t}));
        input(in, "attention_mask", Type::int32, {1, t});
        const auto style = valuesOf(input(in, "style_s", Type::float16, {1, 128}));
        const auto speed = valuesOf(input(in, "speed", Type::float16, {1}));
        std::vector<std::int32_t> ids;
        for (const float v : valuesOf(idsArray)) ids.push_back(static_cast<std::int32_t>(v));
        {
            std::lock_guard lock(script->mutex);
            script->styleS = style;
            script->speed = speed[0];
        }
        // Without a script, each token lasts 2 frames: ids 0, 1, 2, 0 give 2, 2, 2, 2, 8 frames in
        // all.
        const std::vector<float> durations =
            script->durations ? script->durations(ids) : std::vector<float>(ids.size(), 2.0f);
        // t_en echoes bert_dur, that is, the ids; d is constant filler that only has to have the
        // checked shape.
        return Model::Features{
            {"duration", arrayOf(durations, Type::float32)},
            {"d", arrayOf(std::vector<float>(ids.size() * 2, 0.5f), Type::float32, {1, t, 2})},
            {"t_en", arrayOf(bert, Type::float32)}};
    });
    models[S::alignment] = stageModel(S::alignment, script, [](const FeatureProvider& in) {
        const auto tEn = valuesOf(input(in, "t_en", Type::float16, {1, -1}));
        // d must be as long as t_en, which ties it to postAlbert's output.
        input(in, "d", Type::float16, {1, static_cast<std::int64_t>(tEn.size()), 2});
        const auto frames = valuesOf(input(in, "pred_dur", Type::int32, {1, -1}));
        std::vector<float> perFrame;
        // Each t_en value is repeated for its frame count, stopping at the shorter input: t_en 0,
        // 1, 2, 0 with 2 frames each gives 0, 0, 1, 1, 2, 2, 0, 0.
        for (std::size_t k = 0; k < frames.size() && k < tEn.size(); ++k)
            perFrame.insert(perFrame.end(), static_cast<std::size_t>(frames[k]), tEn[k]);
        // en and asr both carry the per-frame ids.
        return Model::Features{{"en", arrayOf(perFrame, Type::float32)},
                               {"asr", arrayOf(perFrame, Type::float32)}};
    });
    models[S::prosody] = stageModel(S::prosody, script, [](const FeatureProvider& in) {
        const auto en = valuesOf(input(in, "en", Type::float16, {1, -1}));
        input(in, "style_s", Type::float16, {1, 128});
        std::vector<float> twice;
        // Each frame's value is written twice, giving the 2×frames length that vocoder requires of
        // F0_curve and N_pred.
        for (const float v : en) twice.insert(twice.end(), 2, v);
        return Model::Features{{"F0", arrayOf(twice, Type::float32)},
                               {"N", arrayOf(twice, Type::float16)}};
    });
    models[S::noise] = stageModel(S::noise, script, [script](const FeatureProvider& in) {
        // Noise requires F0_curve and style_timbre as float32, while vocoder requires them as
        // float16, so each stage must get its own element type.
        const auto f0 = valuesOf(input(in, "F0_curve", Type::float32, {1, -1}));
        const auto timbre = valuesOf(input(in, "style_timbre", Type::float32, {1, 128}));
        {
            std::lock_guard lock(script->mutex);
            script->styleTimbre = timbre;
        }
        std::vector<float> perFrame;
        // Taking every second value undoes prosody's doubling, leaving one source value per frame.
        for (std::size_t k = 0; k < f0.size(); k += 2) perFrame.push_back(f0[k]);
        return Model::Features{{"x_source_0", arrayOf(perFrame, Type::float32)},
                               {"x_source_1", arrayOf(perFrame, Type::float32)}};
    });
    models[S::vocoder] = stageModel(S::vocoder, script, [](const FeatureProvider& in) {
        const auto asr = valuesOf(input(in, "asr", Type::float16, {1, -1}));
        // The frame count from asr fixes the lengths required of the other inputs.
        const auto frames = static_cast<std::int64_t>(asr.size());
        input(in, "F0_curve", Type::float16, {1, 2 * frames});
        input(in, "N_pred", Type::float16, {1, 2 * frames});
        input(in, "x_source_0", Type::float16, {1, frames});
        input(in, "x_source_1", Type::float16, {1, frames});
        input(in, "style_timbre", Type::float16, {1, 128});
        // x_pre is the per-frame ids, passed on to tail.
        return Model::Features{{"x_pre", arrayOf(asr, Type::float16)}};
    });
    models[S::tail] = stageModel(S::tail, script, [](const FeatureProvider& in) {
        const auto frames = valuesOf(input(in, "x_pre", Type::float32, {1, -1}));
        std::vector<float> audio;
        // Each frame becomes 600 equal samples holding its id.
        for (const float v : frames)
            audio.insert(audio.end(), static_cast<std::size_t>(kSamplesPerFrame), v);
        return Model::Features{{"audio", arrayOf(audio, Type::float32)}};
    });
    return models;
}

// The stage of a model folder's name, for loaders that pair folders with stand-ins.
inline std::optional<DedaduRavStage> stageOfFolder(const fs::path& folder) {
    for (const DedaduRavStage stage : allDedaduRavStages())
        if (folder.filename() == modelFileName(stage)) return stage;
    return std::nullopt;
}

// Hands out the stand-ins by folder name (other folders get `other`) and records the compute
// units asked for, by folder name.
struct LoaderLog {
    std::mutex mutex;
    // One entry per loader call, in call order, holding the folder's file name and the units in
    // its configuration.
    std::vector<std::pair<std::string, platform::ml::ComputeUnits>> loads;
    // How many times a folder name was asked for, read under the mutex while other threads may
    // still be loading.
    std::size_t count(const std::string& folder) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [name, units] : loads) n += name == folder;
        return n;
    }
};

inline DedaduRavModelStore::ModelLoader standInLoader(
    std::map<DedaduRavStage, std::shared_ptr<Model>> models, std::shared_ptr<LoaderLog> log,
    std::shared_ptr<Model> other = nullptr, bool loadFolderFirst = false) {
    // Captures the map, log and other by value, so the loader keeps them alive.
    return [=](const fs::path& folder, const platform::ml::ModelConfiguration& configuration) {
        {
            std::lock_guard lock(log->mutex);
            // Logged before any load, so a folder that then fails to load is still counted.
            log->loads.emplace_back(folder.filename().string(), configuration.computeUnits);
        }
        // The folder itself must load, so a damaged download fails as it would for real.
        if (loadFolderFirst) Model::load(folder, configuration);
        const auto stage = stageOfFolder(folder);
        // Folders that are not stages get other, which is null unless given.
        return stage ? models.at(*stage) : other;
    };
}

}  // namespace sonaveil::kokorotest
