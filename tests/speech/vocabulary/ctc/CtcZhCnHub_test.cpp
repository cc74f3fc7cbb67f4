// The Mandarin CTC set fetched from a loopback model hub, loaded, repaired and run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "ml/MLError.hpp"
#include "vocabulary/ctc/CtcTestModels.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRemote = "Veltrion/parakeet-ctc-0.6b-zh-cn-coreml";
const std::string kDecoderWeights = "Decoder.mlmodelc/weights/weight.bin";
// Dictionary form with three entries (ids 5, 9 and 11), which is why loads report 3 tokens.
const std::string kVocabulary = R"({"5": "\u2581\u4f60", "9": "\u597d", "11": "\u2581ok"})";

// Before each test the on-disk set is published on the loopback server, and the decoder weights
// are kept so a repaired file can be compared byte for byte.
class CtcZhCnHubTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        const fs::path set = writeZhCnModelSet(staging_.path(), kVocabulary);
        hubtest::FakeRepo(kRemote).contents(set).publish(server());
        decoderWeights_ = hubtest::readFile(set / kDecoderWeights);
    }
    fs::path target() const { return models() / "parakeet-ctc-zh-cn"; }
    std::size_t requestsFor(const std::string& path) {
        // Counts server requests for one repository file, to prove a file was fetched exactly
        // once.
        return server().requestCount(hubtest::FakeRepo::fileKey(kRemote, path));
    }
    // 15 s whose frames (2400 samples each) carry the winners, then blanks.
    static std::vector<float> recording(const std::vector<int>& winners) {
        // Pads to the model's 100 frames with the blank, so the audio fills the 240000-sample
        // input and every frame after the winners decodes as nothing.
        std::vector<int> all(100, 7000);
        std::copy(winners.begin(), winners.end(), all.begin());
        return zhAudio(all, 2400);
    }

    testsupport::TempDir staging_;
    std::string decoderWeights_;
};

TEST_F(CtcZhCnHubTest, DownloadsLoadsAndTranscribes) {
    // A caller's folder not named after the repository: everything happens in the repository's
    // folder beside it, which is what the download returns.
    const fs::path custom = models() / "custom";
    // The download lands in the repository-named sibling folder and returns it; the caller's
    // folder is never created.
    EXPECT_EQ(CtcZhCnManager::Models::download(custom), target());
    EXPECT_TRUE(CtcZhCnManager::Models::modelsExist(custom));
    EXPECT_FALSE(fs::exists(custom));
    EXPECT_EQ(requestsFor(kDecoderWeights), 1u);

    // Cleared so the load's checks see only its own requests and log lines.
    server().clearRequests();
    log().clear();
    // false picks the fp32 encoder, as the log line below confirms.
    const auto models = CtcZhCnManager::Models::load(custom, false);
    EXPECT_TRUE(server().requests().empty()) << "everything was on disk";
    EXPECT_EQ(models.vocabulary.size(), 3u);
    EXPECT_EQ(models.blankId, 7000);
    const auto messages = log().messages("CtcZhCnModels");
    EXPECT_THAT(messages, Contains("Loaded preprocessor, encoder (fp32), decoder"));
    EXPECT_THAT(messages, Contains("Successfully loaded CTC zh-CN models with 3 tokens"));
    EXPECT_THAT(log().messages("DownloadUtils"), Not(Contains(HasSubstr("First load failed"))));

    CtcZhCnManager manager(models);
    // Blank-separated 5s stay apart and the repeated 9 collapses, leaving ids 5, 5, 9, 11; the
    // pieces for 5 and 11 carry the word mark and so start new words, while 9 joins the word
    // before it.
    EXPECT_EQ(manager.transcribe(recording({5, 5, 7000, 5, 9, 9, 11})), "\u4f60 \u4f60\u597d ok");
}

TEST_F(CtcZhCnHubTest, TrailingSeparatorsNameTheRepositoryFolderItself) {
    // "…/parakeet-ctc-zh-cn/" is the repository's folder, not a folder inside it: the fetch,
    // the presence check and the load all use target(), and nothing is nested in it.
    for (const std::string tail : {"/", "//"}) {
        SCOPED_TRACE(tail);
        const fs::path given = target().string() + tail;
        EXPECT_EQ(CtcZhCnManager::Models::download(given), target());
        EXPECT_TRUE(CtcZhCnManager::Models::modelsExist(given));
        const auto models = CtcZhCnManager::Models::load(given);
        EXPECT_EQ(models.vocabulary.size(), 3u);
        // symlink_status also catches a nested link whose target is missing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "parakeet-ctc-zh-cn")));
    }
    // Fetched once, by the first form; the second found everything in place.
    EXPECT_EQ(requestsFor(kDecoderWeights), 1u);
}

TEST_F(CtcZhCnHubTest, LoadFetchesIntoTheDefaultFolderWithTheChosenEncoder) {
    // The previous value is kept so the environment can be restored afterwards, including
    // unsetting it when it was absent.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (sandbox_.path() / "data").c_str(), 1);
    std::unique_ptr<CtcZhCnManager> manager;
    EXPECT_NO_THROW(manager = CtcZhCnManager::load(false));
    // Restored before ASSERT_TRUE, because a failing assertion returns early and would leave the
    // variable pointing into the sandbox.
    if (previous) {
        ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(manager);
    // 240000 samples at 16000 a second is the model's 15 s input.
    EXPECT_EQ(manager->maxAudioSamples(), 240000);
    EXPECT_EQ(manager->sampleRate(), 16000);
    // The default folder sits under the data home, and false fetched the fp32 encoder.
    EXPECT_TRUE(fs::exists(sandbox_.path() / "data" / "Sonaveil" / "Models" / "parakeet-ctc-zh-cn" /
                           "Encoder-v1-fp32.mlmodelc"));
    EXPECT_THAT(log().messages("CtcZhCnModels"),
                Contains("Loaded preprocessor, encoder (fp32), decoder"));
    EXPECT_EQ(manager->transcribe(recording({11})), "ok");
}

TEST_F(CtcZhCnHubTest, ADamagedWeightFileIsFetchedAgainOnce) {
    CtcZhCnManager::Models::download(target());
    // Damages the weights after a good download, so loading fails on the first try.
    hubtest::writeFile(target() / kDecoderWeights, "not a weight file");
    server().clearRequests();

    const auto models = CtcZhCnManager::Models::load(target());
    EXPECT_EQ(hubtest::readFile(target() / kDecoderWeights), decoderWeights_);
    // One refetch of the damaged file: the cache is deleted and downloaded again a single time.
    EXPECT_EQ(requestsFor(kDecoderWeights), 1u);
    EXPECT_THAT(log().messages("DownloadUtils"),
                Contains("Successfully deleted corrupted cache at " + target().string()));
    EXPECT_EQ(CtcZhCnManager(models).transcribe(recording({9})), "\u597d");
}

// A decoder with an operation the runtime cannot run is not treated as damage: loading throws
// unsupportedOperation, the folder stays byte for byte as it was, and nothing is fetched.
TEST_F(CtcZhCnHubTest, ADecoderTheRuntimeCannotRunIsKept) {
    CtcZhCnManager::Models::download(target());
    fs::remove_all(target() / "Decoder.mlmodelc");
    platform::ml::testing::ModelWriter decoder;
    decoder.input("encoder_output", "fp32", {1, 100, 1});
    decoder.op("ctc_logits", platform::ml::testing::ModelWriter::type("fp32", {1, 100, 1}),
               "frobnicate", {{"x", "encoder_output"}});
    decoder.output("ctc_logits").write(target() / "Decoder.mlmodelc");
    const auto before = hubtest::snapshot(target());
    server().clearRequests();

    try {
        CtcZhCnManager::Models::load(target());
        FAIL() << "loaded";
    } catch (const platform::ml::MLError& e) {
        EXPECT_EQ(e.kind(), platform::ml::MLError::Kind::unsupportedOperation);
    }
    EXPECT_EQ(hubtest::snapshot(target()), before);
    EXPECT_TRUE(server().requests().empty());
}

// The repository folder is a symlink to a folder holding a caller's file.
TEST_F(CtcZhCnHubTest, AForcedDownloadRemovesALinkNotItsTarget) {
    const fs::path linked = sandbox_.path() / "linked";
    hubtest::writeFile(linked / "keep.bin", "mine");
    fs::create_directories(models());
    fs::create_directory_symlink(linked, target());

    // The forced download replaces the link with a real folder, while the file behind the link
    // survives.
    EXPECT_EQ(CtcZhCnManager::Models::download(target(), true, false, true), target());
    EXPECT_FALSE(fs::is_symlink(target()));
    EXPECT_TRUE(CtcZhCnManager::Models::modelsExist(target()));
    EXPECT_EQ(hubtest::readFile(linked / "keep.bin"), "mine");
}

}  // namespace
}  // namespace sonaveil::test
