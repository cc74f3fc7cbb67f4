/*
 * Builds synthetic StyleTTS2 stages and the plumbing tests need around them. syntheticStages maps
 * each stage's folder name to a callable model that records its inputs in a shared Recorder and
 * computes its outputs from a shared Script. syntheticLoader turns that map into the store's
 * ModelLoader and refuses any folder that writeModelFolder has not populated. The stages are
 * coupled through the recorder: the duration predictor reads the token ids of the latest
 * text_encoder call, so the encoder must have run on the same recorder first. spelledSamples gives
 * the waveform these stages should yield, errorOf catches the StyleTTS2Error a call throws, and
 * styleRepo lays the same folders out as a fake hub repository.
 */
#pragma once
// In-process StyleTTS2 stages with the stage contracts' names, types and shapes, small widths
// (E = 2, H = 4, C = 3, D = 2, K = 8) and scripted behaviour: the text encoder gives each
// token's id as its features, the duration predictor's logits sum (through the sigmoid) to
// scripted durations, decoder_pre carries the aligned "asr" row 0 twice per frame and
// decoder_upsample gives 150 samples per position carrying it. So the samples spell the
// tokens and their durations. Also placeholder model folders and the hub repositories.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/hub/HubTestSupport.hpp"
#include "ml/CallableModel.hpp"
#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Constants.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2ModelStore.hpp"

namespace sonaveil::styletts2test {

namespace fs = std::filesystem;
using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::ModelDescription;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

// These are the narrow widths of the synthetic embedding, hidden, d_en channel, prosody and logit
// axes. kK = 8 also bounds the durations the logits can express.
inline constexpr std::int64_t kE = 2, kH = 4, kC = 3, kD = 2, kK = 8;
// decoder_pre yields two positions per frame, so 150 samples per position make up the 300 samples
// per frame of the hop.
inline constexpr std::int64_t kSamplesPerPosition = 150;

// The duration the synthetic predictor gives a token id unless a test scripts others.
inline std::int64_t defaultDuration(std::int32_t id) { return 1 + id % 3; }

// Selects what bertModel returns: its normal two outputs, an extra third output, or a d_en one
// column longer than its length.
enum class BertKind { good, threeOutputs, wrongDEn };

struct Script {
    std::function<std::int64_t(std::int32_t id)> duration = defaultDuration;
    BertKind bert = BertKind::good;
    // The number of values in the reference style; 256 splits into the two 128-value halves.
    std::int64_t refStyleValues = 256;
    std::int64_t prosodyExtra = 0;  // prosody values beyond T x D
    // How many positions x_pre falls short of two per frame.
    std::int64_t decoderPreShortBy = 0;
    bool durationNaN = false;
    bool encoderDeclaresNoOutput = false;
    std::optional<std::int64_t> waveformLength;  // in place of 150 per position
};

// The inputs each stage got, by stage name, call after call.
struct Recorder {
    // Guards calls; the duration predictor also locks it directly to read the encoder's latest
    // tokens.
    std::mutex mutex;
    std::map<std::string, std::vector<std::map<std::string, MultiArray>>> calls;
    // Keeps each multi-array input under its feature name, skipping features of other kinds, and
    // appends the map to the stage's list.
    void record(const std::string& stage, const FeatureProvider& in) {
        std::map<std::string, MultiArray> seen;
        for (const std::string& name : in.featureNames()) {
            if (const auto array = in.featureValue(name)->multiArrayValue()) seen.emplace(name, array->clone());
        }
        std::lock_guard lock(mutex);
        calls[stage].push_back(std::move(seen));
    }
    // Returns the latest inputs of a stage; std::map::at throws std::out_of_range when the stage
    // never ran.
    std::map<std::string, MultiArray> last(const std::string& stage) {
        std::lock_guard lock(mutex);
        return calls.at(stage).back();
    }
    // Returns 0 for a stage that never ran, rather than throwing as last does.
    std::size_t count(const std::string& stage) {
        std::lock_guard lock(mutex);
        return calls.contains(stage) ? calls.at(stage).size() : 0;
    }
};

// An input taken only in this shape and type; -1 is any extent from 1 up.
inline FeatureDescription input(const std::string& name, Shape shape,
                                MultiArrayDataType type = MultiArrayDataType::float32) {
    auto d = FeatureDescription::multiArray(name, shape, type);
    // The range constraint fixes each given extent exactly, while −1 allows any extent from 1 up
    // with no upper bound.
    d.multiArrayConstraint->shapeConstraintType = platform::ml::ShapeConstraintType::range;
    for (const std::int64_t extent : shape) {
        d.multiArrayConstraint->sizeRangeForDimension.push_back(
            extent < 0 ? platform::ml::SizeRange{1, std::nullopt} : platform::ml::SizeRange{extent, extent});
    }
    return d;
}

// Outputs are declared by name with an empty shape; an empty list declares none.
inline ModelDescription describe(std::vector<FeatureDescription> inputs, std::vector<std::string> outputs) {
    ModelDescription d;
    d.inputDescriptions = std::move(inputs);
    for (const auto& name : outputs) d.outputDescriptions.push_back(FeatureDescription::multiArray(name, {}));
    return d;
}

// Fills the array in flat index order from value(i).
inline MultiArray filled(Shape shape, const std::function<float(std::int64_t)>& value,
                         MultiArrayDataType type = MultiArrayDataType::float32) {
    MultiArray array(std::move(shape), type);
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, value(i));
    return array;
}

inline MultiArray arrayOf(const FeatureProvider& in, const std::string& name) {
    return *in.featureValue(name)->multiArrayValue();
}

struct Stages {
    // Keyed by folder file name, which the loader looks up.
    std::map<std::string, std::shared_ptr<Model>> byFolder;
};

// Builds a bert stage of fixed length l. Its tokens and attention_mask are int32 [1, l], its
// bert_hidden is [1, l, kH] rising in steps of 0.01, and its d_en is [1, kC, l] unless the script
// asks for the wrong width.
inline std::shared_ptr<Model> bertModel(std::int64_t l, std::shared_ptr<Script> script,
                                        std::shared_ptr<Recorder> rec) {
    const auto i32 = MultiArrayDataType::int32;
    return CallableModel::make(
        describe({input("tokens", {1, l}, i32), input("attention_mask", {1, l}, i32)}, {}),
        [l, script, rec](const FeatureProvider& in, auto*) {
            rec->record("bert", in);
            Model::Features out;
            out.emplace("bert_hidden", filled({1, l, kH}, [](std::int64_t i) { return 0.01f * static_cast<float>(i); }));
            const Shape dEn = script->bert == BertKind::wrongDEn ? Shape{1, kC, l + 1} : Shape{1, kC, l};
            // Column t of every row is t + 100 * row, so the crop shows.
            out.emplace("d_en", filled(dEn, [&](std::int64_t i) {
                            // Flat index i lies in row i / width and column i % width.
                            return static_cast<float>(i % dEn[2] + 100 * (i / dEn[2]));
                        }));
            if (script->bert == BertKind::threeOutputs) out.emplace("extra", filled({1}, [](auto) { return 0.0f; }));
            return out;
        });
}

inline std::shared_ptr<Model> samplerModel(std::int64_t l, std::shared_ptr<Recorder> rec) {
    return CallableModel::make(
        describe({input("noise_init", {1, 1, 256}), input("noises_aux", {4, 1, 1, 256}),
                  input("embedding", {1, l, kH}), input("features", {1, 256})},
                 {"predicted_style"}),
        [rec](const FeatureProvider& in, auto*) {
            rec->record("fused_diffusion_sampler", in);
            return Model::Features{{"predicted_style", filled({1, 256}, [](auto) { return 1.0f; })}};
        });
}

inline Stages syntheticStages(std::shared_ptr<Script> script, std::shared_ptr<Recorder> rec) {
    const auto i32 = MultiArrayDataType::int32;
    Stages s;
    s.byFolder["text_encoder_fp16.mlmodelc"] = CallableModel::make(
        describe({input("tokens", {1, -1}, i32), input("input_lengths", {1}, i32), input("text_mask", {1, -1})},
                 script->encoderDeclaresNoOutput ? std::vector<std::string>{} : std::vector<std::string>{"text_features", "a_unused"}),
        [rec](const FeatureProvider& in, auto*) {
            rec->record("text_encoder", in);
            const MultiArray tokens = arrayOf(in, "tokens");
            const std::int64_t t = tokens.count();
            Model::Features out;
            // Each of the kE rows repeats the token ids, so the features can still be read as ids
            // downstream.
            out.emplace("text_features", filled({1, kE, t}, [&](std::int64_t i) { return static_cast<float>(tokens.value(i % t)); }));
            out.emplace("a_unused", filled({1}, [](auto) { return -1.0f; }));
            return out;
        });
    // Inputs of up to 57 tokens use these unbucketed folders at length 57.
    s.byFolder["bert_fp16.mlmodelc"] = bertModel(57, script, rec);
    s.byFolder["fused_diffusion_sampler_fp16.mlmodelc"] = samplerModel(57, rec);
    for (const std::int64_t bucket : {64, 128, 256}) {
        s.byFolder["bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"] = bertModel(bucket, script, rec);
        s.byFolder["fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc"] = samplerModel(bucket, rec);
    }
    // The reference style is 0.5 everywhere, with refStyleValues values.
    s.byFolder["ref_encoder_fp16.mlmodelc"] = CallableModel::make(
        describe({input("mel", {1, 1, 80, -1})}, {"ref_style"}), [script, rec](const FeatureProvider& in, auto*) {
            rec->record("ref_encoder", in);
            // Half precision, to be read through its element type.
            return Model::Features{{"ref_style", filled({1, script->refStyleValues}, [](auto) { return 0.5f; },
                                                        MultiArrayDataType::float16)}};
        });
    s.byFolder["duration_predictor_fp16.mlmodelc"] = CallableModel::make(
        describe({input("d_en", {1, kC, -1}), input("s", {1, 128}), input("text_mask", {1, -1})}, {}),
        [script, rec](const FeatureProvider& in, auto*) {
            rec->record("duration_predictor", in);
            // The token count is d_en's third extent, after the synthesizer's crop to the real
            // tokens.
            const std::int64_t t = arrayOf(in, "d_en").shape()[2];
            // The token ids come back through d_en only as positions, so the script is keyed by
            // the text encoder's last ids, recorded alongside.
            std::vector<std::int32_t> ids;
            {
                // Takes the same lock that record and last take, held only while reading calls.
                std::lock_guard lock(rec->mutex);
                const MultiArray& tokens = rec->calls.at("text_encoder").back().at("tokens");
                for (std::int64_t i = 0; i < tokens.count(); ++i) ids.push_back(static_cast<std::int32_t>(tokens.value(i)));
            }
            Model::Features out;
            // Row t of the [1, t, kD] features holds 2t and 2t + 1. With prosodyExtra set, the
            // shape becomes flat, with that many values past t × kD.
            out.emplace("en_features", filled(script->prosodyExtra == 0 ? Shape{1, t, kD} : Shape{1, t * kD + script->prosodyExtra},
                                              [](std::int64_t i) { return static_cast<float>(i); }));
            // The first d of a token's 8 logits are 30 and the rest −30, so the sigmoids sum to
            // almost exactly d. For example, id 5 gets 1 + 5 % 3 = 3: three values near 1 and five
            // near 0.
            out.emplace("logits", filled({1, t, kK}, [&](std::int64_t i) {
                            if (script->durationNaN) return std::nanf("");
                            // Logit i belongs to token i / kK, whose id is looked up in the
                            // encoder's ids.
                            const std::int64_t d = script->duration(ids[static_cast<std::size_t>(i / kK)]);
                            return i % kK < d ? 30.0f : -30.0f;
                        }));
            return out;
        });
    s.byFolder["fused_f0n_har_source.mlmodelc"] = CallableModel::make(
        describe({input("en", {1, kD, -1}), input("s", {1, 128})}, {}), [rec](const FeatureProvider& in, auto*) {
            rec->record("fused_f0n_har_source", in);
            // m frames, taken from the last extent of the aligned en.
            const std::int64_t m = arrayOf(in, "en").shape()[2];
            Model::Features out;
            // The curves hold 2 values per frame and the source 300 samples per frame.
            out.emplace("f0_curve", filled({1, 2 * m}, [](auto) { return 1.0f; }));
            out.emplace("n_curve", filled({1, 2 * m}, [](auto) { return 2.0f; }));
            out.emplace("source", filled({1, 1, 300 * m}, [](auto) { return 3.0f; }));
            return out;
        });
    s.byFolder["decoder_pre_fp16.mlmodelc"] = CallableModel::make(
        describe({input("asr", {1, kE, -1}), input("f0_pred", {1, -1}), input("n_pred", {1, -1}), input("ref", {1, 128})},
                 {"x_pre"}),
        [script, rec](const FeatureProvider& in, auto*) {
            rec->record("decoder_pre", in);
            const MultiArray asr = arrayOf(in, "asr");
            const std::int64_t m = asr.shape()[2];
            // Only row 0 of x_pre is filled. Flat i < 2m holds asr value i / 2, which is row 0's
            // frame i / 2, so every frame appears twice; the other 511 rows are 0.
            return Model::Features{{"x_pre", filled({1, 512, 2 * m - script->decoderPreShortBy}, [&](std::int64_t i) {
                                        return i < 2 * m ? static_cast<float>(asr.value(i / 2)) : 0.0f;
                                    })}};
        });
    s.byFolder["decoder_upsample_fp16.mlmodelc"] = CallableModel::make(
        describe({input("x_pre", {1, 512, -1}), input("ref", {1, 128}), input("har_source", {1, 1, -1})}, {"waveform"}),
        [script, rec](const FeatureProvider& in, auto*) {
            rec->record("decoder_upsample", in);
            const MultiArray x = arrayOf(in, "x_pre");
            const std::int64_t positions = x.shape()[2];
            // Without a scripted length, the waveform gets 150 samples per x_pre position.
            const std::int64_t length = script->waveformLength.value_or(positions * kSamplesPerPosition);
            return Model::Features{{"waveform", filled({1, length}, [&](std::int64_t i) {
                                        // Sample i repeats x_pre's flat value i / 150, so at the
                                        // default length each sample carries row 0's value for its
                                        // position.
                                        return static_cast<float>(x.value(i / kSamplesPerPosition));
                                    })}};
        });
    return s;
}

// What the loader was asked for, in order.
struct Loads {
    std::mutex mutex;
    std::vector<std::pair<std::string, platform::ml::ComputeUnits>> entries;
    // Returns the folder names alone, in load order.
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.first);
        return out;
    }
};

// Hands out the synthetic stage of a folder's name. A folder without its "coremldata.bin" is
// refused the way the model runtime refuses a damaged folder.
inline StyleTTS2ModelStore::ModelLoader syntheticLoader(Stages stages, std::shared_ptr<Loads> loads = nullptr) {
    // The request is logged before the marker check, so refused loads are listed too.
    return [stages, loads](const fs::path& folder, const platform::ml::ModelConfiguration& configuration) {
        const std::string name = folder.filename().string();
        if (loads) {
            std::lock_guard lock(loads->mutex);
            loads->entries.emplace_back(name, configuration.computeUnits);
        }
        if (!fs::exists(folder / "coremldata.bin")) {
            throw platform::ml::MLError::fileMissingOrCorrupt("no coremldata.bin in " + name);
        }
        // A folder name with no synthetic stage makes at() throw std::out_of_range.
        return stages.byFolder.at(name);
    };
}

// The token ids the synthetic pipeline spells: each token's id for its duration's frames,
// shifted one frame right, 300 samples a frame, less the last 50 samples.
inline std::vector<float> spelledSamples(const std::vector<std::int32_t>& ids,
                                         const std::function<std::int64_t(std::int32_t)>& duration = defaultDuration) {
    // For ids {1, 2} the durations are 2 and 3. Frames [1, 1, 2, 2, 2] shift to [1, 1, 1, 2, 2],
    // and 5 × 300 − 50 = 1450 samples remain.
    std::vector<float> frames;
    for (const std::int32_t id : ids) frames.insert(frames.end(), static_cast<std::size_t>(duration(id)), static_cast<float>(id));
    std::vector<float> shifted(frames.size());
    // Frame 0 keeps its own value, so the first token's value appears once more and the last
    // frame's value drops out.
    for (std::size_t k = 0; k < frames.size(); ++k) shifted[k] = frames[k == 0 ? 0 : k - 1];
    std::vector<float> samples;
    for (const float f : shifted) samples.insert(samples.end(), 300, f);
    // Fewer than 51 samples leave an empty result.
    samples.resize(samples.size() > 50 ? samples.size() - 50 : 0);
    return samples;
}

// A model folder the synthetic loader accepts.
inline void writeModelFolder(const fs::path& folder) {
    // Writes the marker file the loader checks, plus a weight file so the folder has content.
    hubtest::writeFile(folder / "coremldata.bin", "cml");
    hubtest::writeFile(folder / "weights" / "weight.bin", "w");
}

// Copied once into strings on first use and shared by later calls.
inline const std::vector<std::string>& defaultFolders() {
    static const std::vector<std::string> names(StyleTTS2ModelStore::defaultModelNames.begin(),
                                                StyleTTS2ModelStore::defaultModelNames.end());
    return names;
}

inline constexpr const char* kStyleRepo = "Veltrion/StyleTTS-2-coreml";
inline constexpr const char* kKokoroRepo = "Veltrion/kokoro-82m-coreml";

// The StyleTTS2 repository: the eight defaults under its sub-path, the given buckets' bundles
// at the top (where a bundle fetch lists them).
inline hubtest::FakeRepo styleRepo(const fs::path& staging, const std::vector<int>& buckets = {64, 128}) {
    // Each default folder is written under staging and mapped to its path under the sub-directory;
    // bucket folders are mapped by bare name.
    hubtest::FakeRepo repo(kStyleRepo);
    for (const std::string& name : defaultFolders()) {
        writeModelFolder(staging / name);
        repo.folder("iteration_3/compiled/" + name, staging / name);
    }
    for (const int bucket : buckets) {
        for (const char* stem : {"bert_fp16_t", "fused_diffusion_sampler_fp16_t"}) {
            const std::string name = stem + std::to_string(bucket) + ".mlmodelc";
            writeModelFolder(staging / name);
            repo.folder(name, staging / name);
        }
    }
    return repo;
}

// The StyleTTS2Error the call throws (a failure when it throws none).
template <class F>
StyleTTS2Error errorOf(F&& f) {
    // Exceptions of other types propagate to the test unchanged.
    try {
        f();
    } catch (const StyleTTS2Error& e) {
        return e;
    }
    // With nothing thrown, the test is marked failed but keeps running with a notInitialized
    // error.
    ADD_FAILURE() << "no StyleTTS2Error";
    return StyleTTS2Error::notInitialized();
}

}  // namespace sonaveil::styletts2test
