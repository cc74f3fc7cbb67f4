#pragma once
// PocketTTS model-store fixtures: a tiny compiled language pack and Mimi encoder written with the
// model writer, placeholder packs for download tests, and in-process models whose answers show
// what they were given (a cond_step that marks its conditioning in the cache, a Mimi decoder
// whose audio carries the latent and a state counter, an encoder of H conditioning frames).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/hub/HubTestSupport.hpp"
#include "ml/CallableModel.hpp"
#include "ml/MultiArray.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstants.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsLayerKeys.hpp"
#include "tts/pocket_tts/support/PocketTtsTestSupport.hpp"

namespace sonaveil::pockettest {

using platform::ml::CallableModel;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::testing::ModelWriter;

// The recording log is installed before any test runs: the library's loggers are made once,
// on first use, and keep the system log they were made with.
inline const auto kRecordingLogInstalled = hubtest::RecordingLog::shared();

// The model repository as the hub serves it.
inline const std::string kRemote = "Veltrion/pocket-tts-coreml";

// The error f throws, if it is an E.
template <class E, class F>
std::optional<E> caught(F&& f) {
    try {
        f();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

inline const platform::ml::Shape kCacheShape = {2, 1, 512, 16, 64};

// Generated names as the converter writes them: caches "new_cache_<2i+1>_…", positions ending
// in the layer.
inline std::string cacheOutput(std::int64_t layer) {
    return "new_cache_" + std::to_string(2 * layer + 1) + "_out";
}
inline std::string positionOutput(std::int64_t layer) { return "new_position_" + std::to_string(layer); }

// --- compiled models ---

// Every cache passes through; every position advances by one.
inline void addLayers(ModelWriter& w, std::int64_t layers) {
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        w.input("cache" + n, "fp32", kCacheShape).input("position" + n, "fp32", {1});
    }
}
inline void addLayerOutputs(ModelWriter& w, std::int64_t layers) {
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        w.op(cacheOutput(i), ModelWriter::type("fp32", kCacheShape), "add",
             {{"x", "cache" + n}, {"y", ModelWriter::fp32(0)}});
        w.op(positionOutput(i), ModelWriter::type("fp32", {1}), "add",
             {{"x", "position" + n}, {"y", ModelWriter::fp32(1)}});
        w.output(cacheOutput(i)).output(positionOutput(i));
    }
}

inline void writeCondStep(const fs::path& folder, std::int64_t layers) {
    ModelWriter w;
    w.input("conditioning", "fp32", {1, 1, 1024});
    addLayers(w, layers);
    addLayerOutputs(w, layers);
    w.write(folder);
}

inline void writeFlowLMStep(const fs::path& folder, std::int64_t layers) {
    ModelWriter w;
    w.input("sequence", "fp32", {1, 1, 32}).input("bos_emb", "fp32", {32});
    addLayers(w, layers);
    w.op("row", ModelWriter::type("fp32", {1, 32}), "reshape",
         {{"x", "sequence"}, {"shape", ModelWriter::ints({1, 32})}});
    w.weight("tw", "fp32", {1024, 32}, std::vector<float>(1024 * 32, 0.0f));
    w.op("t2", ModelWriter::type("fp32", {1, 1024}), "linear", {{"x", "row"}, {"weight", "tw"}});
    w.op("transformer_out", ModelWriter::type("fp32", {1, 1, 1024}), "reshape",
         {{"x", "t2"}, {"shape", ModelWriter::ints({1, 1, 1024})}});
    w.weight("ew", "fp32", {1, 32}, std::vector<float>(32, 1.0f));
    w.op("e2", ModelWriter::type("fp32", {1, 1}), "linear", {{"x", "row"}, {"weight", "ew"}});
    w.op("eos_logit", ModelWriter::type("fp32", {1, 1, 1}), "reshape",
         {{"x", "e2"}, {"shape", ModelWriter::ints({1, 1, 1})}});
    w.output("transformer_out").output("eos_logit");
    addLayerOutputs(w, layers);
    w.write(folder);
}

inline void writeFlowDecoder(const fs::path& folder) {
    ModelWriter w;
    w.input("transformer_out", "fp32", {1, 1024}).input("latent", "fp32", {1, 32});
    w.input("s", "fp32", {1, 1}).input("t", "fp32", {1, 1});
    w.op("velocity", ModelWriter::type("fp32", {1, 32}), "mul",
         {{"x", "latent"}, {"y", ModelWriter::fp32(0)}});
    w.output("velocity").write(folder);
}

// Audio sample j is latent[j mod 32]; each state tensor comes back one higher.
inline void writeMimiDecoder(const fs::path& folder) {
    ModelWriter w;
    w.input("latent", "fp32", {1, 32});
    w.input("upsample_partial", "fp32", {1, 2, 3}).input("attn0_offset", "fp32", {1});
    std::vector<float> pick(1920 * 32, 0.0f);
    for (std::size_t j = 0; j < 1920; ++j) pick[j * 32 + j % 32] = 1.0f;
    w.weight("pick", "fp32", {1920, 32}, pick);
    w.op("a2", ModelWriter::type("fp32", {1, 1920}), "linear", {{"x", "latent"}, {"weight", "pick"}});
    w.op("audio", ModelWriter::type("fp32", {1, 1, 1920}), "reshape",
         {{"x", "a2"}, {"shape", ModelWriter::ints({1, 1, 1920})}});
    w.op("var_7", ModelWriter::type("fp32", {1, 2, 3}), "add",
         {{"x", "upsample_partial"}, {"y", ModelWriter::fp32(1)}});
    w.op("var_9", ModelWriter::type("fp32", {1}), "add",
         {{"x", "attn0_offset"}, {"y", ModelWriter::fp32(1)}});
    w.output("audio").output("var_7").output("var_9").write(folder);
}

// The conditioning frames are the first 125 x 1024 samples of the window.
inline void writeMimiEncoder(const fs::path& folder) {
    ModelWriter w;
    w.input("audio", "fp32", {1, 1, 240000});
    w.op("head", ModelWriter::type("fp32", {1, 1, 128000}), "slice_by_index",
         {{"x", "audio"}, {"begin", ModelWriter::ints({0, 0, 0})},
          {"end", ModelWriter::ints({1, 1, 128000})}});
    w.op("conditioning", ModelWriter::type("fp32", {1, 125, 1024}), "reshape",
         {{"x", "head"}, {"shape", ModelWriter::ints({1, 125, 1024})}});
    w.output("conditioning").write(folder);
}

// The Mimi decoder's starting state: upsample_partial 0.5 … 5.5, attn0_offset 7.
inline void writeMimiInitState(const fs::path& languageFolder) {
    const fs::path state = languageFolder / "constants_bin" / "mimi_init_state";
    writeBytes(state / "upsample_partial.bin", floatBytes({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
    writeBytes(state / "attn0_offset.bin", floatBytes({7.0f}));
}

// A language pack that loads and runs: both flow-model variants, constants, voice "alba" of
// `layers` layers with S = 2 and offsets 10 + layer, and the Mimi starting state.
inline void writeCompiledPack(const fs::path& languageFolder, std::int64_t layers = 6) {
    writeCondStep(languageFolder / "cond_step.mlmodelc", layers);
    writeFlowLMStep(languageFolder / "flowlm_step.mlmodelc", layers);
    writeFlowLMStep(languageFolder / "flowlm_stepv2.mlmodelc", layers);
    writeFlowDecoder(languageFolder / "flow_decoder.mlmodelc");
    writeMimiDecoder(languageFolder / "mimi_decoder.mlmodelc");
    writeLanguagePack(languageFolder, static_cast<std::int64_t>(smallVocabulary().size()));
    writeBytes(languageFolder / "constants_bin" / "alba.safetensors",
               safetensors(voiceTensors(static_cast<int>(layers))));
    writeMimiInitState(languageFolder);
}

// A pack whose models are placeholders (for downloads and in-process loaders).
inline void writePlaceholderPack(const fs::path& languageFolder, bool withBosBeforeVoice = true) {
    for (const char* model : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc",
                              "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc"}) {
        writeBytes(languageFolder / model / "coremldata.bin", bytesOf(model));
    }
    writeLanguagePack(languageFolder, static_cast<std::int64_t>(smallVocabulary().size()),
                      withBosBeforeVoice);
}

// --- in-process models ---

inline platform::ml::ModelDescription describe(const FeatureList& inputs, const FeatureList& outputs) {
    platform::ml::ModelDescription description;
    for (const auto& [name, shape] : inputs) {
        description.inputDescriptions.push_back(platform::ml::FeatureDescription::multiArray(name, shape));
    }
    for (const auto& [name, shape] : outputs) {
        description.outputDescriptions.push_back(platform::ml::FeatureDescription::multiArray(name, shape));
    }
    return description;
}

inline MultiArray inputArray(const FeatureProvider& in, const std::string& name) {
    return *in.featureValue(name)->multiArrayValue();
}

// The conditioning values each cond_step call was given, in call order.
struct CondRecorder {
    std::mutex mutex;
    std::vector<std::vector<float>> conditionings;
    std::vector<float> firstValues() {
        std::lock_guard lock(mutex);
        std::vector<float> out;
        for (const auto& c : conditionings) out.push_back(c.empty() ? -1.0f : c[0]);
        return out;
    }
};

// For each layer: a new cache array equal to the old one with conditioning[0] written at key
// [0, 0, p, 0, 0] (p the layer's position), and position + 1. `omit` leaves one output out.
inline std::shared_ptr<Model> markingCondStep(std::int64_t layers,
                                              std::shared_ptr<CondRecorder> recorder = nullptr,
                                              const std::string& omit = "") {
    FeatureList outputs;
    for (std::int64_t i = 0; i < layers; ++i) {
        if (cacheOutput(i) != omit) outputs.push_back({cacheOutput(i), kCacheShape});
        if (positionOutput(i) != omit) outputs.push_back({positionOutput(i), {1}});
    }
    return CallableModel::make(
        describe({{"conditioning", {1, 1, 1024}}}, outputs),
        [layers, recorder, omit](const FeatureProvider& in, platform::ml::ModelState*) {
            const MultiArray conditioning = inputArray(in, "conditioning");
            if (recorder) {
                std::lock_guard lock(recorder->mutex);
                recorder->conditionings.push_back(conditioning.floatValues(conditioning.count()));
            }
            Model::Features out;
            for (std::int64_t i = 0; i < layers; ++i) {
                const MultiArray cache = inputArray(in, "cache" + std::to_string(i)).clone();
                const MultiArray position = inputArray(in, "position" + std::to_string(i));
                const auto p = static_cast<std::int64_t>(position.value(0));
                if (p >= 0 && p < 512) cache.setValue(p * 1024, conditioning.value(0));
                MultiArray next({1}, MultiArrayDataType::float32);
                next.setValue(0, position.value(0) + 1);
                if (cacheOutput(i) != omit) out.emplace(cacheOutput(i), cache);
                if (positionOutput(i) != omit) out.emplace(positionOutput(i), next);
            }
            return out;
        });
}

// Audio sample j = latent[j mod 32] + 100 x counter, where counter is the state tensor
// "attn0_offset"; the state comes back with the counter one higher and "upsample_partial"
// doubled. `audioType` sets the audio's element type.
inline std::shared_ptr<Model> countingMimiDecoder(MultiArrayDataType audioType = MultiArrayDataType::float32) {
    return CallableModel::make(
        describe({{"latent", {1, 32}}, {"upsample_partial", {1, 2, 3}}, {"attn0_offset", {1}}},
                 {{"audio", {1, 1, 1920}}, {"var_7", {1, 2, 3}}, {"var_9", {1}}}),
        [audioType](const FeatureProvider& in, platform::ml::ModelState*) {
            const MultiArray latent = inputArray(in, "latent");
            const MultiArray counter = inputArray(in, "attn0_offset");
            const MultiArray partial = inputArray(in, "upsample_partial");
            MultiArray audio({1, 1, 1920}, audioType);
            for (std::int64_t j = 0; j < 1920; ++j) {
                audio.setValue(j, latent.value(j % 32) + 100 * counter.value(0));
            }
            MultiArray nextCounter({1}, MultiArrayDataType::float32);
            nextCounter.setValue(0, counter.value(0) + 1);
            MultiArray nextPartial = partial.clone();
            for (std::int64_t k = 0; k < nextPartial.count(); ++k) {
                nextPartial.setValue(k, 2 * partial.value(k));
            }
            return Model::Features{{"audio", audio}, {"var_7", nextPartial}, {"var_9", nextCounter}};
        });
}

inline const std::vector<PocketTtsMimiKeys::StatePair> kMimiMapping = {
    {"upsample_partial", "var_7"}, {"attn0_offset", "var_9"}};

// An encoder of `frames` conditioning frames whose value [0, h, d] is the window's sample
// h * 1024 + d, in `type`; `width` other than 1024 or `rank` other than 3 make a wrong layout.
// `transposed` answers float32 frames stored column by column (strides [.., 1, frames]).
inline std::shared_ptr<Model> echoEncoder(std::int64_t frames,
                                          MultiArrayDataType type = MultiArrayDataType::float32,
                                          std::int64_t width = 1024, std::size_t rank = 3,
                                          bool transposed = false) {
    const platform::ml::Shape shape =
        rank == 3 ? platform::ml::Shape{1, frames, width} : platform::ml::Shape{frames, width};
    return CallableModel::make(
        describe({{"audio", {1, 1, 240000}}}, {{"conditioning", shape}}),
        [shape, type, transposed, frames, width](const FeatureProvider& in, platform::ml::ModelState*) {
            const MultiArray audio = inputArray(in, "audio");
            const float* samples = audio.dataAs<float>();
            if (transposed) {
                auto* memory = new float[static_cast<std::size_t>(frames * width)];
                for (std::int64_t h = 0; h < frames; ++h) {
                    for (std::int64_t d = 0; d < width; ++d) memory[d * frames + h] = samples[h * width + d];
                }
                MultiArray out(memory, shape, MultiArrayDataType::float32, {frames * width, 1, frames},
                               [](void* p) { delete[] static_cast<float*>(p); });
                return Model::Features{{"conditioning", out}};
            }
            MultiArray out(shape, type);
            for (std::int64_t i = 0; i < out.count() && i < audio.count(); ++i) {
                out.setValue(i, samples[i]);
            }
            return Model::Features{{"conditioning", out}};
        });
}

}  // namespace sonaveil::pockettest
