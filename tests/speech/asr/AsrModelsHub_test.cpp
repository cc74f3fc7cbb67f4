// The Parakeet model set fetched from a loopback model hub, loaded, repaired and run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr/support/SyntheticParakeet.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "ml/MLError.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/asr/AsrManager.hpp"
#include "sonaveil/asr/AsrModels.hpp"
#include "sonaveil/foundation/MLModelConfigurationUtils.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Phase = DownloadUtils::DownloadPhase;

// The fake hub publishes the synthetic v3 set under this repository id, and requestsFor builds its
// request keys from it.
const std::string kRemote = "Veltrion/parakeet-tdt-0.6b-v3-coreml";
// This path is used both to count fetches of the encoder weights and to compare their bytes after
// a repair.
const std::string kEncoderWeights = "Encoder.mlmodelc/weights/weight.bin";

// Each test gets a loopback hub serving a synthetic v3 set and a partial v2 folder in models().
// TearDown fails the test if that v2 folder changed.
class ParakeetHubTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The "x" key is not a number and is skipped, so the loaded vocabulary has 3 tokens, as
        // the load log below expects.
        const fs::path set =
            writeV3ModelSet(staging_.path(),
                            R"({"5": "\u2581hel", "6": "lo", "7": "\u2581world", "x": "skipped"})");
        hubtest::FakeRepo(kRemote).tree(set).publish(server());
        // These are the published bytes, kept so that a repaired encoder can be compared with
        // them.
        encoderWeights_ = hubtest::readFile(set / kEncoderWeights);
        // A partial v2 folder beside it, which no download, repair or failure may touch.
        hubtest::writeFile(
            models() / "parakeet-tdt-0.6b-v2" / "Encoder.mlmodelc" / "coremldata.bin", "v2");
        neighbourBefore_ = hubtest::snapshot(models() / "parakeet-tdt-0.6b-v2");
    }
    void TearDown() override {
        // EXPECT rather than ASSERT lets the base TearDown run even when the v2 folder changed.
        EXPECT_EQ(hubtest::snapshot(models() / "parakeet-tdt-0.6b-v2"), neighbourBefore_);
        HubFixture::TearDown();
    }

    fs::path target() const { return models() / "parakeet-tdt-0.6b-v3"; }
    // Counts the requests for one file of kRemote since the last clearRequests.
    std::size_t requestsFor(const std::string& path) {
        return server().requestCount(hubtest::FakeRepo::fileKey(kRemote, path));
    }

    testsupport::TempDir staging_;
    std::string encoderWeights_;
    std::map<std::string, long long> neighbourBefore_;
};

TEST_F(ParakeetHubTest, DownloadsLoadsAndTranscribesEndToEnd) {
    std::vector<DownloadUtils::DownloadProgress> reports;
    // The call passes an optional target, int8 precision and a progress callback, and returns the
    // folder it filled.
    EXPECT_EQ(AsrModels::download(std::optional<fs::path>(target()), false, AsrModelVersion::v3,
                                  ParakeetEncoderPrecision::int8,
                                  [&](const auto& p) { reports.push_back(p); }),
              target());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().phase, Phase::listing());
    // Reports start with listing, and the last one is complete.
    EXPECT_EQ(reports.back().fractionCompleted, 1.0);
    EXPECT_TRUE(AsrModels::modelsExist(target(), AsrModelVersion::v3));
    EXPECT_EQ(requestsFor(kEncoderWeights), 1u) << "the repository is fetched once";
    EXPECT_THAT(log().messages("AsrModels"), Contains("Successfully downloaded ASR models"));

    // Everything is on disk now: a second download and the load ask the hub for nothing.
    server().clearRequests();
    log().clear();
    EXPECT_EQ(AsrModels::download(target(), false, AsrModelVersion::v3), target());
    const AsrModels models = AsrModels::load(target(), std::nullopt, AsrModelVersion::v3);
    EXPECT_TRUE(server().requests().empty());
    const std::string vocabulary = (target() / "parakeet_vocab.json").string();
    // This exact order shows that the second download stopped at the presence check. It also shows
    // that the v3 preprocessor gets cpuOnly while the encoder gets cpuAndNeuralEngine.
    EXPECT_EQ(log().messages("AsrModels"),
              (std::vector<std::string>{
                  "Downloading ASR models to: " + target().string(),
                  "ASR models already present at: " + target().string(),
                  "Loading ASR models from: " + target().string(),
                  "Loaded Preprocessor.mlmodelc with compute units: cpuOnly",
                  "Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine",
                  "Loaded JointDecisionv3.mlmodelc",
                  "Loaded vocabulary with 3 tokens from " + vocabulary,
                  "Successfully loaded all ASR models with optimized compute units",
              }));

    AsrManager manager;
    manager.initialize(models);
    ASSERT_TRUE(manager.isAvailable());
    // The decoder state must be sized by the manager's decoder layer count.
    TdtDecoderState state(manager.decoderLayerCount());
    const ASRResult result = manager.transcribe(helloWorldRecording(8192), state);
    EXPECT_EQ(result.text, "hello world");
    ASSERT_TRUE(result.tokenTimings);
    std::vector<int> ids;
    std::vector<double> starts;
    for (const auto& t : *result.tokenTimings) {
        ids.push_back(t.tokenId);
        starts.push_back(t.startTime);
    }
    EXPECT_EQ(ids, (std::vector<int>{5, 6, 7}));
    ASSERT_EQ(starts.size(), 3u);
    // The starts are frames 1, 2 and 9 at 0.08 s per frame.
    EXPECT_NEAR(starts[0], 0.08, 1e-9);
    EXPECT_NEAR(starts[1], 0.16, 1e-9);
    EXPECT_NEAR(starts[2], 0.72, 1e-9);
    // Token 6 starts at frame 2 and lasts two frames, so it ends at frame 4, which is 4 × 0.08 =
    // 0.32 s.
    EXPECT_NEAR((*result.tokenTimings)[1].endTime, 0.32, 1e-9) << "duration bin 2";
    // The decoder on disk counted its runs in the caller's state: priming plus three tokens.
    EXPECT_EQ(state.hiddenState.value(0), 4.0);
}

// A set missing only its vocabulary must be completed by fetching just that file.
TEST_F(ParakeetHubTest, DownloadFetchesAVocabularyLeftOutByAnInterruptedFetch) {
    AsrModels::download(target(), false, AsrModelVersion::v3);
    fs::remove(target() / "parakeet_vocab.json");
    server().clearRequests();

    AsrModels::download(target(), false, AsrModelVersion::v3);
    EXPECT_TRUE(AsrModels::modelsExist(target(), AsrModelVersion::v3));
    EXPECT_EQ(requestsFor("parakeet_vocab.json"), 1u);
    EXPECT_EQ(requestsFor(kEncoderWeights), 0u) << "files on disk are not fetched again";
    EXPECT_EQ(AsrModels::load(target(), std::nullopt, AsrModelVersion::v3).vocabulary().size(), 3u);
}

// load repairs a corrupt set by itself. The first load fails, the whole folder is deleted, the set
// is fetched again once, and the second load succeeds.
TEST_F(ParakeetHubTest, DamagedModelFolderIsDeletedAndFetchedOnce) {
    AsrModels::download(target(), false, AsrModelVersion::v3);
    hubtest::writeFile(target() / kEncoderWeights, "not a weight file");
    // A stray file that the published set does not contain, so its absence proves that the folder
    // was replaced and not patched.
    hubtest::writeFile(target() / "left-over.txt", "stale");
    server().clearRequests();
    log().clear();

    const AsrModels models = AsrModels::load(target(), std::nullopt, AsrModelVersion::v3);
    ASSERT_TRUE(models.encoder());
    EXPECT_EQ(hubtest::readFile(target() / kEncoderWeights), encoderWeights_);
    EXPECT_FALSE(fs::exists(target() / "left-over.txt")) << "the whole folder was replaced";
    EXPECT_EQ(requestsFor(kEncoderWeights), 1u);
    const auto messages = log().messages("DownloadUtils");
    EXPECT_THAT(messages, Contains(HasSubstr("First load failed: ")));
    EXPECT_THAT(messages, Contains("Successfully deleted corrupted cache at " + target().string()));

    // This constructor takes the configuration and models directly, in place of calling
    // initialize.
    AsrManager manager(ASRConfig::defaultConfig(), models);
    TdtDecoderState state(manager.decoderLayerCount());
    EXPECT_EQ(manager.transcribe(helloWorldRecording(8192), state).text, "hello world");
}

// A model that parses but needs an operation the runtime lacks is not treated as damage. The error
// reaches the caller, and files and hub are left alone.
TEST_F(ParakeetHubTest, ModelTheRuntimeCannotRunIsKept) {
    AsrModels::download(target(), false, AsrModelVersion::v3);
    // A well-formed encoder that asks for an operation this runtime does not have.
    fs::remove_all(target() / "Encoder.mlmodelc");
    // A minimal encoder, one fp32 [1,4] input and one op named "frobnicate", is written in place
    // of the real one.
    platform::ml::testing::ModelWriter encoder;
    encoder.input("mel", "fp32", {1, 4});
    encoder.op("encoder", platform::ml::testing::ModelWriter::type("fp32", {1, 4}), "frobnicate",
               {{"x", "mel"}});
    encoder.output("encoder").write(target() / "Encoder.mlmodelc");
    const auto before = hubtest::snapshot(target());
    server().clearRequests();
    log().clear();

    try {
        AsrModels::load(target(), std::nullopt, AsrModelVersion::v3);
        FAIL() << "load succeeded";
    } catch (const platform::ml::MLError& e) {
        EXPECT_EQ(e.kind(), platform::ml::MLError::Kind::unsupportedOperation);
    }
    EXPECT_EQ(hubtest::snapshot(target()), before);
    EXPECT_TRUE(server().requests().empty());
    for (const auto& m : log().messages("DownloadUtils"))
        EXPECT_THAT(m, Not(HasSubstr("Deleting")));
}

TEST_F(ParakeetHubTest, HubFailuresReachTheCallerUnchangedAndDeleteNothing) {
    // The v2 folder holds only part of its set, so the load asks the hub, which is busy.
    server().route(hubtest::FakeRepo::listingKey("Veltrion/parakeet-tdt-0.6b-v2-coreml", ""),
                   {503});
    // The first pass goes through load and the second through a forced download, both aimed at the
    // same folder.
    for (int forced = 0; forced < 2; ++forced) {
        SCOPED_TRACE(forced ? "forced download" : "load");
        // old.bin is written again on each pass, so both paths start from the same folder.
        hubtest::writeFile(models() / "custom" / "old.bin", "old");
        try {
            if (forced) {
                AsrModels::download(models() / "custom", true, AsrModelVersion::v2);
            } else {
                AsrModels::load(models() / "custom", std::nullopt, AsrModelVersion::v2);
            }
            FAIL() << "succeeded";
        } catch (const DownloadUtils::HuggingFaceDownloadError& e) {
            // A 503 from the hub arrives as rateLimited, without being wrapped by the loader.
            EXPECT_EQ(e.kind(), DownloadUtils::HuggingFaceDownloadError::Kind::rateLimited);
        }
        // Only a forced download clears its target; the partial v2 folder (checked on tear-down)
        // is never deleted for a hub failure.
        EXPECT_EQ(fs::exists(models() / "custom" / "old.bin"), !forced);
    }
    // Neither path touched the v3 folder.
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(ParakeetHubTest, SmallModelTakesItsCtcHeadFromBesideItOrGoesWithout) {
    // The small set's files, made from the v3 ones: only loading matters here.
    const fs::path v3 = staging_.path() / "parakeet-tdt-0.6b-v3";
    const fs::path small = models() / "parakeet-tdt-ctc-110m";
    // The small set is built by hand, copying the v3 model folders recursively under the names the
    // small version expects.
    const auto copy = [&](const char* from, const char* to) {
        fs::create_directories(small);
        fs::copy(v3 / from, small / to, fs::copy_options::recursive);
    };
    copy("Preprocessor.mlmodelc", "Preprocessor.mlmodelc");
    copy("Decoder.mlmodelc", "Decoder.mlmodelc");
    // The small version's joint file is JointDecision.mlmodelc, so the v3 joint is renamed.
    copy("JointDecisionv3.mlmodelc", "JointDecision.mlmodelc");
    copy("parakeet_vocab.json", "parakeet_vocab.json");

    // The hub has no head repository: a warning, and the set without a head.
    const AsrModels without = AsrModels::load(small, std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(without.ctcHead());
    // The small version has a fused encoder, so no separate encoder is loaded.
    EXPECT_FALSE(without.encoder());
    EXPECT_FALSE(without.usesSplitFrontend());
    // Unlike v3, whose preprocessor ran on cpuOnly, this set's preprocessor gets
    // cpuAndNeuralEngine by default.
    EXPECT_EQ(without.preprocessor()->configuration().computeUnits,
              platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_THAT(log().messages("AsrModels"), Contains(HasSubstr("CTC head model not available: ")));

    // A head beside the set is taken from there, and the hub is not asked.
    copy("Encoder.mlmodelc", "CtcHead.mlmodelc");
    server().clearRequests();
    log().clear();
    // The explicit cpuOnly configuration overrides the preprocessor's default.
    const AsrModels with = AsrModels::load(
        small, MLModelConfigurationUtils::defaultConfiguration(platform::ml::ComputeUnits::cpuOnly),
        AsrModelVersion::tdtCtc110m);
    EXPECT_TRUE(with.ctcHead());
    EXPECT_TRUE(server().requests().empty());
    const auto messages = log().messages("AsrModels");
    EXPECT_THAT(messages, Contains("[Beta] Loaded CTC head model from local directory"));
    EXPECT_THAT(messages, Contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
}

}  // namespace
}  // namespace sonaveil::test
