// The Parakeet transcriber on a model set whose encoder, decoder and joint are programs of the
// shapes real conversions have (a conformer layer, a two-layer LSTM prediction network, a joint
// network), fetched from a loopback model hub, loaded and run end to end by the interpreter.
#include <gtest/gtest.h>

#include "asr/support/SyntheticParakeet.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/asr/AsrModels.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;

class ParakeetArchitectureHubTest : public hubtest::HubFixture {};

TEST_F(ParakeetArchitectureHubTest, DownloadsLoadsAndTranscribesOnRuntimeBuiltModels) {
    testsupport::TempDir staging;
    const std::string remote = "Veltrion/parakeet-tdt-0.6b-v3-coreml";
    hubtest::FakeRepo(remote)
        .contents(writeArchitectureV3ModelSet(
            staging.path(), R"({"5": "\u2581hel", "6": "lo", "7": "\u2581world"})", 8192))
        .publish(server());
    const fs::path target = models() / "parakeet-tdt-0.6b-v3";
    AsrModels::download(target, false, AsrModelVersion::v3);
    const AsrModels models = AsrModels::load(target, std::nullopt, AsrModelVersion::v3);

    AsrManager manager;
    manager.initialize(models);
    ASSERT_TRUE(manager.isAvailable());
    TdtDecoderState state(manager.decoderLayerCount());
    const ASRResult result = manager.transcribe(helloWorldRecording(8192), state);
    EXPECT_EQ(result.text, "hello world");
    ASSERT_TRUE(result.tokenTimings);
    std::vector<int> ids;
    std::vector<double> starts;
    for (const auto& t : *result.tokenTimings) {
        ids.push_back(t.tokenId);
        starts.push_back(t.startTime);
        // The joint's softmax over logits one apart near their peak.
        EXPECT_GT(t.confidence, 0.3f);
        EXPECT_LT(t.confidence, 0.6f);
    }
    EXPECT_EQ(ids, (std::vector<int>{5, 6, 7}));
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_NEAR(starts[0], 0.08, 1e-9);
    EXPECT_NEAR(starts[1], 0.16, 1e-9);
    EXPECT_NEAR(starts[2], 0.72, 1e-9);
    EXPECT_NEAR((*result.tokenTimings)[1].endTime, 0.32, 1e-9) << "duration bin 2";
    // The prediction network's LSTM states were carried in the caller's state.
    double energy = 0;
    for (std::int64_t k = 0; k < state.hiddenState.count(); ++k)
        energy += std::abs(state.hiddenState.value(k));
    EXPECT_GT(energy, 0.0);
}

}  // namespace
}  // namespace sonaveil::test
