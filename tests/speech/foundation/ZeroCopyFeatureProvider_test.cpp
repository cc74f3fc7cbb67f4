/*
 * Checks the feature providers that pass model arrays on without copying them. Covered are batches
 * that pair waveforms with masks, forwarding one model's output as another's input, and fill over
 * strided and integer arrays. A default configuration is used in a prediction whose output must be
 * the very input array. Sharing is checked with isSameArray rather than by comparing values.
 */
#include "sonaveil/foundation/ZeroCopyFeatureProvider.hpp"

#include <gtest/gtest.h>

#include "ml/CallableModel.hpp"
#include "sonaveil/foundation/MLExtensions.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"
#include "sonaveil/foundation/ZeroCopyDiarizerFeatureProvider.hpp"

using namespace platform::ml;
using namespace sonaveil;

TEST(ZeroCopyFeatureProviderTest, BatchPairsWaveformsWithMasksUpToTheShorterList) {
    std::vector<MultiArray> waves, masks;
    for (int k = 0; k < 3; ++k) waves.emplace_back(Shape{1, 160}, MultiArrayDataType::float32);
    for (int k = 0; k < 2; ++k) masks.emplace_back(Shape{1, 3}, MultiArrayDataType::float32);
    // Three waveforms and two masks give two entries; the third waveform has no mask and is
    // dropped.
    auto batch = ZeroCopyDiarizerFeatureProvider::makeBatch(waves, masks);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_TRUE(batch[1]->featureValue("waveform")->multiArrayValue()->isSameArray(waves[1]));
    // A name the provider lacks yields an empty result rather than an error.
    EXPECT_FALSE(batch[0]->featureValue("other").has_value());
}

TEST(ZeroCopyFeatureProviderTest, ForwardingPassesAnOutputOnWithoutCopying) {
    MultiArray encoded({1, 4}, MultiArrayDataType::float32);
    MultiArray old({1}, MultiArrayDataType::float32);
    DictionaryFeatureProvider previous({{"encoder_output", encoded}});
    // The named output of previous replaces input among the extra features, while length passes
    // through unchanged.
    auto next = ZeroCopyDiarizerFeatureProvider::forwarding(
        previous, "encoder_output", "input",
        {{"input", old}, {"length", FeatureValue::fromInt64(4)}});
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->features().at("input").multiArrayValue()->isSameArray(encoded));
    EXPECT_EQ(next->features().at("length").int64Value(), 4);
    // A missing source name gives no provider at all.
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::forwarding(previous, "missing", "input"));

    auto single = ZeroCopyFeatureProvider::forwarding(previous, "encoder_output", "x");
    ASSERT_TRUE(single);
    // The single-feature form offers only the one renamed feature.
    EXPECT_EQ(single->featureNames(), (std::set<std::string>{"x"}));
    EXPECT_FALSE(ZeroCopyFeatureProvider::forwarding(previous, "missing", "x"));
}

TEST(ZeroCopyFeatureProviderTest, FillSetsEveryElementOfFloatAndIntegerArrays) {
    std::vector<float> memory(8, -1);
    // Strides 4 and 1 over 2 by 3 elements: each row skips the fourth float, which fill must leave
    // at -1.
    MultiArray padded(memory.data(), {2, 3}, MultiArrayDataType::float32, {4, 1});
    fill(padded, 2.5);
    EXPECT_EQ(memory, (std::vector<float>{2.5, 2.5, 2.5, -1, 2.5, 2.5, 2.5, -1}));
    MultiArray ints({3}, MultiArrayDataType::int32);
    // An integer array stores 7.9 as 7.
    fill(ints, 7.9);
    EXPECT_EQ(ints[2], 7);
    MultiArray half({3}, MultiArrayDataType::float16);
    fill(half, 1);
    EXPECT_EQ(half[0], 0);  // other types are left alone
}

TEST(ZeroCopyFeatureProviderTest, DefaultConfigurationAndForwardedPrediction) {
    auto config = MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(config.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);

    ModelDescription d;
    d.inputDescriptions = {{"x", FeatureType::multiArray, false, std::nullopt}};
    d.outputDescriptions = {{"y", FeatureType::multiArray, false, std::nullopt}};
    // A model whose function returns its input x as y, so the prediction's output must be the same
    // array x.
    auto model = CallableModel::make(
        d,
        [](const FeatureProvider& in, ModelState*) {
            return Model::Features{{"y", *in.featureValue("x")}};
        },
        config);
    MultiArray x({2}, MultiArrayDataType::float32);
    auto out = predictAsync(*model, ZeroCopyFeatureProvider({{"x", x}}));
    EXPECT_TRUE(out->featureValue("y")->multiArrayValue()->isSameArray(x));
}
