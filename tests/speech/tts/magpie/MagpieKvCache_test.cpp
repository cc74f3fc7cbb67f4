/*
 * Tests for the Magpie decoder's key/value cache and its prefill paths, driven by in-process
 * models that write a recognisable pattern instead of computing attention. The synthetic step
 * writes the frame's embedding into row `position` of each layer's K and V caches and returns
 * position + 1, so after n frames rows 0..n-1 hold a pattern that keyOf and cacheIndex predict and
 * expectCacheHolds checks layer by layer. The tests cover layer counts and names, stepwise
 * prefill, output backings with swapBuffers, partial failure of update, prefill-model outputs in
 * dense and interleaved layouts, and the unconditional encoder inputs and magpieFillZero.
 */
#include "sonaveil/tts/magpie/MagpieKvCache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tts/magpie/MagpieTestSupport.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "ml/CallableModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"

namespace sonaveil {
namespace {

using magpietest::magpieErrorOf;
using platform::ml::CallableModel;
using platform::ml::CallableModelOptions;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureValue;
using platform::ml::Model;
using platform::ml::ModelDescription;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;
using ::testing::Contains;

// kLayers is 12, the most the cache accepts (13 is refused below). kDModel 4 is smaller than
// kHeads × kHeadDim = 6, so keyOf wraps around the embedding.
constexpr std::int64_t kLayers = 12, kLength = 128, kHeads = 2, kHeadDim = 3, kDModel = 4;
constexpr std::int64_t kTextLength = 5;

// Key (layer, row, head, dim) that frame `embedding` leaves in the cache: the embedding's
// element (head × headDim + dim) mod dModel plus the layer; values carry the negation.
float keyOf(const std::vector<float>& embedding, std::int64_t layer, std::int64_t h,
            std::int64_t d) {
    // Example: frame 2 of speakerContext is [2, 2.125, 2.25, 2.375]; at layer 3, head 1, dim 2 the
    // index is (1 × 3 + 2) mod 4 = 1, so the key is 2.125 + 3 = 5.125 and the value −5.125.
    return embedding[static_cast<std::size_t>((h * kHeadDim + d) % kDModel)] +
           static_cast<float>(layer);
}

std::int64_t cacheIndex(std::int64_t row, std::int64_t h, std::int64_t d) {
    // Row-major offset into a [1, kLength, kHeads, kHeadDim] cache; the leading 1 adds nothing.
    // Example: row 2, head 1, dim 2 gives (2 × 2 + 1) × 3 + 2 = 17.
    return (row * kHeads + h) * kHeadDim + d;
}

// The step interface the cache is built against: three shared inputs, then three inputs and three
// outputs for each layer, plus the hidden-state output "input".
ModelDescription stepDescription() {
    ModelDescription desc;
    const Shape cache{1, kLength, kHeads, kHeadDim};
    desc.inputDescriptions = {
        FeatureDescription::multiArray("audio_embed", {1, 1, kDModel}),
        FeatureDescription::multiArray("encoder_output", {1, kTextLength, kDModel}),
        FeatureDescription::multiArray("encoder_mask", {1, kTextLength})};
    // With 12 layers this gives 36 cache inputs and 36 cache outputs, the counts
    // LayerCountsAndSizes expects from addInputs and addOutputBackings.
    for (std::size_t i = 0; i < kLayers; ++i) {
        desc.inputDescriptions.push_back(FeatureDescription::multiArray(
            MagpieDecoderNames::cacheKInput(i), cache, MultiArrayDataType::float16));
        desc.inputDescriptions.push_back(FeatureDescription::multiArray(
            MagpieDecoderNames::cacheVInput(i), cache, MultiArrayDataType::float16));
        desc.inputDescriptions.push_back(FeatureDescription::multiArray(
            MagpieDecoderNames::positionInput(i), {1}, MultiArrayDataType::float16));
        desc.outputDescriptions.push_back(FeatureDescription::multiArray(
            std::string(MagpieDecoderNames::keyOutputs[i]), cache, MultiArrayDataType::float16));
        desc.outputDescriptions.push_back(FeatureDescription::multiArray(
            std::string(MagpieDecoderNames::valueOutputs[i]), cache, MultiArrayDataType::float16));
        desc.outputDescriptions.push_back(FeatureDescription::multiArray(
            std::string(MagpieDecoderNames::positionOutputs[i]), {1}, MultiArrayDataType::float16));
    }
    desc.outputDescriptions.push_back(
        FeatureDescription::multiArray("input", {1, 1, kDModel}, MultiArrayDataType::float16));
    return desc;
}

// A decoder step that writes the frame's embedding into row `position` of every layer's caches,
// returns position + 1 and a hidden state of 10 × position + element index.
std::shared_ptr<Model> syntheticStep(std::atomic<int>& calls, bool acceptsBackings = true) {
    return CallableModel::make(
        stepDescription(),
        [&calls](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            // Counts every run of the body, so tests can tell a refused prediction (count
            // unchanged) from one that ran.
            ++calls;
            const std::vector<float> embed = in.featureValue("audio_embed")->multiArray()->floatValues(kDModel);
            Model::Features out;
            std::int64_t position = 0;
            for (std::size_t i = 0; i < kLayers; ++i) {
                // The pattern is written into clones of the incoming caches and those are
                // returned, so update has to adopt the returned arrays for the rows to reach the
                // cache.
                MultiArray k = in.featureValue(MagpieDecoderNames::cacheKInput(i))->multiArray()->clone();
                MultiArray v = in.featureValue(MagpieDecoderNames::cacheVInput(i))->multiArray()->clone();
                // Every layer carries the same position; the last one read also sets the hidden
                // state below.
                position = static_cast<std::int64_t>(
                    (*in.featureValue(MagpieDecoderNames::positionInput(i))->multiArray())[0]);
                const auto layer = static_cast<std::int64_t>(i);
                for (std::int64_t h = 0; h < kHeads; ++h) {
                    for (std::int64_t d = 0; d < kHeadDim; ++d) {
                        k.setValue(cacheIndex(position, h, d), keyOf(embed, layer, h, d));
                        v.setValue(cacheIndex(position, h, d), -keyOf(embed, layer, h, d));
                    }
                }
                MultiArray p({1}, MultiArrayDataType::float16);
                p.setValue(0, static_cast<double>(position + 1));
                out.emplace(MagpieDecoderNames::keyOutputs[i], k);
                out.emplace(MagpieDecoderNames::valueOutputs[i], v);
                out.emplace(MagpieDecoderNames::positionOutputs[i], p);
            }
            MultiArray hidden({1, 1, kDModel}, MultiArrayDataType::float16);
            // Element j is 10 × position + j; at position 2, element 1 is 21, the value the
            // backing test checks.
            for (std::int64_t j = 0; j < kDModel; ++j)
                hidden.setValue(j, static_cast<double>(10 * position + j));
            out.emplace("input", hidden);
            return out;
        },
        {}, CallableModelOptions{.acceptsOutputBackings = acceptsBackings});
}

// Context frame r, element j: r + j / 8 (exact in float16).
std::vector<float> speakerContext(std::int64_t length) {
    std::vector<float> out;
    for (std::int64_t r = 0; r < length; ++r)
        for (std::int64_t j = 0; j < kDModel; ++j) out.push_back(static_cast<float>(r) + j / 8.0f);
    return out;
}

std::vector<float> frame(const std::vector<float>& context, std::int64_t r) {
    // Frame r is values r × kDModel to (r + 1) × kDModel − 1; frame 2 is values 8..11.
    return {context.begin() + r * kDModel, context.begin() + (r + 1) * kDModel};
}

// Every layer's rows 0..rows-1 hold the context's frames, the rest zeros.
void expectCacheHolds(const MagpieKvCache& cache, const std::vector<float>& context,
                      std::int64_t rows) {
    for (std::int64_t i = 0; i < kLayers; ++i) {
        const auto& k = cache.cachesK[static_cast<std::size_t>(i)];
        const auto& v = cache.cachesV[static_cast<std::size_t>(i)];
        for (std::int64_t row = 0; row < kLength; ++row) {
            for (std::int64_t h = 0; h < kHeads; ++h) {
                for (std::int64_t d = 0; d < kHeadDim; ++d) {
                    // Rows at or past `rows` must still be zero, so a write at the wrong position
                    // or an extra step shows up.
                    const float expected = row < rows ? keyOf(frame(context, row), i, h, d) : 0.0f;
                    ASSERT_EQ(k[cacheIndex(row, h, d)], expected) << i << " " << row;
                    ASSERT_EQ(v[cacheIndex(row, h, d)], -expected) << i << " " << row;
                }
            }
        }
    }
}

class MagpieKvCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log is shared across tests; clearing it keeps earlier messages from satisfying
        // Contains.
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
    }
    std::shared_ptr<hubtest::RecordingLog> log_;
    // The synthetic models ignore the encoder inputs, but each prediction still passes them.
    MultiArray encoderOutput_{{1, kTextLength, kDModel}, MultiArrayDataType::float32};
    MultiArray encoderMask_{{1, kTextLength}, MultiArrayDataType::float32};
};

TEST_F(MagpieKvCacheTest, LayerCountsAndSizes) {
    // With zero layers every container is empty, addInputs and addOutputBackings add nothing, and
    // position() reports 0.
    const MagpieKvCache empty(0, kLength, kHeads, kHeadDim);
    EXPECT_TRUE(empty.cachesK.empty() && empty.cachesV.empty() && empty.positions.empty());
    EXPECT_TRUE(empty.cachesKBack.empty() && empty.cachesVBack.empty() &&
                empty.positionsBack.empty());
    std::map<std::string, FeatureValue> inputs;
    empty.addInputs(inputs);
    std::map<std::string, MultiArray> backings;
    empty.addOutputBackings(backings);
    EXPECT_TRUE(inputs.empty() && backings.empty());
    EXPECT_EQ(empty.position(), 0);

    // More layers than the names serve, even past the loader's own check.
    const MagpieError tooMany = magpieErrorOf([] { MagpieKvCache(13, kLength, kHeads, kHeadDim); });
    EXPECT_EQ(tooMany.kind(), MagpieError::Kind::invalidConstants);
    EXPECT_STREQ(tooMany.what(),
                 "Magpie constants invalid: the decoder cache names 12 layers; 13 layers cannot "
                 "be served");
    EXPECT_EQ(magpieErrorOf([] { MagpieKvCache(-1, kLength, kHeads, kHeadDim); }).kind(),
              MagpieError::Kind::invalidConstants);
    // Zero length, zero heads, a negative head size and a length of 4096 are each refused with
    // std::invalid_argument.
    for (const Shape& sizes : {Shape{0, 2, 3}, Shape{4, 0, 3}, Shape{4, 2, -1}, Shape{4096, 1, 1}}) {
        EXPECT_THROW(MagpieKvCache(2, sizes[0], sizes[1], sizes[2]), std::invalid_argument);
    }

    const MagpieKvCache full(kLayers, kLength, kHeads, kHeadDim);
    full.addInputs(inputs);
    full.addOutputBackings(backings);
    // 36 = 12 layers × (K cache, V cache, position).
    EXPECT_EQ(inputs.size(), 36u);
    EXPECT_EQ(backings.size(), 36u);
    // The inputs hold the cache's own arrays, not separate ones, so the model reads the live
    // cache.
    EXPECT_TRUE(inputs.at("cache_k11").multiArray()->isSameArray(full.cachesK[11]));
    EXPECT_TRUE(inputs.at("position0").multiArray()->isSameArray(full.positions[0]));
    // Backing names as the test expects them: layer 11's V back buffer is "new_v" and layer 0's
    // position back buffer is "var_169".
    EXPECT_TRUE(backings.at("new_v").isSameArray(full.cachesVBack[11]));
    EXPECT_TRUE(backings.at("var_169").isSameArray(full.positionsBack[0]));
    EXPECT_EQ(full.cachesK[3].shape(), (Shape{1, kLength, kHeads, kHeadDim}));
    EXPECT_EQ(full.cachesK[3].dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(full.position(), 0);
}

TEST_F(MagpieKvCacheTest, StepwisePrefillAdoptsEachStepsOutputs) {
    std::atomic<int> calls = 0;
    const MagpiePrefill prefill(syntheticStep(calls));
    const std::vector<float> context = speakerContext(5);
    MagpieKvCache cache(kLayers, kLength, kHeads, kHeadDim);
    // One step per context frame: five calls, position 5, rows 0..4 filled, and a completion log
    // line with the final position.
    prefill.prefillStepwise(context, 5, kDModel, encoderOutput_, encoderMask_, cache);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(cache.position(), 5);
    expectCacheHolds(cache, context, 5);
    EXPECT_THAT(log_->messages("MagpiePrefill"), Contains("Prefill complete: position = 5"));

    MagpieKvCache none(kLayers, kLength, kHeads, kHeadDim);
    log_->clear();
    // An empty context with length 0 runs no step (calls stays 5) and still logs completion at
    // position 0.
    prefill.prefillStepwise({}, 0, kDModel, encoderOutput_, encoderMask_, none);
    EXPECT_EQ(calls, 5);
    EXPECT_THAT(log_->messages("MagpiePrefill"), Contains("Prefill complete: position = 0"));

    // A context that does not hold length × dModel values, or that overruns the cache.
    EXPECT_THROW(prefill.prefillStepwise(context, 4, kDModel, encoderOutput_, encoderMask_, none),
                 std::invalid_argument);
    const std::vector<float> tooLong = speakerContext(kLength + 1);
    EXPECT_THROW(prefill.prefillStepwise(tooLong, kLength + 1, kDModel, encoderOutput_,
                                         encoderMask_, none),
                 std::invalid_argument);
    EXPECT_EQ(calls, 5);
}

TEST_F(MagpieKvCacheTest, OutputBackingsAreWrittenAndSwappedOrRefusedBeforeTheStep) {
    for (const bool accepts : {true, false}) {
        SCOPED_TRACE(accepts);
        std::atomic<int> calls = 0;
        const auto step = syntheticStep(calls, accepts);
        const std::vector<float> context = speakerContext(3);
        MagpieKvCache cache(kLayers, kLength, kHeads, kHeadDim);
        // The first 8 values are frames 0 and 1, so prefill stops at position 2; frame 2 (values
        // 8..11) is fed by hand through the back buffers.
        MagpiePrefill(step).prefillStepwise(std::span(context).first(8), 2, kDModel, encoderOutput_, encoderMask_,
                                            cache);
        // Frame 2 through the back set.
        MultiArray embed({1, 1, kDModel}, MultiArrayDataType::float32);
        for (std::int64_t j = 0; j < kDModel; ++j) embed.setValue(j, context[8 + j]);
        std::map<std::string, FeatureValue> inputs{{"audio_embed", embed},
                                                   {"encoder_output", encoderOutput_},
                                                   {"encoder_mask", encoderMask_}};
        cache.addInputs(inputs);
        platform::ml::PredictionOptions options;
        cache.addOutputBackings(options.outputBackings);
        // Handles taken before the step, so the swap can be checked by array identity rather than
        // by contents.
        const MultiArray back0 = cache.cachesKBack[0];
        const MultiArray front0 = cache.cachesK[0];
        // A model that refuses output backings throws MLError before its body runs, leaving two
        // calls, position 2 and the cache unchanged.
        if (!accepts) {
            EXPECT_THROW(step->prediction(DictionaryFeatureProvider(inputs), options),
                         platform::ml::MLError);
            EXPECT_EQ(calls, 2);  // refused before the step ran
            EXPECT_EQ(cache.position(), 2);
            expectCacheHolds(cache, context, 2);
            continue;
        }
        const auto out = step->prediction(DictionaryFeatureProvider(inputs), options);
        EXPECT_EQ((*out->featureValue("input")->multiArray())[1], 21);  // scripted for position 2
        // The step wrote into the back buffers; after the swap they are the front set, so position
        // 3 and row 2 being filled show the writes landed there.
        cache.swapBuffers();
        EXPECT_TRUE(cache.cachesK[0].isSameArray(back0));
        EXPECT_TRUE(cache.cachesKBack[0].isSameArray(front0));
        EXPECT_EQ(cache.position(), 3);
        expectCacheHolds(cache, context, 3);
        // The second swap brings the original arrays back, still at position 2 because nothing
        // wrote into them.
        cache.swapBuffers();
        EXPECT_TRUE(cache.cachesK[0].isSameArray(front0));  // two swaps restore the assignment
        EXPECT_EQ(cache.position(), 2);
    }
}

TEST_F(MagpieKvCacheTest, AMissingStepOutputFailsAfterTheEarlierLayers) {
    std::atomic<int> calls = 0;
    const auto step = syntheticStep(calls);
    MagpieKvCache cache(kLayers, kLength, kHeads, kHeadDim);
    std::map<std::string, FeatureValue> inputs{{"audio_embed", MultiArray({1, 1, kDModel}, MultiArrayDataType::float32)},
                                               {"encoder_output", encoderOutput_},
                                               {"encoder_mask", encoderMask_}};
    cache.addInputs(inputs);
    // One step on a zeroed cache at position 0 gives a full output set, from which each case drops
    // one name.
    auto outputs = step->predictionFeatures(DictionaryFeatureProvider(inputs));
    struct Case {
        std::string drop;
        std::string message;
    };
    for (const Case& c : {Case{"new_v_5", "missing V cache output key new_v_5"},
                          Case{"new_k_5", "missing K cache output key new_k_5"},
                          Case{"var_509", "missing position output key var_509"}}) {
        // A new cache per case, so adoption from one failed update cannot mask the next.
        MagpieKvCache fresh(kLayers, kLength, kHeads, kHeadDim);
        const MultiArray layer2 = fresh.cachesK[2];
        auto partial = outputs;
        partial.erase(c.drop);
        // Each dropped output stops update partway: the checks expect layers 0 and 1 already
        // adopted from the outputs and layer 2's K still the array it started with.
        const MagpieError e = magpieErrorOf([&] { fresh.update(DictionaryFeatureProvider(partial)); });
        EXPECT_EQ(e.kind(), MagpieError::Kind::inferenceFailed);
        EXPECT_EQ(e.what(), "Magpie decoder_step inference failed: " + c.message);
        EXPECT_TRUE(fresh.cachesK[0].isSameArray(*outputs.at("new_k_1").multiArray()));
        EXPECT_TRUE(fresh.cachesV[1].isSameArray(*outputs.at("new_v_3").multiArray()));
        EXPECT_TRUE(fresh.positions[1].isSameArray(*outputs.at("var_339").multiArray()));
        EXPECT_TRUE(fresh.cachesK[2].isSameArray(layer2));
    }
    // A cache output of another shape would be handed back to the model next step.
    auto misshapen = outputs;
    // A rank-3 array in a K slot is refused by shape, since the adopted array would be passed back
    // to the model on the next step.
    misshapen.insert_or_assign("new_k_7", MultiArray({1, kLength, kHeads}, MultiArrayDataType::float16));
    EXPECT_EQ(magpieErrorOf([&] { cache.update(DictionaryFeatureProvider(misshapen)); }).reason(),
              "cache output new_k_7 has unexpected shape [1, 128, 2]");
    // The intact outputs are still accepted after that failure, moving the cache to position 1.
    cache.update(DictionaryFeatureProvider(outputs));
    EXPECT_EQ(cache.position(), 1);
}

// The prefill model's stacked output for layer i: keys of frame r at rows r < length, values
// their negation (the same pattern the step model writes).
MultiArray stackedPrefill(const std::vector<float>& context, std::int64_t length,
                          std::int64_t layer, MultiArray into) {
    // Index 0 of the stacking axis holds keys and index 1 values, in the same pattern the step
    // writes, so expectCacheHolds checks either path.
    for (std::int64_t row = 0; row < length; ++row) {
        for (std::int64_t h = 0; h < kHeads; ++h) {
            for (std::int64_t d = 0; d < kHeadDim; ++d) {
                const float key = keyOf(frame(context, row), layer, h, d);
                const std::int64_t at[] = {0, 0, row, h, d};
                into.setValue(at, key);
                const std::int64_t atV[] = {1, 0, row, h, d};
                into.setValue(atV, -key);
            }
        }
    }
    return into;
}

// The layouts and faults a synthetic prefill model can produce: contiguous float16, K and V
// interleaved, float32 instead of float16, rank 4 without the stacking axis, and layer 0's output
// missing.
enum class PrefillForm { dense, interleaved, float32, wrongShape, missingFirst };

std::shared_ptr<Model> syntheticPrefill(PrefillForm form, std::int64_t length) {
    ModelDescription desc;
    desc.inputDescriptions = {
        FeatureDescription::multiArray("audio_embed", {1, length, kDModel}),
        FeatureDescription::multiArray("encoder_output", {1, kTextLength, kDModel}),
        FeatureDescription::multiArray("encoder_mask", {1, kTextLength})};
    return CallableModel::make(desc, [form, length](const platform::ml::FeatureProvider& in,
                                                    platform::ml::ModelState*) {
        const std::vector<float> context =
            in.featureValue("audio_embed")->multiArray()->floatValues(length * kDModel);
        const Shape shape{2, 1, kLength, kHeads, kHeadDim};
        Model::Features out;
        for (std::size_t i = 0; i < kLayers; ++i) {
            const std::string name(MagpieDecoderNames::prefillOutputs[i]);
            // Leaving out layer 0's output, which the error below names var_208.
            if (form == PrefillForm::missingFirst && i == 0) continue;
            if (form == PrefillForm::wrongShape) {
                out.emplace(name, MultiArray({1, kLength, kHeads, kHeadDim}, MultiArrayDataType::float16));
                continue;
            }
            if (form == PrefillForm::interleaved) {
                // Keys and values interleaved element by element: the stacking axis is innermost.
                const std::int64_t n = 2 * kLength * kHeads * kHeadDim;
                // n = 2 × 128 × 2 × 3 = 1536 halves. Strides {1, n, 12, 6, 2} put the stacking
                // axis innermost: the key at row 1, head 0, dim 1 sits at element 12 + 2 = 14 and
                // its value at 15. The deleter frees the buffer with the array.
                auto* memory = new _Float16[static_cast<std::size_t>(n)]();
                MultiArray strided(memory, shape, MultiArrayDataType::float16,
                                   {1, n, 2 * kHeads * kHeadDim, 2 * kHeadDim, 2},
                                   [](void* p) { delete[] static_cast<_Float16*>(p); });
                out.emplace(name, stackedPrefill(context, length, static_cast<std::int64_t>(i), strided));
                continue;
            }
            const auto type = form == PrefillForm::float32 ? MultiArrayDataType::float32
                                                           : MultiArrayDataType::float16;
            out.emplace(name, stackedPrefill(context, length, static_cast<std::int64_t>(i),
                                             MultiArray(shape, type)));
        }
        return out;
    });
}

TEST_F(MagpieKvCacheTest, PrefillModelOutputsFillTheCacheThroughTheirLayout) {
    // The shipped speaker context: 110 frames.
    const std::vector<float> context = speakerContext(110);
    for (const PrefillForm form : {PrefillForm::dense, PrefillForm::interleaved}) {
        MagpieKvCache cache(kLayers, kLength, kHeads, kHeadDim);
        // One model call fills all 110 rows, and loading must follow each output's strides, since
        // the interleaved form is not contiguous.
        MagpiePrefill::prefillWithModel(*syntheticPrefill(form, 110), context, 110, kDModel,
                                        encoderOutput_, encoderMask_, cache);
        EXPECT_EQ(cache.position(), 110);
        // Every layer's position array is float16 and holds 110, the same state 110 single steps
        // would leave.
        for (const auto& p : cache.positions) {
            EXPECT_EQ(p.dataType(), MultiArrayDataType::float16);
            EXPECT_EQ(p[0], 110);
        }
        expectCacheHolds(cache, context, 110);
    }
    struct Case {
        PrefillForm form;
        std::string message;
    };
    for (const Case& c :
         {Case{PrefillForm::float32, "prefill output var_208 dtype is 65568, expected fp16"},
          Case{PrefillForm::wrongShape, "prefill output var_208 has unexpected shape [1, 128, 2, 3]"},
          Case{PrefillForm::missingFirst, "missing prefill output key var_208"}}) {
        MagpieKvCache cache(kLayers, kLength, kHeads, kHeadDim);
        const MagpieError e = magpieErrorOf([&] {
            MagpiePrefill::prefillWithModel(*syntheticPrefill(c.form, 110), context, 110, kDModel,
                                            encoderOutput_, encoderMask_, cache);
        });
        EXPECT_EQ(e.what(), "Magpie decoder_prefill inference failed: " + c.message);
        EXPECT_EQ(e.name(), "decoder_prefill");
    }
    MagpieKvCache cache(kLayers, kLength, kHeads, kHeadDim);
    // A length of 129 exceeds the 128 cache rows and is refused before any output is read, so an
    // empty provider is enough.
    EXPECT_THROW(cache.loadPrefill(DictionaryFeatureProvider(), kLength + 1), std::invalid_argument);
}

TEST_F(MagpieKvCacheTest, UnconditionalInputsAndZeroFill) {
    // The unconditional pass gets an all-zero encoder output of the requested shape and a [1, 256]
    // mask in which only element 0 is 1.
    auto [output, mask] = MagpiePrefill::makeUnconditionalEncoderInputs({1, 7, 3}, 256);
    EXPECT_EQ(output.shape(), (Shape{1, 7, 3}));
    EXPECT_EQ(output.dataType(), MultiArrayDataType::float32);
    EXPECT_THAT(output.floatValues(21), ::testing::Each(0.0f));
    EXPECT_EQ(mask.shape(), (Shape{1, 256}));
    EXPECT_EQ(mask.dataType(), MultiArrayDataType::float32);
    const std::vector<float> m = mask.floatValues(256);
    EXPECT_EQ(m[0], 1.0f);
    EXPECT_EQ(std::count(m.begin(), m.end(), 1.0f), 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), 0.0f), 255);
    // A mask length of 0 is refused.
    EXPECT_THROW(MagpiePrefill::makeUnconditionalEncoderInputs({1, 2}, 0), std::invalid_argument);

    // Dense float16 and float32, a strided view and another element type.
    for (const auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32,
                            MultiArrayDataType::int32}) {
        // The same checks run for float16, float32 and int32 arrays, whole and through a strided
        // view.
        MultiArray whole({4, 3}, type);
        for (std::int64_t i = 0; i < 12; ++i) whole.setValue(i, 5.0);
        magpieFillZero(whole);
        EXPECT_THAT(whole.floatValues(12), ::testing::Each(0.0f));
        for (std::int64_t i = 0; i < 12; ++i) whole.setValue(i, 5.0);
        // Offset 1, shape {4}, stride {3} covers elements 1, 4, 7 and 10, column 1 of the 4 × 3
        // array; the rest must keep 5.
        magpieFillZero(MultiArray::view(whole, 1, {4}, {3}));  // column 1 only
        const std::vector<float> v = whole.floatValues(12);
        for (std::int64_t i = 0; i < 12; ++i) EXPECT_EQ(v[static_cast<std::size_t>(i)], i % 3 == 1 ? 0 : 5);
    }
}

}  // namespace
}  // namespace sonaveil
