// The voice-activity model fetched from a loopback model hub, loaded, repaired and run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "streaming/vad/VadTestModels.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

const std::string kRemote = "Veltrion/silero-vad-coreml";
const std::string kModel = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

class VadHubTest : public hubtest::HubFixture {
  protected:
    // Writes a VAD model into staging, publishes it as a folder of a fake repository on the
    // fixture's loopback server, and keeps the weight bytes to compare a re-fetched file against.
    void SetUp() override {
        HubFixture::SetUp();
        writeVadModel(staging_.path() / kModel);
        hubtest::FakeRepo repository(kRemote);
        repository.folder(kModel, staging_.path() / kModel);
        repository.publish(server());
        weights_ = hubtest::readFile(staging_.path() / kModel / "weights" / "weight.bin");
    }
    // Models live under base/Models.
    fs::path base() const { return models().parent_path() / "base"; }
    fs::path folder() const { return base() / "Models" / "silero-vad"; }
    std::size_t requestsFor(const std::string& path) {
        return server().requestCount(hubtest::FakeRepo::fileKey(kRemote, path));
    }

    testsupport::TempDir staging_;
    std::string weights_;
};

TEST_F(VadHubTest, FetchesTheModelAndSegmentsSpeech) {
    // Constructing the manager with base() is what fetches the model into folder() and loads it.
    VadManager manager(VadConfig::defaultConfig(), base());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(folder() / kModel / "coremldata.bin"));
    EXPECT_THAT(log().messages("VadManager"), Contains("VAD model loaded successfully"));
    EXPECT_THAT(log().messages("VadManager"), Contains(HasSubstr("VAD system initialized in ")));

    // Speech in chunks 2-5 of 10, then silence long enough to end it.
    std::vector<float> probabilities(10, 0.1f);
    for (int k = 2; k <= 5; ++k) probabilities[static_cast<std::size_t>(k)] = 0.95f;
    const auto segments =
        manager.segmentSpeech(chunksWithProbabilities(probabilities), VadSegmentationConfig());
    ASSERT_EQ(segments.size(), 1u);
    // The start is chunk 2's first sample less 1600 samples of padding, 6592 / 16000 = 0.412 s;
    // the end is the first silent chunk, 6 * 4096 = 24576, plus 1600, or 1.636 s.
    EXPECT_DOUBLE_EQ(segments[0].startTime, (2 * 4096 - 1600) / 16000.0);
    EXPECT_DOUBLE_EQ(segments[0].endTime, (6 * 4096 + 1600) / 16000.0);
    // The model on disk carried the state: the fourth chunk saw a hidden state of 3.
    const auto results = manager.processAudioSamples(chunksWithProbabilities(probabilities));
    // results[3] is the fourth chunk, so its output hidden state is the one it saw plus 1.
    EXPECT_EQ(results[3].outputState.hiddenState[0], 4.0f);
}

TEST_F(VadHubTest, ADamagedWeightFileIsFetchedAgainOnce) {
    { VadManager first(VadConfig::defaultConfig(), base()); }
    hubtest::writeFile(folder() / kModel / "weights" / "weight.bin", "damaged");
    // Clearing the requests makes the count below cover only the second start.
    server().clearRequests();

    VadManager manager(VadConfig::defaultConfig(), base());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(hubtest::readFile(folder() / kModel / "weights" / "weight.bin"), weights_);
    // One request for the weight file shows the damage was repaired by a single re-fetch and did
    // not loop.
    EXPECT_EQ(requestsFor(kModel + "/weights/weight.bin"), 1u);
    EXPECT_THAT(log().messages("DownloadUtils"),
                Contains("Successfully deleted corrupted cache at " + folder().string()));
}

}  // namespace
}  // namespace sonaveil::test
