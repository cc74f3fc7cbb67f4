// The Magpie repository folder and model store: what is fetched from a loopback hub and when,
// tokenizer files per language, the nanocodec candidates and their log lines, compute units,
// the optional prefill, and loads that fail, recover or run again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/foundation/AssetDownloader.hpp"
#include "sonaveil/tts/magpie/MagpieModelStore.hpp"
#include "tts/magpie/MagpieTestSupport.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::magpietest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using platform::ml::ComputeUnits;

// The repository id the fake hub publishes under, and the prefix of every request key the tests
// count.
const std::string kRemote = "Veltrion/magpie-tts-multilingual-357m-coreml";

// One model load as seen by the store's loader callback: the folder name and the compute units
// asked for. The defaulted == lets whole load sequences be compared.
struct LoadRecord {
    std::string name;
    ComputeUnits units;
    bool operator==(const LoadRecord&) const = default;
};

class MagpieStoreTest : public hubtest::HubFixture {
  protected:
    // Stages a complete repository and publishes it, so the hub serves everything. Tests that want
    // a warm cache copy it in with cacheRepository.
    void SetUp() override {
        HubFixture::SetUp();
        writeRepository(staging_.path());
        publish();
    }
    // Called again after the staged files change, so the hub serves the new contents.
    void publish() { hubtest::FakeRepo(kRemote).contents(staging_.path()).publish(server()); }
    fs::path repo() const { return models() / "magpie-tts"; }
    // The whole repository already in the cache, without `skip` entries.
    void cacheRepository(const std::set<std::string>& skip = {}) {
        fs::create_directories(repo());
        for (const auto& e : fs::directory_iterator(staging_.path())) {
            if (skip.contains(e.path().filename().string())) continue;
            fs::copy(e.path(), repo() / e.path().filename(), fs::copy_options::recursive);
        }
    }
    std::size_t fetches(const std::string& path) {
        return server().requestCount(hubtest::FakeRepo::fileKey(kRemote, path));
    }
    // Keeps the server's request order with the prefix stripped, so a test can assert the order in
    // which the tokenizer files were fetched.
    std::vector<std::string> fetchedTokenizerFiles() {
        std::vector<std::string> out;
        const std::string prefix = hubtest::FakeRepo::fileKey(kRemote, "tokenizer/");
        for (const std::string& key : server().requestKeys()) {
            if (key.starts_with(prefix)) out.push_back(key.substr(prefix.size()));
        }
        return out;
    }
    std::vector<std::string> storeLines(hubtest::RecordingLog& log) {
        return log.messages("MagpieModelStore");
    }
    std::unique_ptr<MagpieModelStore> store(
        ComputeUnits units = ComputeUnits::cpuOnly,
        MagpieNanocodecPrecision precision = MagpieNanocodecPrecision::fp32,
        std::set<MagpieLanguage> languages = {}) {
        // The callback holds its own shared_ptr to the record list, so the list stays alive as
        // long as the store, and each load is recorded before Model::load can throw.
        auto loads = loads_;
        return std::make_unique<MagpieModelStore>(
            models(), units, std::move(languages), precision,
            [loads](const fs::path& folder, const platform::ml::ModelConfiguration& c) {
                loads->push_back({folder.filename().string(), c.computeUnits});
                return platform::ml::Model::load(folder, c);
            });
    }

    testsupport::TempDir staging_;
    std::shared_ptr<std::vector<LoadRecord>> loads_ = std::make_shared<std::vector<LoadRecord>>();
};

TEST_F(MagpieStoreTest, AnEmptyCacheIsFetchedAndLoaded) {
    auto s = store(ComputeUnits::cpuOnly, MagpieNanocodecPrecision::fp32,
                   {MagpieLanguage::english});
    // Before load, repository access is refused as notInitialized rather than returning a path.
    EXPECT_EQ(magpieErrorOf([&] { s->repositoryDirectory(); }).kind(),
              MagpieError::Kind::notInitialized);
    s->load();
    EXPECT_THAT(log().messages("MagpieResourceDownloader"),
                Contains("Downloading Magpie TTS models from HuggingFace\u2026"));
    EXPECT_EQ(s->repositoryDirectory(), repo());
    EXPECT_TRUE(s->hasDecoderPrefill());
    // 99 and two codebooks are the values writeRepository stages.
    EXPECT_EQ(s->constants()->textEosId, 99);
    EXPECT_EQ(s->localTransformer()->numCodebooks, 2);
    EXPECT_TRUE(fs::exists(repo() / "tokenizer" / "english_phoneme_phoneme_dict.json"));
    // Only the tail of the line is matched.
    EXPECT_THAT(storeLines(log()), Contains(HasSubstr("s (prefill present)")));
    EXPECT_THAT(storeLines(log()),
                Contains("Loading Magpie CoreML models from " + repo().string() + "\u2026"));
    // A loaded store does nothing, not even look at the disk.
    log().clear();
    // With the repository deleted, a second load logs nothing at all, which shows that a loaded
    // store returns before touching the disk.
    fs::remove_all(repo());
    s->load();
    EXPECT_THAT(log().records(), IsEmpty());
}

TEST_F(MagpieStoreTest, WithoutAFolderTheSynthesisCacheIsTheRoot) {
    ttstest::HomeSandbox home;
    const fs::path root = home.cache() / "Models";
    // With no folder given, models go to Models under the home cache, which cacheDirectory itself
    // creates.
    EXPECT_EQ(MagpieResourceDownloader::cacheDirectory(), root);
    EXPECT_TRUE(fs::is_directory(root));
    MagpieModelStore s(std::nullopt, ComputeUnits::cpuOnly, {MagpieLanguage::hindi},
                       MagpieNanocodecPrecision::fp32);
    s.load();
    EXPECT_EQ(s.repositoryDirectory(), root / "magpie-tts");
    EXPECT_TRUE(fs::exists(root / "magpie-tts" / "tokenizer" / "hindi_chartokenizer_token2id.json"));
    // constantsURL joins constants onto the folder it is given; here that is the root.
    EXPECT_EQ(MagpieResourceDownloader::constantsURL(root), root / "constants");
}

TEST_F(MagpieStoreTest, TheRepositoryDownloadRunsOnlyWhenARequiredNameIsMissing) {
    // Only nanocodec v3 missing: the whole repository download, although v2 and v4 are there.
    cacheRepository({"nanocodec_decoder_v3.mlmodelc"});
    // No languages, with the prefill wanted. One absent required name is enough to rerun the whole
    // repository download.
    MagpieResourceDownloader::ensureModels({}, models(), true);
    EXPECT_TRUE(fs::exists(repo() / "nanocodec_decoder_v3.mlmodelc"));
    EXPECT_THAT(log().messages("MagpieResourceDownloader"),
                Contains("Downloading Magpie TTS models from HuggingFace\u2026"));
    // Everything present: nothing is asked of the hub, and no language fetches nothing.
    server().clearRequests();
    log().clear();
    // With everything present the second run makes no requests and logs exactly one line.
    MagpieResourceDownloader::ensureModels({}, models(), true);
    EXPECT_THAT(server().requestKeys(), IsEmpty());
    EXPECT_THAT(log().messages("MagpieResourceDownloader"),
                ElementsAre("Magpie TTS models found in cache"));
}

TEST_F(MagpieStoreTest, ThePrefillIsFetchedOnItsOwnAndRetriedAfterAFailure) {
    // Without the prefill wanted and with no languages, neither the absent prefill nor the absent
    // tokenizer folder starts a download.
    cacheRepository({"decoder_prefill.mlmodelc", "tokenizer"});
    // Without the prefill wanted nothing is said about it.
    MagpieResourceDownloader::ensureModels({}, models(), false);
    EXPECT_FALSE(fs::exists(repo() / "decoder_prefill.mlmodelc"));
    EXPECT_THAT(log().messages("MagpieResourceDownloader"),
                ElementsAre("Magpie TTS models found in cache"));

    const std::string listing = hubtest::FakeRepo::listingKey(kRemote, "decoder_prefill.mlmodelc");
    // A failing listing makes the optional prefill fetch fail. ensureModels still returns the
    // repository and only logs the fallback.
    server().route(listing, {500, "down"});
    log().clear();
    EXPECT_EQ(MagpieResourceDownloader::ensureModels({}, models(), true), repo());
    const auto lines = log().messages("MagpieResourceDownloader");
    EXPECT_THAT(lines, Contains("Fetching optional decoder_prefill model"));
    EXPECT_THAT(lines, Contains(HasSubstr(
                           "decoder_prefill unavailable; falling back to step-by-step prefill: ")));
    EXPECT_FALSE(fs::exists(repo() / "decoder_prefill.mlmodelc"));

    // Publishing again serves the listing, so the next call fetches the prefill alone and leaves
    // the text encoder untouched.
    publish();
    server().clearRequests();
    MagpieResourceDownloader::ensureModels({}, models(), true);
    EXPECT_TRUE(fs::exists(repo() / "decoder_prefill.mlmodelc" / "model.mil"));
    EXPECT_EQ(fetches("text_encoder.mlmodelc/model.mil"), 0u);
}

TEST_F(MagpieStoreTest, TokenizerFilesArrivePerLanguageInTableOrder) {
    cacheRepository({"tokenizer"});
    // The languages are written mandarin first, but French's files arrive first, because fetch
    // order follows the language table.
    MagpieResourceDownloader::ensureModels({MagpieLanguage::mandarin, MagpieLanguage::french},
                                           models(), false);
    std::vector<std::string> expected = MagpieTokenizerFiles::files(MagpieLanguage::french);
    for (const std::string& name : MagpieTokenizerFiles::files(MagpieLanguage::mandarin))
        expected.push_back(name);
    // Four files per language.
    EXPECT_EQ(expected.size(), 8u);
    EXPECT_THAT(fetchedTokenizerFiles(), ElementsAreArray(expected));
    EXPECT_THAT(log().messages("MagpieResourceDownloader"),
                Contains("Downloading Magpie tokenizer file: tokenizer/mandarin_jieba_dict.json"));
    // Present files are not fetched again.
    server().clearRequests();
    // Files already on disk are not requested again.
    MagpieResourceDownloader::ensureTokenizerFiles(MagpieLanguage::mandarin, repo());
    EXPECT_THAT(fetchedTokenizerFiles(), IsEmpty());
}

TEST_F(MagpieStoreTest, AFailedTokenizerFileNamesItsLanguageAndWritesNothing) {
    const std::string file = "french_chartokenizer_token2id.json";
    const std::string key = hubtest::FakeRepo::fileKey(kRemote, "tokenizer/" + file);
    // A not-found reply and two oversized bodies one byte over tokenizerFileByteLimit, the second
    // under a differently configured route. Each must be refused without leaving a file behind.
    const std::vector<hubtest::Route> failures = {
        {404, "missing"},
        // Larger than any tokenizer file may be.
        {200, std::string(MagpieResourceDownloader::tokenizerFileByteLimit + 1, 'x')},
        {200, std::string(MagpieResourceDownloader::tokenizerFileByteLimit + 1, 'x'), {}, false},
    };
    for (const hubtest::Route& route : failures) {
        server().route(key, route);
        const MagpieError e = magpieErrorOf(
            [&] { MagpieResourceDownloader::ensureTokenizerFiles(MagpieLanguage::french, repo()); });
        EXPECT_EQ(e.kind(), MagpieError::Kind::tokenizerDataMissing);
        // The message names the language code and the file.
        EXPECT_STREQ(e.what(), ("Tokenizer data missing for fr: " + file).c_str());
        EXPECT_FALSE(fs::exists(repo() / "tokenizer" / file));
        EXPECT_THAT(hubtest::snapshot(repo() / "tokenizer"), IsEmpty());
    }
    // A base URL that cannot be resolved is reported as downloadFailed, not as missing tokenizer
    // data.
    ModelRegistry::setBaseURL("no address");
    const MagpieError e = magpieErrorOf(
        [&] { MagpieResourceDownloader::ensureTokenizerFiles(MagpieLanguage::french, repo()); });
    EXPECT_EQ(e.kind(), MagpieError::Kind::downloadFailed);
    EXPECT_THAT(e.what(), StartsWith("Magpie download failed: failed to resolve HF URL for "
                                     "tokenizer/french_chartokenizer_token2id.json: Invalid URL"));
}

// Expected candidate orders: fp16 tries v2 and then v4. fp32Pal tries v4, then v3, then v2, and
// finally the legacy monolithic decoder.
TEST_F(MagpieStoreTest, NanocodecCandidatesFallBackWithTheirLogLines) {
    struct Case {
        MagpieNanocodecPrecision requested;
        std::set<std::string> absent;
        std::string loaded;
        std::vector<std::string> lines;  // notices and warnings, in order
    };
    // Every candidate name is required by the presence check, so a candidate the store skips
    // is absent (not in the repository) or present but broken.
    const std::vector<Case> cases = {
        {MagpieNanocodecPrecision::fp16,
         {"nanocodec_decoder_v2.mlmodelc"},
         "nanocodec_decoder_v4.mlmodelc",
         {"Optional model nanocodec_decoder_v2.mlmodelc not present; skipping",
          "Requested fp16 nanocodec absent; trying fp32Pal (nanocodec_decoder_v4.mlmodelc)"}},
        {MagpieNanocodecPrecision::fp32Pal,
         {"nanocodec_decoder_v2.mlmodelc", "nanocodec_decoder_v4.mlmodelc"},
         "nanocodec_decoder.mlmodelc",
         {"Optional model nanocodec_decoder_v4.mlmodelc not present; skipping",
          "Requested fp32Pal nanocodec absent; trying fp32 (nanocodec_decoder_v3.mlmodelc)",
          "Failed to load optional nanocodec_decoder_v3.mlmodelc: ",
          "Requested fp32Pal nanocodec absent; trying fp16 (nanocodec_decoder_v2.mlmodelc)",
          "Optional model nanocodec_decoder_v2.mlmodelc not present; skipping",
          "No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
          "nanocodec_decoder.mlmodelc (audibly noisy)"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(repo());
        cacheRepository(c.absent);
        // Present but broken: fp16 never looks at it, fp32Pal skips it.
        hubtest::writeFile(repo() / "nanocodec_decoder_v3.mlmodelc" / "model.mil", "broken");
        loads_->clear();
        log().clear();
        auto s = store(ComputeUnits::all, c.requested);
        s->load();
        // A failed load is recorded too, so the count varies. The checks count from the back: the
        // prefill loads last, and the nanocodec actually used loads just before it, on CPU only
        // even though the store asked for all units.
        ASSERT_GE(loads_->size(), 3u);
        EXPECT_EQ(loads_->back().name, "decoder_prefill.mlmodelc");
        EXPECT_EQ((*loads_)[loads_->size() - 2], (LoadRecord{c.loaded, ComputeUnits::cpuOnly}));
        std::vector<std::string> lines;
        // Only the store's lines above info level are compared. Prefixes are used because failure
        // lines end with the loader's error text.
        for (const hubtest::LogRecord& r : log().records()) {
            if (r.category == "MagpieModelStore" && r.type != SystemLogType::info)
                lines.push_back(r.message);
        }
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
        }
        EXPECT_NE(s->nanocodecDecoder(), nullptr);
    }
}

TEST_F(MagpieStoreTest, ABrokenV2FolderIsSkippedWithAWarning) {
    cacheRepository();
    hubtest::writeFile(repo() / "nanocodec_decoder_v2.mlmodelc" / "model.mil", "not a program");
    auto s = store(ComputeUnits::cpuAndGPU, MagpieNanocodecPrecision::fp16);
    s->load();
    EXPECT_THAT(storeLines(log()),
                Contains(HasSubstr("Failed to load optional nanocodec_decoder_v2.mlmodelc: ")));
    // Records run text encoder, decoder step, the failed v2 attempt and then v4, so index 3 is v4.
    EXPECT_EQ((*loads_)[3].name, "nanocodec_decoder_v4.mlmodelc");
}

TEST_F(MagpieStoreTest, ComputeUnitsPerModel) {
    cacheRepository();
    struct Case {
        ComputeUnits store;
        std::vector<LoadRecord> loads;
    };
    // With cpuAndGPU, the text encoder and prefill keep cpuAndGPU, while the decoder step and
    // nanocodec get cpuAndNeuralEngine. The load order is the same for both settings.
    const std::vector<Case> cases = {
        {ComputeUnits::cpuOnly,
         {{"text_encoder.mlmodelc", ComputeUnits::cpuOnly},
          {"decoder_step.mlmodelc", ComputeUnits::cpuOnly},
          {"nanocodec_decoder_v2.mlmodelc", ComputeUnits::cpuOnly},
          {"decoder_prefill.mlmodelc", ComputeUnits::cpuOnly}}},
        {ComputeUnits::cpuAndGPU,
         {{"text_encoder.mlmodelc", ComputeUnits::cpuAndGPU},
          {"decoder_step.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
          {"nanocodec_decoder_v2.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
          {"decoder_prefill.mlmodelc", ComputeUnits::cpuAndGPU}}},
    };
    for (const Case& c : cases) {
        loads_->clear();
        store(c.store, MagpieNanocodecPrecision::fp16)->load();
        EXPECT_EQ(*loads_, c.loads);
    }
}

TEST_F(MagpieStoreTest, WithoutPrefillAndAfterUnload) {
    cacheRepository({"decoder_prefill.mlmodelc"});
    // The prefill is absent from the cache and the hub has no listing for it, so load succeeds
    // without it.
    server().route(hubtest::FakeRepo::listingKey(kRemote, "decoder_prefill.mlmodelc"), {404, "no"});
    auto s = store();
    s->load();
    EXPECT_FALSE(s->hasDecoderPrefill());
    EXPECT_EQ(magpieErrorOf([&] { s->decoderPrefill(); }).kind(), MagpieError::Kind::notInitialized);
    EXPECT_THAT(storeLines(log()), Contains(HasSubstr("s (prefill absent)")));
    EXPECT_THAT(storeLines(log()),
                Contains("Optional model decoder_prefill.mlmodelc not present; skipping"));
    // unload keeps the repository path but drops every model and the constants.
    s->unload();
    EXPECT_EQ(s->repositoryDirectory(), repo());
    for (const auto& access : std::vector<std::function<void()>>{
             [&] { s->textEncoder(); }, [&] { s->decoderStep(); }, [&] { s->nanocodecDecoder(); },
             [&] { s->constants(); }, [&] { s->localTransformer(); }}) {
        EXPECT_EQ(magpieErrorOf(access).kind(), MagpieError::Kind::notInitialized);
    }
    s->load();
    EXPECT_NE(s->textEncoder(), nullptr);
}

TEST_F(MagpieStoreTest, AFailedLoadRunsAgainInFull) {
    cacheRepository();
    // speaker_4.npy is removed, so loading fails at the constants after the models are already
    // loaded.
    fs::remove(repo() / "constants" / "speaker_4.npy");
    auto s = store();
    EXPECT_STREQ(magpieErrorOf([&] { s->load(); }).what(),
                 "Magpie model file not found: speaker_4.npy");
    // The models before the failure stay, but the store is not loaded.
    EXPECT_NE(s->textEncoder(), nullptr);
    EXPECT_EQ(magpieErrorOf([&] { s->constants(); }).kind(), MagpieError::Kind::notInitialized);
    // A second load fails the same way, so a failed load is not treated as loaded and the whole
    // load runs again.
    EXPECT_EQ(magpieErrorOf([&] { s->load(); }).kind(), MagpieError::Kind::modelFileNotFound);
    fs::copy_file(staging_.path() / "constants" / "speaker_4.npy",
                  repo() / "constants" / "speaker_4.npy");
    s->load();
    // All five speaker files load once the file is back.
    EXPECT_EQ(s->constants()->speakerEmbeddings.size(), 5u);
    EXPECT_NE(s->localTransformer(), nullptr);
}

TEST_F(MagpieStoreTest, AnInterruptedDownloadIsCompletedOnce) {
    // A model file cut short makes the model corrupt, and an empty entry means the file is deleted
    // instead.
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"decoder_step.mlmodelc/model.mil", "program("},     // cut short: corrupt
        {"text_encoder.mlmodelc/model.mil", ""},           // removed: missing model data
    };
    for (const auto& [file, content] : damages) {
        fs::remove_all(repo());
        cacheRepository();
        if (content.empty()) {
            fs::remove(repo() / file);
        } else {
            hubtest::writeFile(repo() / file, content);
        }
        server().clearRequests();
        log().clear();
        auto s = store();
        s->load();
        EXPECT_EQ(hubtest::readFile(repo() / file), hubtest::readFile(staging_.path() / file));
        // The repeat download fetches the damaged file exactly once and does not request an intact
        // constants file.
        EXPECT_EQ(fetches(file), 1u) << file;
        EXPECT_EQ(fetches("constants/speaker_0.npy"), 0u);
        EXPECT_THAT(storeLines(log()),
                    Contains(HasSubstr("; downloading the Magpie repository again")));
    }
    // A model that stays broken on the hub fails after the one retry.
    hubtest::writeFile(staging_.path() / "decoder_step.mlmodelc" / "model.mil", "broken");
    publish();
    fs::remove_all(repo());
    cacheRepository();
    server().clearRequests();
    const MagpieError e = magpieErrorOf([&] { store()->load(); });
    EXPECT_EQ(e.kind(), MagpieError::Kind::corruptedModel);
    EXPECT_EQ(server().requestCount(hubtest::FakeRepo::listingKey(kRemote, "")), 1u);
}

}  // namespace
}  // namespace sonaveil::magpietest
