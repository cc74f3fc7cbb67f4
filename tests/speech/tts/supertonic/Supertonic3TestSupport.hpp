/*
 * Builds the in-process model set and model folder that the synthesis tests wire into a
 * Supertonic3Manager through its loader hook. syntheticModels closes over a shared Script, which
 * tests edit between calls to change what the models answer, and a shared Recorder, into which
 * every model call pushes its inputs under the recorder's mutex. syntheticLoader hands that set
 * out by compiled-model folder name. writePlaceholderFolder lays down the model folder names,
 * tts.json and an identity unicode_indexer.json that the tests' managers are pointed at. errorOf
 * and testVoice let a test catch the typed error a call throws and pass a voice of the right
 * shapes.
 */
#pragma once
// In-process Supertonic-3 models that record what they were given: a duration predictor with
// scripted values, a text encoder, a vector estimator that adds its step to the latent and a
// vocoder answering T x chunkSize samples (or fewer); a small configuration and voice styles.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Config.hpp"
#include "sonaveil/tts/supertonic/Supertonic3ModelStore.hpp"

namespace sonaveil::supertonictest {

namespace fs = std::filesystem;
using platform::ml::CallableModel;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// The small configuration of the synthetic set: chunkSize 4, 6 latent channels.
inline constexpr const char* kSmallConfig =
    R"({"ae":{"sample_rate":100,"base_chunk_size":2},"ttl":{"chunk_compress_factor":2,"latent_dim":3}})";

// float16 makes the estimator answer a flat half-precision array; wrongCount makes it answer one
// extra frame.
enum class LatentKind { float32, float16, wrongCount };

struct Script {
    // Each predictor call returns the whole list, however many chunks the text has.
    std::vector<float> durations = {0.5f};  // one scripted list, used for every call
    LatentKind latent = LatentKind::float32;
    // Samples per latent frame the vocoder answers (the configuration's chunk size), less
    // `vocoderShortBy`.
    std::int64_t chunkSize = 4;
    std::int64_t vocoderShortBy = 0;
    // When set, the estimator returns no outputs at all.
    bool estimatorOmitsOutput = false;
    // Read only when syntheticModels builds the set, so it must be set before the manager is
    // created.
    std::int64_t channels = 6;  // C of the configuration the models are made for
};

// An input the model takes only in this shape; a dimension of -1 is the latent length T,
// any size from 1 up.
inline platform::ml::FeatureDescription input(const std::string& name, platform::ml::Shape shape,
                                              MultiArrayDataType type = MultiArrayDataType::float32) {
    // Each input takes only the declared shape: fixed extents are pinned to themselves and a -1 is
    // open from 1 upward.
    auto d = platform::ml::FeatureDescription::multiArray(name, shape, type);
    d.multiArrayConstraint->shapeConstraintType = platform::ml::ShapeConstraintType::range;
    for (const std::int64_t extent : shape) {
        d.multiArrayConstraint->sizeRangeForDimension.push_back(
            extent < 0 ? platform::ml::SizeRange{1, std::nullopt} : platform::ml::SizeRange{extent, extent});
    }
    return d;
}

inline platform::ml::ModelDescription inputs(std::vector<platform::ml::FeatureDescription> list) {
    platform::ml::ModelDescription d;
    d.inputDescriptions = std::move(list);
    return d;
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::map<std::string, MultiArray>> duration, encoder, estimator, vocoder;
    // The text embedding the encoder handed out, to compare by identity.
    std::vector<MultiArray> embeddings;
    // Not read by any code here.
    std::atomic<int> calls{0};

    // The number of model calls recorded so far across all four models.
    std::size_t total() {
        std::lock_guard lock(mutex);
        return duration.size() + encoder.size() + estimator.size() + vocoder.size();
    }
};

// Reads each element through value() and narrows it to float.
inline std::vector<float> values(const MultiArray& array) {
    std::vector<float> out;
    for (std::int64_t i = 0; i < array.count(); ++i) out.push_back(static_cast<float>(array.value(i)));
    return out;
}

// Records every multi-array input; the default clone keeps the record unchanged if the caller
// later reuses the array, while keepIdentity keeps the same array so tests can check identity.
// Inputs that are not multi-arrays are skipped.
inline std::map<std::string, MultiArray> seen(const FeatureProvider& in, bool keepIdentity = false) {
    std::map<std::string, MultiArray> out;
    for (const std::string& name : in.featureNames()) {
        const auto array = in.featureValue(name)->multiArrayValue();
        if (array) out.emplace(name, keepIdentity ? *array : array->clone());
    }
    return out;
}

struct SyntheticSet {
    std::shared_ptr<Model> durationPredictor, textEncoder, vectorEstimator, vocoder;
};

inline SyntheticSet syntheticModels(std::shared_ptr<Script> script, std::shared_ptr<Recorder> rec) {
    const auto ids = input("text_ids", {1, 128}, MultiArrayDataType::int32);
    const auto mask = input("text_mask", {1, 1, 128});
    const auto ttl = input("style_ttl", {1, 50, 256});
    // Captured once, so the estimator's and vocoder's declared channel count stays fixed for this
    // set.
    const auto c = script->channels;
    SyntheticSet set;
    set.durationPredictor = CallableModel::make(inputs({ids, mask, input("style_dp", {1, 8, 16})}), [script, rec](const FeatureProvider& in, auto*) {
        {
            std::lock_guard lock(rec->mutex);
            rec->duration.push_back(seen(in));
        }
        // One duration per scripted value, in a flat float32 array.
        MultiArray d({static_cast<std::int64_t>(script->durations.size())}, MultiArrayDataType::float32);
        for (std::size_t i = 0; i < script->durations.size(); ++i)
            d.setValue(static_cast<std::int64_t>(i), script->durations[i]);
        return Model::Features{{"duration", d}};
    });
    set.textEncoder = CallableModel::make(inputs({ids, mask, ttl}), [rec](const FeatureProvider& in, auto*) {
        // A new array on each call, also kept in the recorder so tests can check that this same
        // array reaches every estimator step.
        MultiArray emb({1, 4, 2}, MultiArrayDataType::float32);
        std::lock_guard lock(rec->mutex);
        rec->encoder.push_back(seen(in));
        rec->embeddings.push_back(emb);
        return Model::Features{{"text_emb", emb}};
    });
    set.vectorEstimator = CallableModel::make(
        inputs({input("noisy_latent", {1, c, -1}), input("text_emb", {1, 4, 2}), ttl,
                input("latent_mask", {1, 1, -1}), mask, input("current_step", {1}),
                input("total_step", {1})}),
        [script, rec](const FeatureProvider& in, auto*) {
        const MultiArray latent = *in.featureValue("noisy_latent")->multiArrayValue();
        const float step = static_cast<float>(in.featureValue("current_step")->multiArrayValue()->value(0));
        {
            std::lock_guard lock(rec->mutex);
            // Kept by identity so the text_emb handle can be compared with the one the encoder
            // handed out.
            rec->estimator.push_back(seen(in, true));
        }
        Model::Features out;
        // Returning no features tests the error for a missing denoised_latent output.
        if (script->estimatorOmitsOutput) return out;
        const auto type = script->latent == LatentKind::float16 ? MultiArrayDataType::float16
                                                                : MultiArrayDataType::float32;
        platform::ml::Shape shape = latent.shape();
        // The extra frame is left unset, since the loop below writes only the input's count of
        // values.
        if (script->latent == LatentKind::wrongCount) shape.back() += 1;
        if (script->latent == LatentKind::float16) shape = {latent.count()};  // flat, other type
        MultiArray next(shape, type);
        // Adding the step index lets tests read how many steps ran and in what order.
        for (std::int64_t i = 0; i < latent.count(); ++i) next.setValue(i, latent.value(i) + step);
        out.emplace("denoised_latent", next);
        return out;
    });
    set.vocoder = CallableModel::make(inputs({input("latent", {1, c, -1})}), [script, rec](const FeatureProvider& in, auto*) {
        const MultiArray latent = *in.featureValue("latent")->multiArrayValue();
        {
            std::lock_guard lock(rec->mutex);
            rec->vocoder.push_back(seen(in));
        }
        const std::int64_t count =
            std::max<std::int64_t>(latent.shape().back() * script->chunkSize - script->vocoderShortBy, 0);
        MultiArray wav({1, count}, MultiArrayDataType::float32);
        for (std::int64_t i = 0; i < count; ++i) wav.setValue(i, 1.0);
        return Model::Features{{"wav", wav}};
    });
    return set;
}

// A loader handing out the synthetic models by folder name.
inline Supertonic3ModelStore::ModelLoader syntheticLoader(SyntheticSet set,
                                                          std::shared_ptr<std::vector<std::string>> loads = nullptr) {
    // Any folder name other than the first three receives the vocoder.
    return [set, loads](const fs::path& folder, const platform::ml::ModelConfiguration&) {
        const std::string name = folder.filename().string();
        if (loads) loads->push_back(name);
        if (name == "TextEncoder.mlmodelc") return set.textEncoder;
        if (name == "DurationPredictor.mlmodelc") return set.durationPredictor;
        if (name == "VectorEstimator.mlmodelc") return set.vectorEstimator;
        return set.vocoder;
    };
}

inline void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // Binary mode writes the text's bytes unchanged.
    std::ofstream(file, std::ios::binary) << text;
}

// An identity table: scalar v has id v (first `size` scalars).
inline std::string identityIndexer(std::size_t size = 0x3200) {
    nlohmann::json table = nlohmann::json::array();
    for (std::size_t i = 0; i < size; ++i) table.push_back(i);
    return table.dump();
}

// A complete model folder whose compiled models are empty folders (for a loader that does not
// read them).
inline void writePlaceholderFolder(const fs::path& folder, const std::string& config = kSmallConfig) {
    for (const char* name : {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc",
                             "VectorEstimator.mlmodelc", "Vocoder.mlmodelc"}) {
        fs::create_directories(folder / name);
    }
    writeFile(folder / "tts.json", config);
    writeFile(folder / "unicode_indexer.json", identityIndexer());
}

// The data is one rows x columns matrix nested inside a single outer array, alongside the given
// dims and a float32 type tag.
inline nlohmann::json componentJson(std::int64_t rows, std::int64_t columns, float value,
                                    std::vector<std::int64_t> dims) {
    nlohmann::json data = nlohmann::json::array();
    nlohmann::json outer = nlohmann::json::array();
    for (std::int64_t r = 0; r < rows; ++r) outer.push_back(std::vector<float>(static_cast<std::size_t>(columns), value));
    data.push_back(outer);
    return {{"data", data}, {"dims", dims}, {"type", "float32"}};
}

// Rows and dims are parameters so a style whose data and declared shape disagree can be built.
inline std::string voiceStyleJson(std::int64_t ttlRows = 50, std::vector<std::int64_t> ttlDims = {1, 50, 256},
                                  std::vector<std::int64_t> dpDims = {1, 8, 16}) {
    return nlohmann::json{{"style_ttl", componentJson(ttlRows, 256, 0.25f, ttlDims)},
                          {"style_dp", componentJson(8, 16, 0.5f, dpDims)},
                          {"version", "3"}}
        .dump();
}

// The Supertonic3Error the call throws (a failure when it throws none).
template <class F>
Supertonic3Error errorOf(F&& f) {
    try {
        f();
    } catch (const Supertonic3Error& e) {
        return e;
    }
    ADD_FAILURE() << "no Supertonic3Error";
    return Supertonic3Error::emptyText();
}

// A voice with the expected shapes, built in memory.
inline Supertonic3VoiceStyle testVoice() {
    // 12800 is 50 x 256 ttl values and 128 is 8 x 16 dp values, matching the dims beside them.
    return {"test", std::vector<float>(12800, 0.25f), {1, 50, 256}, std::vector<float>(128, 0.5f), {1, 8, 16}};
}

}  // namespace sonaveil::supertonictest
