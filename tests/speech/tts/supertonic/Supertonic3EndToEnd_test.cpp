// The Supertonic-3 engine from a loopback hub to samples, with tiny compiled models: the
// duration is 0.05 s per indexed scalar, the estimator passes the latent on and the vocoder
// answers four samples of 1.0 per latent frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Manager.hpp"
#include "tts/supertonic/Supertonic3TestSupport.hpp"

namespace sonaveil::supertonictest {
namespace {

using W = platform::ml::testing::ModelWriter;
using ::testing::Contains;

// Writes four tiny models whose inputs match the names and shapes the engine feeds them, plus
// tts.json and the indexer. Each model is a handful of fixed operations, so every output can be
// computed by hand.
void writeModelSet(const fs::path& folder) {
    W duration;
    duration.input("text_ids", "int32", {1, 128})
        .input("text_mask", "fp32", {1, 1, 128})
        .input("style_dp", "fp32", {1, 8, 16});
    // The mask is flattened to [1, 128] and dotted with 128 weights of 0.05, so the predicted
    // seconds are 0.05 times the number of unmasked positions.
    duration.op("mask", W::type("fp32", {1, 128}), "reshape",
                {{"x", "text_mask"}, {"shape", W::ints({1, 128})}});
    duration.weight("perScalar", "fp32", {1, 128}, std::vector<float>(128, 0.05f));
    duration.op("seconds", W::type("fp32", {1, 1}), "linear", {{"x", "mask"}, {"weight", "perScalar"}});
    duration.op("duration", W::type("fp32", {1}), "reshape", {{"x", "seconds"}, {"shape", W::ints({1})}});
    duration.output("duration").write(folder / "DurationPredictor.mlmodelc");

    W encoder;
    encoder.input("text_ids", "int32", {1, 128})
        .input("text_mask", "fp32", {1, 1, 128})
        .input("style_ttl", "fp32", {1, 50, 256});
    encoder.op("mask", W::type("fp32", {1, 128}), "reshape",
               {{"x", "text_mask"}, {"shape", W::ints({1, 128})}});
    // text_emb is four copies of the mask sum. It only has to reach the estimator, which never
    // reads it.
    encoder.weight("embed", "fp32", {4, 128}, std::vector<float>(4 * 128, 1.0f));
    encoder.op("text_emb", W::type("fp32", {1, 4}), "linear", {{"x", "mask"}, {"weight", "embed"}});
    encoder.output("text_emb").write(folder / "TextEncoder.mlmodelc");

    W estimator;
    estimator.input("noisy_latent", "fp32", {1, 6, -1})
        .input("text_emb", "fp32", {1, 4})
        .input("style_ttl", "fp32", {1, 50, 256})
        .input("latent_mask", "fp32", {1, 1, -1})
        .input("text_mask", "fp32", {1, 1, 128})
        .input("current_step", "fp32", {1})
        .input("total_step", "fp32", {1});
    // Two opposite transposes hand noisy_latent back unchanged. The -1 marks the frame axis, whose
    // length follows the predicted duration.
    estimator.op("flipped", W::type("fp32", {1, -1, 6}), "transpose",
                 {{"x", "noisy_latent"}, {"perm", W::ints({0, 2, 1})}});
    estimator.op("denoised_latent", W::type("fp32", {1, 6, -1}), "transpose",
                 {{"x", "flipped"}, {"perm", W::ints({0, 2, 1})}});
    estimator.output("denoised_latent").write(folder / "VectorEstimator.mlmodelc");

    W vocoder;
    vocoder.input("latent", "fp32", {1, 6, -1});
    vocoder.op("frames", W::type("fp32", {1, -1, 6}), "transpose",
               {{"x", "latent"}, {"perm", W::ints({0, 2, 1})}});
    // With zero weights and a bias of ones, each 6-channel frame becomes four samples of 1.0
    // whatever the latent holds. The final reshape lays them out as [1, frames * 4].
    vocoder.weight("silent", "fp32", {4, 6}, std::vector<float>(24, 0.0f));
    vocoder.constant("level", "fp32", {4}, {1, 1, 1, 1});
    vocoder.op("blocks", W::type("fp32", {1, -1, 4}), "linear",
               {{"x", "frames"}, {"weight", "silent"}, {"bias", "level"}});
    vocoder.op("wav", W::type("fp32", {1, -1}), "reshape", {{"x", "blocks"}, {"shape", W::ints({1, -1})}});
    vocoder.output("wav").write(folder / "Vocoder.mlmodelc");

    writeFile(folder / "tts.json", kSmallConfig);
    writeFile(folder / "unicode_indexer.json", identityIndexer());
}

class Supertonic3EndToEndTest : public hubtest::HubFixture {};

TEST_F(Supertonic3EndToEndTest, SpeaksTwoParagraphsFromTheHubsModels) {
    testsupport::TempDir staging;
    writeModelSet(staging.path());
    // Publishes the staged folder as the repository that create downloads into the models
    // directory.
    hubtest::FakeRepo("Veltrion/supertonic-3-coreml").contents(staging.path()).publish(server());

    const auto manager = Supertonic3Manager::create(models(), platform::ml::ComputeUnits::cpuOnly);
    EXPECT_THAT(log().messages("Supertonic3Manager"),
                Contains("Supertonic-3 ready (compute units: cpuOnly)"));
    // "<en>Hi.</en>" and "<en>Yo!</en>": 12 scalars each, so 0.6 s and 60 samples at 100 Hz.
    const auto result = manager->synthesize("Hi.\n\n  Yo!", "en", testVoice(), 3, 1.0f, 0.3f);
    // 60 samples for each paragraph plus 0.3 s * 100 Hz = 30 for the gap, 150 in all.
    ASSERT_EQ(result.samples.size(), 60u + 30u + 60u);
    EXPECT_NEAR(result.duration, 0.6 + 0.3 + 0.6, 1e-5);
    // Only speech samples are 1.0, so 2 * 60 = 120. Index 60 is the first gap sample and index 90
    // is the first sample of the second paragraph.
    EXPECT_EQ(std::count(result.samples.begin(), result.samples.end(), 1.0f), 120);
    EXPECT_EQ(result.samples[60], 0.0f);
    EXPECT_EQ(result.samples[90], 1.0f);
}

}  // namespace
}  // namespace sonaveil::supertonictest
