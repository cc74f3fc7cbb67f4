/*
 * Builds the Cohere test models in two forms: in-process models made with CallableModel, whose
 * lambdas check their inputs and answer from a script, and compiled folders on disk written with
 * ModelWriter. The in-process encoder writes its call number into hidden state element 0. The
 * decoder reads that number back as the window and passes it, with the position, to the script.
 * Each decoder also checks its masks and its caches, and through a shared map of returned array
 * addresses it checks that each step is fed the caches of the step before. On disk the decoder
 * chooses between two one-hot tables by a steep sigmoid of that same element.
 */
#include "llm_asr/support/SyntheticCohere.hpp"

#include <fstream>
#include <stdexcept>

#include "asr/support/SyntheticParakeet.hpp"
#include "ml/CallableModel.hpp"
#include "ml/testing/ModelWriter.hpp"

namespace sonaveil::test {

using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::ModelDescription;
using platform::ml::ModelState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using platform::ml::ShapeConstraintType;
using platform::ml::SizeRange;
using platform::ml::testing::ModelWriter;

namespace {

// The 108 on the third axis matches the 108 positions the decoder accepts and the length of the
// static self-attention mask.
const Shape kCacheShape = {1, 8, 108, 128};

// Every check in the decoder goes through here, so any wrong input makes the model call throw a
// runtime_error whose message names the input.
void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("synthetic decoder: " + what);
}

// For example, a key cache of layer 3 is "k_cache_3"; the matching outputs add "_out".
std::string cacheName(bool key, int layer) {
    return (key ? "k_cache_" : "v_cache_") + std::to_string(layer);
}

}  // namespace

std::shared_ptr<Model> makeCohereEncoder(std::shared_ptr<EncoderLog> log,
                                         std::int64_t sequenceLength) {
    ModelDescription d;
    d.inputDescriptions = {
        arrayFeature("input_features", {1, 128, 3500}, MultiArrayDataType::float32),
        arrayFeature("feature_length", {1}, MultiArrayDataType::int32)};
    d.outputDescriptions = {
        arrayFeature("hidden_states", {1, sequenceLength, 8}, MultiArrayDataType::float32)};
    // One counter for each encoder instance, shared by all of its calls. The first call stamps 1,
    // the second 2, and so on.
    auto calls = std::make_shared<std::atomic<int>>(0);
    return CallableModel::make(
        d, [log, calls, sequenceLength](const FeatureProvider& in, ModelState*) {
            const int call = ++*calls;
            if (log) {
                std::lock_guard lock(log->mutex);
                log->featureLengths.push_back(
                    static_cast<int>(input(in, "feature_length").value(std::int64_t{0})));
            }
            MultiArray hidden({1, sequenceLength, 8}, MultiArrayDataType::float32);
            // A sequence length of 0 gives an empty array with no element 0 to write, so the stamp
            // is skipped.
            if (sequenceLength > 0) hidden.setValue(0, call);
            return Model::Features{{"hidden_states", hidden}};
        });
}

// The window argument is ignored. With tokenAt {{0, 5}}, position 0 scores 1 at index 5 and every
// other position scores 1 at index 3. All other scores are 0.
Script tokensAt(std::map<int, int> tokenAt) {
    return [tokenAt = std::move(tokenAt)](int position, int) {
        std::vector<float> scores(kCohereVocab, 0.0f);
        const auto it = tokenAt.find(position);
        scores[static_cast<std::size_t>(it == tokenAt.end() ? 3 : it->second)] = 1.0f;
        return scores;
    };
}

std::shared_ptr<Model> makeCohereDecoder(Script script, DecoderOptions options,
                                         std::shared_ptr<DecoderLog> log) {
    const MultiArrayDataType type = options.cacheType;
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("input_id", {1, 1}, MultiArrayDataType::int32),
                           arrayFeature("position_id", {1, 1}, MultiArrayDataType::int32)};
    // These two inputs are declared by name only, with no array constraint, so their shape and
    // type are checked inside the call instead.
    FeatureDescription hidden;
    hidden.name = "encoder_hidden_states";
    d.inputDescriptions.push_back(hidden);
    FeatureDescription selfMask;
    selfMask.name = "attention_mask";
    d.inputDescriptions.push_back(selfMask);
    if (options.withCacheInputs) {
        for (int l = 0; l < 8; ++l) {
            for (bool key : {true, false}) {
                FeatureDescription cache = arrayFeature(cacheName(key, l), kCacheShape, type);
                // Dropping the constraint leaves only the name declared.
                if (!options.declareCacheType) cache.multiArrayConstraint.reset();
                d.inputDescriptions.push_back(cache);
            }
        }
    }

    // Per call of the model the arrays it returned, to check they come back unchanged.
    struct Carried {
        std::mutex mutex;
        // Maps each cache name to the data pointer of the array returned for it. The arrays are
        // compared by address, so the caller must feed back the returned array itself and not a
        // copy.
        std::map<std::string, void*> returned;
    };
    auto carried = std::make_shared<Carried>();
    return CallableModel::make(
        d, [script, options, log, carried, type](const FeatureProvider& in, ModelState*) {
            const int position = static_cast<int>(input(in, "position_id").value(std::int64_t{0}));
            const int token = static_cast<int>(input(in, "input_id").value(std::int64_t{0}));
            require(position < 108, "run past the last of 108 positions");
            const MultiArray states = input(in, "encoder_hidden_states");
            // The encoder's call number, read back from element 0 of its hidden states.
            const int window = static_cast<int>(states.value(std::int64_t{0}));

            const MultiArray mask = input(in, "attention_mask");
            require(mask.dataType() == type, "self-attention mask of the wrong type");
            // Static mask at position 2: entries 0 to 2 are 0 and entries 3 to 107 are -10000.
            if (options.staticMask) {
                require(mask.shape() == Shape{1, 1, 1, 108},
                        "v2 mask shape " + mask.shapeDescription());
                for (std::int64_t i = 0; i < 108; ++i) {
                    require(mask.value(i) == (i <= position ? 0.0 : -10000.0),
                            "v2 mask entry " + std::to_string(i) + " at position " +
                                std::to_string(position));
                }
            } else {
                // The v1 mask grows with the position: at position p it has p + 1 entries, all 0.
                require(mask.shape() == Shape{1, 1, 1, position + 1},
                        "v1 mask shape " + mask.shapeDescription());
                for (std::int64_t i = 0; i <= position; ++i)
                    require(mask.value(i) == 0.0, "v1 mask");
            }
            const MultiArray cross = input(in, "cross_attention_mask");
            require(cross.dataType() == type, "cross mask of the wrong type");
            // With 300 valid entries and 438 encoder vectors, entries 0 to 299 must be 0 and
            // entries 300 to 437 must be -10000.
            if (options.expectedCrossValid >= 0) {
                require(cross.shape() == Shape{1, 1, 1, states.shape()[1]}, "cross mask shape");
                for (std::int64_t i = 0; i < cross.count(); ++i) {
                    require(cross.value(i) == (i < options.expectedCrossValid ? 0.0 : -10000.0),
                            "cross mask entry " + std::to_string(i));
                }
            }

            Model::Features out;
            if (options.withCacheInputs) {
                std::lock_guard lock(carried->mutex);
                // Position 0 starts a new sequence, so the pointers of the previous decode are
                // cleared before any comparison.
                if (position == 0) carried->returned.clear();
                for (int l = 0; l < 8; ++l) {
                    for (bool key : {true, false}) {
                        const std::string name = cacheName(key, l);
                        const MultiArray cache = input(in, name);
                        require(cache.dataType() == type && cache.shape() == kCacheShape,
                                name + " of the wrong type or shape");
                        // Every step adds 1, so position p must see p: a stale or zeroed cache
                        // shows at once.
                        require(cache.value(std::int64_t{0}) == position,
                                name + " holds " + std::to_string(cache.value(std::int64_t{0})) +
                                    " at position " + std::to_string(position));
                        // Overlapping decodes on one model would interleave the pointers, so this
                        // check can be turned off.
                        if (position > 0 && options.checkCarried) {
                            require(carried->returned[name] == cache.dataPointer(),
                                    name + " is not the array returned at the previous step");
                        }
                        // Leaves out the value-cache output of that layer and records no pointer
                        // for it.
                        if (!key && l == options.missingCacheOutputLayer) continue;
                        MultiArray updated(kCacheShape, type);
                        // Only element 0 is set; the rest of the new cache stays at zero, so the
                        // next step sees position + 1.
                        updated.setValue(0, cache.value(std::int64_t{0}) + 1.0);
                        carried->returned[name] = updated.dataPointer();
                        out.emplace(name + "_out", updated);
                    }
                }
            }
            if (options.withLogits) {
                // An empty score vector gives logits of shape [1, 1, 0], and the script is not
                // called.
                const auto scores =
                    options.emptyLogits ? std::vector<float>{} : script(position, window);
                MultiArray logits({1, 1, static_cast<std::int64_t>(scores.size())}, type);
                for (std::size_t i = 0; i < scores.size(); ++i) {
                    logits.setValue(static_cast<std::int64_t>(i), scores[i]);
                }
                out.emplace("logits", logits);
            }
            if (options.extraOutputs) {
                // Outputs the loop never reads, named so that they sort among the real ones.
                for (const char* name : {"attention_probs", "k_cache_3_extra", "logits_raw", "z"}) {
                    out.emplace(name, MultiArray({1}, type));
                }
            }
            if (log) {
                std::lock_guard lock(log->mutex);
                // Records the token fed at every call, including the first.
                log->tokens.push_back(token);
                ++log->calls;
            }
            return out;
        });
}

void writeCohereEncoder(const std::filesystem::path& root) {
    using W = ModelWriter;
    W enc;
    enc.input("input_features", "fp32", {1, 128, 3500}).input("feature_length", "int32", {1});
    // Takes mel bands 0 to 7 of the first 438 frames as [1, 8, 438]; the transpose with perm (0,
    // 2, 1) turns this into frames by bands.
    enc.op("picked", W::type("fp32", {1, 8, 438}), "slice_by_index",
           {{"x", "input_features"}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, 8, 438})}});
    enc.op("hidden_states", W::type("fp32", {1, 438, 8}), "transpose",
           {{"x", "picked"}, {"perm", W::ints({0, 2, 1})}});
    enc.output("hidden_states").write(root / "cohere_encoder.mlmodelc");
}

namespace {

// One row of 32 scores for each of the 108 positions, one-hot at the winning id. For example,
// position 2 winning id 7 sets index 2 × 32 + 7 = 71.
std::vector<float> table(const std::map<int, int>& tokenAt) {
    std::vector<float> values(108 * kCohereVocab, 0.0f);
    for (int p = 0; p < 108; ++p) {
        const auto it = tokenAt.find(p);
        values[static_cast<std::size_t>(p * kCohereVocab +
                                        (it == tokenAt.end() ? 3 : it->second))] = 1.0f;
    }
    return values;
}

// The v2 mask has a fixed length of 108; -1 leaves the v1 mask's length open.
void writeDecoderInputs(ModelWriter& w, bool v2, bool withCaches) {
    w.input("input_id", "int32", {1, 1})
        .input("position_id", "int32", {1, 1})
        .input("encoder_hidden_states", "fp32", {1, 438, 8})
        .input("cross_attention_mask", "fp32", {1, 1, 1, 438})
        .input("attention_mask", "fp32", {1, 1, 1, v2 ? 108 : -1});
    if (!withCaches) return;
    for (int l = 0; l < 8; ++l) {
        for (bool key : {true, false}) w.input(cacheName(key, l), "fp32", kCacheShape);
    }
}

// The file name tells the loader which mask version the folder holds.
std::string decoderFile(bool v2) {
    return v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
              : "cohere_decoder_cache_external.mlmodelc";
}

}  // namespace

void writeCohereDecoder(const std::filesystem::path& root, bool v2,
                        const std::map<int, int>& tableLow, const std::map<int, int>& tableHigh) {
    using W = ModelWriter;
    W dec;
    writeDecoderInputs(dec, v2, true);
    dec.weight("low", "fp32", {108, kCohereVocab}, table(tableLow));
    dec.weight("high", "fp32", {108, kCohereVocab}, table(tableHigh));
    // Flattens [1, 1] to [1] so the position can index a row of each table.
    dec.op("position", W::type("int32", {1}), "reshape",
           {{"x", "position_id"}, {"shape", W::ints({1})}});
    dec.op("low_row", W::type("fp32", {1, kCohereVocab}), "gather",
           {{"x", "low"}, {"indices", "position"}, {"axis", W::int32(0)}});
    dec.op("high_row", W::type("fp32", {1, kCohereVocab}), "gather",
           {{"x", "high"}, {"indices", "position"}, {"axis", W::int32(0)}});
    // A steep sigmoid of hidden state [0, 0, 0] picks the table.
    dec.op("marker3", W::type("fp32", {1, 1, 1}), "slice_by_index",
           {{"x", "encoder_hidden_states"},
            {"begin", W::ints({0, 0, 0})},
            {"end", W::ints({1, 1, 1})}});
    dec.op("marker", W::type("fp32", {1, 1}), "reshape",
           {{"x", "marker3"}, {"shape", W::ints({1, 1})}});
    // sigmoid(20x) and sigmoid(-20x) always sum to 1. A marker of 1 gives a high weight of about
    // 0.999999998; a marker of -1 reverses this; a marker of 0 mixes both tables equally.
    dec.op("up", W::type("fp32", {1, 1}), "mul", {{"x", "marker"}, {"y", W::fp32(20)}});
    dec.op("down", W::type("fp32", {1, 1}), "mul", {{"x", "marker"}, {"y", W::fp32(-20)}});
    dec.op("high_weight", W::type("fp32", {1, 1}), "sigmoid", {{"x", "up"}});
    dec.op("low_weight", W::type("fp32", {1, 1}), "sigmoid", {{"x", "down"}});
    dec.op("high_part", W::type("fp32", {1, kCohereVocab}), "mul",
           {{"x", "high_row"}, {"y", "high_weight"}});
    dec.op("low_part", W::type("fp32", {1, kCohereVocab}), "mul",
           {{"x", "low_row"}, {"y", "low_weight"}});
    dec.op("logits", W::type("fp32", {1, kCohereVocab}), "add",
           {{"x", "high_part"}, {"y", "low_part"}});
    dec.output("logits");
    // Each cache output is its input plus 1 in every element, matching the in-process decoder's
    // rule that position p sees p.
    for (int l = 0; l < 8; ++l) {
        for (bool key : {true, false}) {
            const std::string name = cacheName(key, l);
            dec.op(name + "_out", W::type("fp32", kCacheShape), "add",
                   {{"x", name}, {"y", W::fp32(1)}});
            dec.output(name + "_out");
        }
    }
    dec.write(root / decoderFile(v2));
}

// The logits are the cross mask plus 0, so its shape [1, 1, 1, 438] passes straight through.
void writeCacheLessDecoder(const std::filesystem::path& root, bool v2) {
    using W = ModelWriter;
    W dec;
    writeDecoderInputs(dec, v2, false);
    dec.op("logits", W::type("fp32", {1, 1, 1, 438}), "add",
           {{"x", "cross_attention_mask"}, {"y", W::fp32(0)}});
    dec.output("logits").write(root / decoderFile(v2));
}

void writeVocabulary(const std::filesystem::path& root, const std::string& json) {
    // Creates the folder first so that the stream can open the file.
    std::filesystem::create_directories(root);
    std::ofstream(root / "vocab.json") << json;
}

}  // namespace sonaveil::test
