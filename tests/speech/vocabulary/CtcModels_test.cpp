// The CTC model set: fetched from a loopback model hub, loaded, repaired, read directly, and a
// plain-text vocabulary spotted end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "ml/MLError.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"
#include "sonaveil/vocabulary/CtcKeywordSpotter.hpp"
#include "sonaveil/vocabulary/CtcModels.hpp"
#include "sonaveil/vocabulary/CtcTokenizer.hpp"
#include "sonaveil/vocabulary/CustomVocabularyContext.hpp"
#include "vocabulary/support/SyntheticCtc.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// The repository id published on the loopback hub; the local folder name is its last path part.
const std::string kRemote = "Veltrion/parakeet-ctc-110m-coreml";
const std::string kFolder = "parakeet-ctc-110m-coreml";
// The mel weight file is used to count downloads of that file and, later, to corrupt the model.
const std::string kMelWeights = "MelSpectrogram.mlmodelc/weights/weight.bin";
constexpr int kEntries = 8;
constexpr int kBlank = 7;

const std::string kVocabulary =
    R"({"0": "<unk>", "1": "\u2581ka", "2": "fu", "3": "\u2581zo", "4": "ri", "5": "\u2581mi",
        "6": "\u2581"})";
const std::string kTokenizer = R"({"model": {"type": "BPE",
    "vocab": {"<unk>": 0, "\u2581ka": 1, "fu": 2, "\u2581zo": 3, "ri": 4, "\u2581mi": 5,
              "\u2581": 6},
    "merges": ["\u2581 k", "\u2581k a", "f u", "\u2581 z", "\u2581z o", "r i", "\u2581 m",
               "\u2581m i"]}})";

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    // Saves any previous value so that the destructor can restore it, or unset the variable if it
    // was not set before. Only the name's pointer is kept, so the string must outlive this object.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class CtcModelsHubTest : public hubtest::HubFixture {
  protected:
    // Builds a model set with eight-entry heads, publishes it under kRemote on the fake server,
    // and keeps the mel weight bytes to compare after a repair.
    void SetUp() override {
        HubFixture::SetUp();
        const fs::path set = ctc::writeModelSet(staging_.path(), kEntries, kVocabulary, kTokenizer);
        hubtest::FakeRepo(kRemote).contents(set).publish(server());
        melWeights_ = hubtest::readFile(set / kMelWeights);
    }

    fs::path target() const { return models() / kFolder; }
    // Counts the server requests whose key matches the given file of this repository.
    std::size_t requestsFor(const std::string& path) {
        const auto keys = server().requestKeys();
        return static_cast<std::size_t>(
            std::count(keys.begin(), keys.end(), hubtest::FakeRepo::fileKey(kRemote, path)));
    }

    testsupport::TempDir staging_;
    std::string melWeights_;
};

TEST_F(CtcModelsHubTest, PlainTextVocabularyIsSpottedInARecordingEndToEnd) {
    // Pointing XDG_DATA_HOME at the sandbox puts the default model folder under
    // data/Sonaveil/Models.
    const ScopedEnv data("XDG_DATA_HOME", (sandbox_.path() / "data").string());
    const fs::path file = sandbox_.path() / "terms.txt";
    // The "#" line is skipped, and "Zori: zory, Zori-X" gives the term Zori with two aliases, so
    // three terms are loaded.
    hubtest::writeFile(file, "# product names\nKafu\nZori: zory, Zori-X\nMifu\n");

    const auto [vocabulary, models] =
        CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    const fs::path folder = sandbox_.path() / "data" / "Sonaveil" / "Models" / kFolder;
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_EQ(models.vocabulary.size(), 7u);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
    ASSERT_EQ(vocabulary.terms.size(), 3u);
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds(), (std::vector<int>{1, 2}));
    EXPECT_EQ(vocabulary.terms[1].ctcTokenIds(), (std::vector<int>{3, 4}));
    EXPECT_EQ(vocabulary.terms[1].aliases(), (std::vector<std::string>{"zory", "Zori-X"}));
    EXPECT_EQ(vocabulary.terms[2].ctcTokenIds(), (std::vector<int>{5, 2}));
    // Plain-text terms get CTC token ids but no general token ids.
    EXPECT_FALSE(vocabulary.terms[0].tokenIds());
    EXPECT_THAT(log().messages("CtcModels"),
                Contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));

    // 20 s: "Kafu" on frames 25-26 (first window), "Zori" on frames 200-201 (second window).
    const auto audio = ctc::recording(320000, kBlank, {{25, 1}, {26, 2}, {200, 3}, {201, 4}});
    const CtcKeywordSpotter spotter(models, kBlank);
    const auto result = spotter.spotKeywordsWithLogProbs(audio, vocabulary, -2.0f);
    EXPECT_EQ(result.totalFrames, 251);
    ASSERT_EQ(result.detections.size(), 2u);
    const auto& kafu = result.detections[0];
    EXPECT_EQ(kafu.term.text(), "Kafu");
    EXPECT_EQ(kafu.startFrame, 25);
    EXPECT_EQ(kafu.endFrame, 27);
    EXPECT_NEAR(kafu.startTime, 2.0, 0.01);
    EXPECT_NEAR(kafu.endTime, 2.16, 0.01);
    EXPECT_GT(kafu.score, -0.01f);
    const auto& zori = result.detections[1];
    EXPECT_EQ(zori.term.text(), "Zori");
    EXPECT_NEAR(zori.startTime, 16.0, 0.1);
    EXPECT_NEAR(zori.endTime, 16.16, 0.1);
    EXPECT_EQ(zori.totalFrames, 251);
}

TEST_F(CtcModelsHubTest, PresentFolderIsKeptAndAForcedDownloadStartsAfresh) {
    // The first call fetches the files, each of them once.
    EXPECT_EQ(CtcModels::download(target(), CtcModelVariant::ctc110m), target());
    EXPECT_TRUE(CtcModels::modelsExist(target()));
    EXPECT_EQ(requestsFor(kMelWeights), 1u);

    server().clearRequests();
    log().clear();
    // A second call finds the models present and sends no requests, logging only two lines.
    EXPECT_EQ(CtcModels::download(target(), CtcModelVariant::ctc110m), target());
    EXPECT_TRUE(server().requests().empty());
    EXPECT_EQ(log().messages("CtcModels"),
              (std::vector<std::string>{
                  "Preparing CTC models (Parakeet CTC 110M (hybrid)) at: " + target().string(),
                  "CTC models already present at: " + target().string()}));

    // A forced download of a folder that is a link removes the link, never what it points to.
    fs::remove_all(target());
    hubtest::writeFile(outside() / "real" / "vocab.json", "{}");
    // The target is replaced by a link to a folder outside the models directory before the forced
    // download.
    fs::create_directory_symlink(outside() / "real", target());
    outsideBefore_ = hubtest::snapshot(outside());
    server().clearRequests();
    EXPECT_EQ(CtcModels::download(target(), CtcModelVariant::ctc110m, true), target());
    EXPECT_FALSE(fs::is_symlink(target()));
    EXPECT_TRUE(CtcModels::modelsExist(target()));
    EXPECT_EQ(requestsFor(kMelWeights), 1u);
    EXPECT_EQ(CtcModels::loadVocabulary(target()).size(), 7u);
}

TEST_F(CtcModelsHubTest, DownloadFetchesAVocabularyLeftOutByAnInterruptedFetch) {
    CtcModels::download(target(), CtcModelVariant::ctc110m);
    fs::remove(target() / "vocab.json");
    // modelsExist needs vocab.json as well as both models.
    EXPECT_FALSE(CtcModels::modelsExist(target())) << "both models without vocab.json";
    server().clearRequests();

    // Only the missing vocab.json is fetched again; the mel weights already on disk are not
    // requested.
    CtcModels::download(target(), CtcModelVariant::ctc110m);
    EXPECT_TRUE(CtcModels::modelsExist(target()));
    EXPECT_EQ(requestsFor("vocab.json"), 1u);
    EXPECT_EQ(requestsFor(kMelWeights), 0u);
    EXPECT_EQ(CtcModels::load(target(), CtcModelVariant::ctc110m).vocabulary.size(), 7u);
}

TEST_F(CtcModelsHubTest, FolderNotNamedAfterTheRepositoryUsesTheFetchedFolder) {
    const fs::path custom = models() / "my-ctc";
    // A folder that is not named after the repository is not created; the download returns the
    // folder named after the repository.
    EXPECT_EQ(CtcModels::download(custom, CtcModelVariant::ctc110m), target());
    EXPECT_FALSE(fs::exists(custom));
    const CtcModels loaded = CtcModels::downloadAndLoad(custom, CtcModelVariant::ctc110m);
    EXPECT_EQ(loaded.vocabulary.size(), 7u);
    // A trailing separator on the custom folder still loads the seven entries, and the log shows
    // the path as it was given.
    EXPECT_EQ(CtcModels::load(custom / "", CtcModelVariant::ctc110m).vocabulary.size(), 7u);
    EXPECT_THAT(log().messages("CtcModels"),
                Contains("Loading CTC models (Parakeet CTC 110M (hybrid)) from: " +
                         (custom / "").string()));
}

TEST_F(CtcModelsHubTest, DamagedModelIsDeletedAndFetchedOnce) {
    CtcModels::download(target(), CtcModelVariant::ctc110m);
    // The weights are overwritten so the first load fails. The load must then delete the folder,
    // fetch again and succeed, getting the original bytes back with one request.
    hubtest::writeFile(target() / kMelWeights, "not a weight file");
    server().clearRequests();
    log().clear();

    const CtcModels loaded = CtcModels::load(target(), CtcModelVariant::ctc110m);
    ASSERT_TRUE(loaded.melSpectrogram);
    EXPECT_EQ(hubtest::readFile(target() / kMelWeights), melWeights_);
    EXPECT_EQ(requestsFor(kMelWeights), 1u);
    const auto messages = log().messages("DownloadUtils");
    // The three repair lines must appear in order, starting at the first-failure line.
    const auto first = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("First load failed: ");
    });
    ASSERT_NE(first, messages.end());
    ASSERT_GE(messages.end() - first, 3);
    EXPECT_EQ(first[1], "Deleting cache and re-downloading\u2026");
    EXPECT_EQ(first[2], "Successfully deleted corrupted cache at " + target().string());
    EXPECT_THAT(
        log().messages("CtcModels"),
        Contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));
}

class CtcModelsLocalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
    }
    testsupport::TempDir dir_;
    std::shared_ptr<hubtest::RecordingLog> log_;
};

TEST_F(CtcModelsLocalTest, VocabularyFileForms) {
    struct Case {
        const char* json;
        std::map<int, std::string> entries;
    };
    // Keys that are not integers are dropped, as are keys with spaces and ones that overflow,
    // while "+5", "-3" and "07" are kept. An array, or any value that is not a string, gives an
    // empty vocabulary. With a duplicate key, the later value wins.
    const Case cases[] = {
        {R"({"0": "a", "1": "b", "x": "c"})", {{0, "a"}, {1, "b"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 2})", {}},
        {R"({"+5": "p", "-3": "m", "07": "z", " 8": "s", "9 ": "t", "99999999999": "big"})",
         {{5, "p"}, {-3, "m"}, {7, "z"}}},
        {R"({"1": "a", "1": "b"})", {{1, "b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        hubtest::writeFile(dir_.path() / "vocab.json", c.json);
        const auto vocabulary = CtcModels::loadVocabulary(dir_.path());
        EXPECT_EQ((std::map<int, std::string>(vocabulary.begin(), vocabulary.end())), c.entries);
    }
    // The second message belongs to the array case, which loads 0 tokens.
    EXPECT_EQ(log_->messages("CtcModels")[1],
              "Loaded CTC vocabulary with 0 tokens from " + (dir_.path() / "vocab.json").string());
    // Malformed JSON throws, while a missing file throws modelNotFound naming vocab.json.
    hubtest::writeFile(dir_.path() / "vocab.json", "{");
    EXPECT_THROW(CtcModels::loadVocabulary(dir_.path()), std::exception);
    fs::remove(dir_.path() / "vocab.json");
    try {
        CtcModels::loadVocabulary(dir_.path());
        FAIL() << "loaded";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.detail(), "vocab.json");
    }
}

TEST_F(CtcModelsLocalTest, LoadDirectReadsTheFolderAsItIs) {
    const fs::path folder = ctc::writeModelSet(dir_.path(), kEntries, kVocabulary, kTokenizer);
    // The variant in the result is the one passed in, even though the files are the same set.
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.vocabulary.size(), 7u);
    EXPECT_THAT(log_->messages("CtcModels"),
                Contains("CTC models loaded with computeUnits: cpuAndNeuralEngine"));
    EXPECT_THAT(log_->messages("CtcModels"),
                Contains("Successfully loaded CTC models directly (7 vocab tokens)"));
    // The on-disk models run: a token placed on frame 4 comes out on row 4.
    const auto rows = CtcKeywordSpotter(models, kBlank)
                          .computeLogProbs(ctc::recording(16000, kBlank, {{4, 3}}))
                          .logProbs;
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_GT(rows[4][3], -0.01f);
    EXPECT_GT(rows[5][kBlank], -0.01f);

    // A damaged model cannot be compiled here: the load ends with that error.
    hubtest::writeFile(folder / "AudioEncoder.mlmodelc" / "model.mil", "garbage");
    log_->clear();
    try {
        CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        FAIL() << "loaded";
    } catch (const platform::ml::MLError& e) {
        EXPECT_EQ(e.kind(), platform::ml::MLError::Kind::compilationFailed);
    }
    EXPECT_THAT(log_->messages("CtcModels"),
                Contains("Direct load failed, attempting compilation..."));

    // With the mel model folder gone, the error names the model and the missing path.
    fs::remove_all(folder / "MelSpectrogram.mlmodelc");
    try {
        CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        FAIL() << "loaded";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.what(), "ASR model 'MelSpectrogram' not found at: " +
                                (folder / "MelSpectrogram.mlmodelc").string());
    }
}

TEST_F(CtcModelsLocalTest, VariantsAndDefaultFolders) {
    const ScopedEnv data("XDG_DATA_HOME", (dir_.path() / "data").string());
    const fs::path models = dir_.path() / "data" / "Sonaveil" / "Models";
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), models / kFolder);
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              models / "parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcTokenizer::defaultModelDirectory(), models / kFolder);
    // Raw values are matched exactly, so an upper-case spelling is not recognised.
    EXPECT_EQ(ctcModelVariantFromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(ctcModelVariantFromRawValue("ctc110m"), CtcModelVariant::ctc110m);
    EXPECT_EQ(ctcModelVariantFromRawValue("CTC110M"), std::nullopt);
    EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
}

}  // namespace
}  // namespace sonaveil::test
