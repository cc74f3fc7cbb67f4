/*
 * Checks how the layer keys of the step models and the state keys of the Mimi decoder are found
 * from a model's described outputs and inputs. Step outputs are told apart by shape: cache outputs
 * by the [2, 1, 512, 16, 64] shape and positions by [1]. Each list comes back sorted by the number
 * in its names. Counts are checked against the expected number of layers, and only the flow step
 * must also offer a transformer output and an end-of-speech logit. Mimi state inputs are paired
 * with outputs, the audio output must have the exact [1, 1, 1920] shape, and each failure is a
 * DiscoveryError whose message the tests pin.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsLayerKeys.hpp"

#include <gtest/gtest.h>

#include "tts/pocket_tts/support/PocketTtsTestSupport.hpp"

namespace sonaveil {
namespace pocketttslayerkeys_test {

using namespace pockettest;
using Strings = std::vector<std::string>;
// The shape every cache output has.
const platform::ml::Shape cache = {2, 1, 512, 16, 64};

// A transformer step with `layers` caches and positions named as the converter names them.
FeatureList stepOutputs(int layers, bool transformer, bool logit) {
    // Layers are emitted from the last down, so discovery has to sort them; layer i is named
    // new_cache_{2i+1}_k with position var_{100-i}, so six layers give caches 1 to 11 and
    // positions var_95 to var_100.
    FeatureList outputs;
    for (int i = layers - 1; i >= 0; --i) {
        outputs.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_k", cache});
        outputs.push_back({"var_" + std::to_string(100 - i), {1}});
    }
    if (transformer) outputs.push_back({"transformer_out_0", {1, 1, 1024}});
    if (logit) outputs.push_back({"eos", {1, 1, 1}});
    // An output of neither shape, which discovery must pass over.
    outputs.push_back({"unrelated", {3, 3}});
    return outputs;
}

std::string discoveryFailure(const FeatureList& outputs, bool isFlowLM, std::int64_t layers,
                             const std::string& name) {
    // Returns the discovery error's message, or an empty string when discovery succeeds.
    try {
        PocketTtsLayerKeys::discover(*describedModel({}, outputs), isFlowLM, layers, name);
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        return error.what();
    }
    return "";
}

TEST(PocketTtsLayerKeys, SortKeys) {
    Strings caches = {"new_cache_3_x", "new_cache_1_x", "other", "new_cache_5"};
    FeatureList outputs;
    for (const auto& name : caches) outputs.push_back({name, cache});
    outputs.push_back({"new_cache_2_b", cache});
    outputs.push_back({"new_cache_1_a", cache});
    for (const char* name : {"var_10", "var_9", "p", "q", "r", "s"}) outputs.push_back({name, {1}});
    const auto keys = PocketTtsLayerKeys::discover(*describedModel({}, outputs), false, 6, "cond_step");
    // Caches sort by their number, with ties settled by full name, and a name with no number, as
    // "other", goes last; "other" counts as a cache only because of its shape.
    EXPECT_EQ(keys.cacheKeys, (Strings{"new_cache_1_a", "new_cache_1_x", "new_cache_2_b",
                                       "new_cache_3_x", "new_cache_5", "other"}));
    // var_9 precedes var_10, a numeric order rather than a text order, and the unnumbered
    // positions follow.
    EXPECT_EQ(keys.positionKeys, (Strings{"var_9", "var_10", "p", "q", "r", "s"}));
    EXPECT_EQ(cacheLayerIndex("new_cache_2_x"), 0);
    // An empty number gives no layer index, and a number past the 64-bit range gives none rather
    // than wrapping.
    EXPECT_EQ(cacheLayerIndex("new_cache__x"), std::nullopt);
    EXPECT_EQ(trailingNumber("x_99999999999999999999"), std::nullopt);
}

TEST(PocketTtsLayerKeys, FlowAndConditioningSteps) {
    const auto cond = PocketTtsLayerKeys::discover(*describedModel({}, stepOutputs(6, true, false)),
                                                   false, 6, "cond_step");
    // The conditioning step passes over the transformer output it has and needs no logit.
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);
    EXPECT_EQ(cond.cacheKeys.front(), "new_cache_1_k");
    EXPECT_EQ(cond.positionKeys.front(), "var_95");
    const auto flow = PocketTtsLayerKeys::discover(*describedModel({}, stepOutputs(24, true, true)),
                                                   true, 24, "flowlm_step");
    EXPECT_EQ(flow.transformerOut, "transformer_out_0");
    EXPECT_EQ(flow.eosLogit, "eos");
    EXPECT_EQ(flow.cacheKeys.size(), 24u);

    // All 24 cache outputs are counted against the 6 expected.
    EXPECT_EQ(discoveryFailure(stepOutputs(24, false, false), false, 6, "cond_step"),
              "PocketTTS layer-key discovery on cond_step: expected 6 cache outputs, found 24");
    FeatureList fewerPositions = stepOutputs(6, true, true);
    // Removes the first position output, leaving 6 caches beside 5 positions.
    fewerPositions.erase(fewerPositions.begin() + 1);
    EXPECT_EQ(discoveryFailure(fewerPositions, true, 6, "flowlm_step"),
              "PocketTTS layer-key discovery on flowlm_step: 6 cache outputs but 5 position outputs");
    // The flow step lacks its logit, and the message says which of the two outputs were found.
    EXPECT_EQ(discoveryFailure(stepOutputs(6, true, false), true, 6, "flowlm_step"),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
}

std::string mimiFailure(const FeatureList& inputs, const FeatureList& outputs) {
    try {
        // The models take a latent of [1, 32] and give audio of [1, 1, 1920].
        PocketTtsMimiKeys::discover(*describedModel(inputs, outputs));
    } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
        return error.what();
    }
    return "";
}

TEST(PocketTtsMimiKeys, PairsStateInputsWithOutputs) {
    const FeatureList inputs = {{"latent", {1, 32}},
                                {"res0_conv1_prev", {1, 512, 6}},
                                {"res0_conv0_prev", {1, 512, 6}},
                                {"attn0_offset", {1}},
                                {"extra_state", {4}}};
    const FeatureList outputs = {{"x_20", {1, 512, 6}},
                                 {"audio", {1, 1, 1920}},
                                 {"x_7", {1, 512, 6}},
                                 {"attn0_offset", {7, 7}},
                                 {"spare", {1, 512, 6}}};
    const auto keys = PocketTtsMimiKeys::discover(*describedModel(inputs, outputs));
    EXPECT_EQ(keys.audioOutput, "audio");
    using Pair = PocketTtsMimiKeys::StatePair;
    // attn0_offset pairs with the output of the same name even though that output's shape differs;
    // the two conv inputs take the two numbered outputs of their shape, and spare stays unused.
    EXPECT_EQ(keys.stateMapping, (std::vector<Pair>{{"attn0_offset", "attn0_offset"},
                                                    {"res0_conv0_prev", "x_7"},
                                                    {"res0_conv1_prev", "x_20"}}));
    // Every input but the latent is a state with a shape, extra_state included, although it has no
    // output to pair with.
    EXPECT_EQ(keys.stateShapes.size(), 4u);
    EXPECT_EQ(keys.stateShapes.at("extra_state"), (std::vector<std::int64_t>{4}));

    const auto bare = PocketTtsMimiKeys::discover(
        *describedModel({{"latent", {1, 32}}}, {{"audio", {1, 1, 1920}}}));
    EXPECT_TRUE(bare.stateMapping.empty());
    EXPECT_EQ(mimiFailure({{"latent", {1, 32}}}, {{"audio", {1, 1920}}}),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    // Two state inputs of one shape meet a single output of that shape, and the input left without
    // a partner is named.
    EXPECT_EQ(mimiFailure({{"conv0_prev", {1, 512, 6}}, {"conv0_first", {1, 512, 6}}},
                          {{"audio", {1, 1, 1920}}, {"y_1", {1, 512, 6}}}),
              "PocketTTS Mimi decoder: no output of shape [1, 512, 6] for state input 'conv0_first'");
}

}  // namespace pocketttslayerkeys_test
}  // namespace sonaveil
