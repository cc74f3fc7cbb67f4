#pragma once
// A synthetic Magpie engine for generation tests: small constants whose local transformer has
// zero attention and feed-forward weights, so each codebook's logits are an affine function of
// its last position, and in-process text encoder, decoder step, prefill and nanocodec models.
//
// The steering: codebook 0 sees the decoder's hidden state h; its logits are k·h[1] − k²/2 for
// code k (so it picks round(h[1])) and 1000·h[0] − 1 for the end-of-speech code. Each later
// codebook sees the embedding of the previous codebook's code r, which is [0, r + 1, 0, 0]
// (so it picks r + 1), except row 12, which is [1, 0, 0, 0] (so it picks the end-of-speech
// code). The decoder's hidden state at each step comes from the script.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ml/CallableModel.hpp"
#include "sonaveil/tts/magpie/MagpieKvCache.hpp"
#include "sonaveil/tts/magpie/MagpieModelStore.hpp"
#include "tts/magpie/MagpieTestSupport.hpp"

namespace sonaveil::magpietest {

struct EngineConfig {
    std::int64_t dModel = 4;
    std::int64_t layers = 2;
    std::int64_t heads = 2;
    std::int64_t headDim = 4;
    std::int64_t codebooks = 4;
    std::int64_t codes = 16;
    std::int64_t maxCache = 24;
    std::int64_t context = 3;
    std::int32_t bos = 14;
    std::int32_t eos = 15;
    std::int64_t textEos = 99;
};

// Row r of every codebook's embedding table feeds the next codebook.
inline std::vector<float> engineEmbeddingRow(const EngineConfig& c, std::int64_t r) {
    std::vector<float> row(static_cast<std::size_t>(c.dModel), 0.0f);
    if (r == 12) row[0] = 1;
    else if (r < 12) row[1] = static_cast<float>(r + 1);
    return row;
}

inline void writeEngineConstants(const fs::path& folder, const EngineConfig& c = {}) {
    namespace F = MagpieConstants::Files;
    namespace LT = MagpieConstants::Files::LocalTransformer;
    writeBytes(folder / "constants.json",
               nlohmann::json{{"d_model", c.dModel},
                              {"num_decoder_layers", c.layers},
                              {"num_heads", c.heads},
                              {"head_dim", c.headDim},
                              {"num_codebooks", c.codebooks},
                              {"num_codes_per_codebook", c.codes},
                              {"max_cache_length", c.maxCache},
                              {"max_text_length", 256},
                              {"audio_bos_id", c.bos},
                              {"audio_eos_id", c.eos},
                              {"speaker_context_length", c.context}}
                   .dump());
    writeBytes(folder / "tokenizer_metadata.json",
               "{\"eos_token_id\": " + std::to_string(c.textEos) + "}");
    // Speaker i's context holds i everywhere.
    for (int i = 0; i < 5; ++i) {
        writeBytes(folder / F::speakerFile(i),
                   npyBytes({c.context, c.dModel},
                            std::vector<float>(static_cast<std::size_t>(c.context * c.dModel),
                                               static_cast<float>(i))));
    }
    std::vector<float> table;
    for (std::int64_t r = 0; r < c.codes; ++r) {
        const auto row = engineEmbeddingRow(c, r);
        table.insert(table.end(), row.begin(), row.end());
    }
    for (std::int64_t k = 0; k < c.codebooks; ++k)
        writeBytes(folder / F::audioEmbeddingFile(k), npyBytes({c.codes, c.dModel}, table));

    const fs::path dir = folder / LT::localTransformerDirectory;
    const auto zeros = [](std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(n), 0.0f); };
    std::vector<float> inProj = zeros(256 * c.dModel);
    for (std::int64_t i = 0; i < c.dModel; ++i) inProj[static_cast<std::size_t>(i * c.dModel + i)] = 1;
    writeBytes(dir / LT::inProjWeightFile, npyBytes({256, c.dModel}, inProj));
    writeBytes(dir / LT::inProjBiasFile, npyBytes({256}, zeros(256)));
    writeBytes(dir / LT::posEmbFile, npyBytes({10, 256}, zeros(2560)));
    writeBytes(dir / LT::norm1WeightFile, npyBytes({256}, std::vector<float>(256, 1.0f)));
    writeBytes(dir / LT::norm2WeightFile, npyBytes({256}, std::vector<float>(256, 1.0f)));
    writeBytes(dir / LT::saQkvWeightFile, npyBytes({768, 256}, zeros(768 * 256), NpyType::float16));
    writeBytes(dir / LT::saOWeightFile, npyBytes({256, 256}, zeros(256 * 256), NpyType::float16));
    writeBytes(dir / LT::ffnConv1WeightFile, npyBytes({1024, 256}, zeros(1024 * 256), NpyType::float16));
    writeBytes(dir / LT::ffnConv2WeightFile, npyBytes({256, 1024}, zeros(1024 * 256), NpyType::float16));
    std::vector<float> weight = zeros(c.codes * 256), bias(static_cast<std::size_t>(c.codes));
    for (std::int64_t k = 0; k < c.codes; ++k) {
        weight[static_cast<std::size_t>(k * 256 + 1)] = static_cast<float>(k);
        bias[static_cast<std::size_t>(k)] = -static_cast<float>(k * k) / 2.0f;
    }
    weight[static_cast<std::size_t>(c.eos * 256 + 1)] = 0;
    weight[static_cast<std::size_t>(c.eos * 256)] = 1000;
    bias[static_cast<std::size_t>(c.eos)] = -1;
    for (std::int64_t k = 0; k < c.codebooks; ++k) {
        writeBytes(dir / LT::outProjWeightFile(k), npyBytes({c.codes, 256}, weight));
        writeBytes(dir / LT::outProjBiasFile(k), npyBytes({c.codes}, bias));
    }
}

// What the engine's models do and what they saw.
struct EngineScript {
    // Hidden state (end-of-speech flag, codebook 0's code) of the conditional pass at a step.
    std::function<std::pair<float, float>(std::int64_t step)> hidden = [](std::int64_t step) {
        return std::pair<float, float>{0.0f, static_cast<float>(step % 10)};
    };
    bool acceptsBackings = true;
    // The hidden state as every second element of a larger array.
    bool stridedHidden = false;
    bool prefillModel = true;
    // Called at the start of every codec call with its index (from 0); may block.
    std::function<void(int call)> codecGate;
    // Work each decoder step and each codec call does first (benchmarks burn time there).
    std::function<void()> stepWork, codecWork;
    // Thrown by the text encoder's call of this index (from 0), when set.
    int failingEncoderCall = -1;

    std::mutex mutex;
    std::vector<std::vector<std::int32_t>> encoderRows;  // the real ids of each text row
    std::vector<std::vector<float>> stepEmbeds;          // conditional audio_embed per loop step
    int conditionalSteps = 0, unconditionalSteps = 0, prefillCalls = 0, codecCalls = 0;
    std::atomic<int> codecFinished = 0;
};

struct EngineModels {
    std::shared_ptr<platform::ml::Model> textEncoder, step, prefill, codec;
};

inline EngineModels makeEngineModels(const std::shared_ptr<EngineScript>& script,
                                     const EngineConfig& c = {}) {
    using platform::ml::CallableModel;
    using platform::ml::FeatureProvider;
    using platform::ml::Model;
    using platform::ml::MultiArray;
    using platform::ml::MultiArrayDataType;
    using platform::ml::ModelDescription;
    EngineModels m;
    // Encoder output [1, 256, dModel]: 1 wherever the mask is set.
    m.textEncoder = CallableModel::make(ModelDescription{}, [script, c](const FeatureProvider& in,
                                                                       platform::ml::ModelState*) {
        const MultiArray ids = *in.featureValue("text_tokens")->multiArrayValue();
        const MultiArray mask = *in.featureValue("text_mask")->multiArrayValue();
        std::vector<std::int32_t> row;
        for (std::int64_t i = 0; i < ids.count(); ++i)
            if (mask[i] != 0) row.push_back(static_cast<std::int32_t>(ids[i]));
        {
            std::lock_guard lock(script->mutex);
            const int call = static_cast<int>(script->encoderRows.size());
            script->encoderRows.push_back(row);
            if (call == script->failingEncoderCall) throw std::runtime_error("encoder refused");
        }
        MultiArray out({1, 256, c.dModel}, MultiArrayDataType::float32);
        for (std::int64_t i = 0; i < 256; ++i)
            for (std::int64_t j = 0; j < c.dModel; ++j) out.setValue(i * c.dModel + j, mask[i]);
        return Model::Features{{"encoder_output", out}};
    });
    // Moves every layer's position on by one; the hidden state from the script on the
    // conditional pass (its encoder output is not zero), zeros on the unconditional one.
    ModelDescription stepDescription;
    {
        using platform::ml::FeatureDescription;
        const platform::ml::Shape cache{1, c.maxCache, c.heads, c.headDim};
        auto& outs = stepDescription.outputDescriptions;
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.layers); ++i) {
            outs.push_back(FeatureDescription::multiArray(std::string(MagpieDecoderNames::keyOutputs[i]),
                                                          cache, MultiArrayDataType::float16));
            outs.push_back(FeatureDescription::multiArray(std::string(MagpieDecoderNames::valueOutputs[i]),
                                                          cache, MultiArrayDataType::float16));
            outs.push_back(FeatureDescription::multiArray(
                std::string(MagpieDecoderNames::positionOutputs[i]), {1}, MultiArrayDataType::float16));
        }
        outs.push_back(FeatureDescription::multiArray("input", {1, 1, c.dModel},
                                                      MultiArrayDataType::float16));
    }
    m.step = CallableModel::make(
        stepDescription,
        [script, c](const FeatureProvider& in, platform::ml::ModelState*) {
            if (script->stepWork) script->stepWork();
            Model::Features out;
            std::int64_t position = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(c.layers); ++i) {
                const MultiArray p = *in.featureValue(MagpieDecoderNames::positionInput(i))->multiArrayValue();
                position = static_cast<std::int64_t>(p[0]);
                MultiArray next({1}, MultiArrayDataType::float16);
                next.setValue(0, static_cast<double>(position + 1));
                out.emplace(MagpieDecoderNames::keyOutputs[i],
                            in.featureValue(MagpieDecoderNames::cacheKInput(i))->multiArrayValue()->clone());
                out.emplace(MagpieDecoderNames::valueOutputs[i],
                            in.featureValue(MagpieDecoderNames::cacheVInput(i))->multiArrayValue()->clone());
                out.emplace(MagpieDecoderNames::positionOutputs[i], next);
            }
            const bool conditional = (*in.featureValue("encoder_output")->multiArrayValue())[0] != 0;
            MultiArray hidden({1, 1, c.dModel}, MultiArrayDataType::float16);
            if (script->stridedHidden) {
                hidden = MultiArray::view(MultiArray({1, 1, 2 * c.dModel}, MultiArrayDataType::float16),
                                          0, {1, 1, c.dModel}, {2 * c.dModel, 2 * c.dModel, 2});
            }
            const std::int64_t step = position - c.context;
            if (step >= 0) {
                std::lock_guard lock(script->mutex);
                if (conditional) {
                    ++script->conditionalSteps;
                    script->stepEmbeds.push_back(
                        in.featureValue("audio_embed")->multiArrayValue()->floatValues(c.dModel));
                    const auto [eos, code] = script->hidden(step);
                    hidden.setValue(0, eos);
                    hidden.setValue(1, code);
                } else {
                    ++script->unconditionalSteps;
                }
            }
            out.emplace("input", hidden);
            return out;
        },
        {}, platform::ml::CallableModelOptions{.acceptsOutputBackings = script->acceptsBackings});
    m.prefill = CallableModel::make(ModelDescription{}, [script, c](const FeatureProvider&,
                                                                   platform::ml::ModelState*) {
        {
            std::lock_guard lock(script->mutex);
            ++script->prefillCalls;
        }
        Model::Features out;
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.layers); ++i) {
            out.emplace(MagpieDecoderNames::prefillOutputs[i],
                        MultiArray({2, 1, c.maxCache, c.heads, c.headDim}, MultiArrayDataType::float16));
        }
        return out;
    });
    // Each frame's 1024 samples are (codebook 0's code + 1) / 100.
    m.codec = CallableModel::make(ModelDescription{}, [script](const FeatureProvider& in,
                                                               platform::ml::ModelState*) {
        int call = 0;
        {
            std::lock_guard lock(script->mutex);
            call = script->codecCalls++;
        }
        if (script->codecGate) script->codecGate(call);
        if (script->codecWork) script->codecWork();
        const MultiArray tokens = *in.featureValue("tokens")->multiArrayValue();
        const std::int64_t frames = tokens.shape()[2];
        MultiArray audio({frames * 1024}, MultiArrayDataType::float32);
        for (std::int64_t f = 0; f < frames; ++f)
            for (std::int64_t j = 0; j < 1024; ++j)
                audio.setValue(f * 1024 + j, (tokens[f] + 1) / 100.0);
        ++script->codecFinished;
        return Model::Features{{"audio", audio}};
    });
    return m;
}

// Pairs the repository's model folders with the engine's models.
inline MagpieModelStore::ModelLoader engineLoader(const EngineModels& m, bool prefill = true) {
    return [m, prefill](const fs::path& folder,
                        const platform::ml::ModelConfiguration&) -> MagpieModelStore::ModelPtr {
        const std::string name = folder.filename().string();
        if (name == "text_encoder.mlmodelc") return m.textEncoder;
        if (name == "decoder_step.mlmodelc") return m.step;
        if (name == "decoder_prefill.mlmodelc") return prefill ? m.prefill : nullptr;
        if (name.starts_with("nanocodec_decoder")) return m.codec;
        return nullptr;
    };
}

// A repository (tiny model folders, the engine's constants, the tokenizer fixtures).
inline void writeEngineRepository(const fs::path& root, const EngineConfig& c = {}) {
    writeRepository(root, {}, tokenizerFixtures());
    writeEngineConstants(root / "constants", c);
}

// A gate that holds calls until opened (or, so that a fault cannot hang the tests, for a
// minute).
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace sonaveil::magpietest
