// The Supertonic-3 model folder: found in the cache, completed from a loopback hub, loaded,
// unloaded and loaded again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/hub/HubTestSupport.hpp"
#include "tts/support/TtsTestSupport.hpp"
#include "tts/supertonic/Supertonic3TestSupport.hpp"

namespace sonaveil::supertonictest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The repository id used both to publish the fake repo and to build request keys.
const std::string kRemote = "Veltrion/supertonic-3-coreml";


class Supertonic3ModelStoreTest : public hubtest::HubFixture {
  protected:
    // Publishes a complete folder and builds the synthetic models the loader returns. Each model
    // subfolder gets a coremldata.bin, so the hub serves files inside them.
    void SetUp() override {
        HubFixture::SetUp();
        writePlaceholderFolder(staging_.path());
        for (const auto& entry : fs::directory_iterator(staging_.path())) {
            if (entry.is_directory()) writeFile(entry.path() / "coremldata.bin", "model");
        }
        hubtest::FakeRepo(kRemote).contents(staging_.path()).publish(server());
        set_ = syntheticModels(std::make_shared<Script>(), std::make_shared<Recorder>());
    }
    fs::path folder() const { return models() / "supertonic-3"; }
    // Counts server requests for one repository file, which tells how many times it was
    // downloaded.
    std::size_t fetches(const std::string& path) {
        return server().requestCount(hubtest::FakeRepo::fileKey(kRemote, path));
    }
    // Defaults to syntheticLoader, which records each loaded folder name in loads_. A test can
    // pass its own loader to inject failures.
    std::unique_ptr<Supertonic3ModelStore> store(Supertonic3ModelStore::ModelLoader loader = {}) {
        return std::make_unique<Supertonic3ModelStore>(
            models(), platform::ml::ComputeUnits::cpuOnly,
            loader ? loader : syntheticLoader(set_, loads_));
    }

    testsupport::TempDir staging_;
    SyntheticSet set_;
    // Shared, so loaders copied into the store append to the same list the test reads.
    std::shared_ptr<std::vector<std::string>> loads_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(Supertonic3ModelStoreTest, ACachedFolderLoadsWithoutARequest) {
    writePlaceholderFolder(folder());
    auto s = store();
    // Accessors throw notInitialized until loadModels has run.
    EXPECT_EQ(errorOf([&] { s->unicodeIndexerURL(); }).kind(), Supertonic3Error::Kind::notInitialized);
    s->loadModels();
    EXPECT_THAT(server().requestKeys(), IsEmpty());
    EXPECT_THAT(log().messages("Supertonic3ResourceDownloader"),
                Contains("Supertonic-3 assets found in cache at " + folder().string()));
    // Models load in this order: text encoder, duration predictor, vector estimator, vocoder.
    EXPECT_THAT(*loads_, ElementsAre("TextEncoder.mlmodelc", "DurationPredictor.mlmodelc",
                                     "VectorEstimator.mlmodelc", "Vocoder.mlmodelc"));
    EXPECT_EQ(s->vocoder(), set_.vocoder);
    EXPECT_EQ(s->config().ae.sampleRate, 100);
    EXPECT_EQ(s->unicodeIndexerURL(), folder() / "unicode_indexer.json");
    EXPECT_THAT(log().messages("Supertonic3ModelStore"),
                Contains(HasSubstr("Supertonic-3 models loaded in ")));
    // Loaded: a second call does nothing, even without the folder.
    fs::remove_all(folder());
    s->loadModels();
    EXPECT_EQ(loads_->size(), 4u);
}

// With one file missing from an otherwise cached folder, the repository is fetched, and that file
// exactly once.
TEST_F(Supertonic3ModelStoreTest, OneMissingEntryDownloadsTheRepositoryOnce) {
    writePlaceholderFolder(folder());
    fs::remove(folder() / "unicode_indexer.json");
    store()->loadModels();
    EXPECT_EQ(fetches("unicode_indexer.json"), 1u);
    EXPECT_EQ(hubtest::readFile(folder() / "unicode_indexer.json"), identityIndexer());
    EXPECT_THAT(log().messages("Supertonic3ResourceDownloader"),
                Contains("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026"));
}

// A tts.json that fails to decode is not fatal: the store logs a warning and keeps defaultConfig.
// One config lacks latent_dim, the other has a zero chunk size.
TEST_F(Supertonic3ModelStoreTest, AnUndecodableConfigurationKeepsTheDefaults) {
    for (const std::string& config : {
             std::string(R"({"ae":{"sample_rate":24000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6}})"),
             std::string(R"({"ae":{"sample_rate":24000,"base_chunk_size":0},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})"),
         }) {
        writePlaceholderFolder(folder(), config);
        log().clear();
        auto s = store();
        s->loadModels();
        EXPECT_EQ(s->config(), Supertonic3Config::defaultConfig()) << config;
        const auto warnings = log().messages("Supertonic3ModelStore");
        EXPECT_THAT(warnings, Contains(HasSubstr("Failed to decode tts.json (")));
        EXPECT_THAT(warnings, Contains(HasSubstr("); using compile-time defaults")));
    }
    fs::remove(folder() / "tts.json");
    fs::create_directories(folder() / "tts.json");  // present, but no file to read
    auto s = store();
    // A directory in place of tts.json still loads, with the default configuration.
    s->loadModels();
    EXPECT_EQ(s->config(), Supertonic3Config::defaultConfig());
}

// unloadModels drops the models but keeps modelDirectory. Loading again calls the loader four more
// times, 4 + 4 = 8.
TEST_F(Supertonic3ModelStoreTest, UnloadedModelsLoadAgain) {
    writePlaceholderFolder(folder());
    auto s = store();
    s->loadModels();
    s->unloadModels();
    EXPECT_EQ(errorOf([&] { s->textEncoder(); }).kind(), Supertonic3Error::Kind::notInitialized);
    EXPECT_EQ(s->modelDirectory(), folder());
    s->loadModels();
    EXPECT_EQ(loads_->size(), 8u);
    EXPECT_EQ(s->textEncoder(), set_.textEncoder);
}

// A loader exception becomes corruptedModel, naming the model folder and the original message.
// Models loaded before the failure stay available.
TEST_F(Supertonic3ModelStoreTest, AFailedModelLeavesAPartlyLoadedStoreThatLoadsAgain) {
    writePlaceholderFolder(folder());
    auto failVocoder = std::make_shared<bool>(true);
    auto inner = syntheticLoader(set_, loads_);
    auto s = store([=](const fs::path& f, const platform::ml::ModelConfiguration& c) {
        if (*failVocoder && f.filename() == "Vocoder.mlmodelc") throw std::runtime_error("bad weights");
        return inner(f, c);
    });
    const auto e = errorOf([&] { s->loadModels(); });
    EXPECT_STREQ(e.what(), "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad weights)");
    EXPECT_EQ(s->vectorEstimator(), set_.vectorEstimator);
    EXPECT_EQ(errorOf([&] { s->vocoder(); }).kind(), Supertonic3Error::Kind::notInitialized);
    *failVocoder = false;
    s->loadModels();
    EXPECT_EQ(s->vocoder(), set_.vocoder);
    // The first call loaded three models before the vocoder threw. The second loaded all four
    // again, not just the vocoder, so 3 + 4 = 7.
    EXPECT_EQ(loads_->size(), 7u);

    fs::remove_all(folder() / "Vocoder.mlmodelc");
    server().route(hubtest::FakeRepo::fileKey(kRemote, "Vocoder.mlmodelc/coremldata.bin"), {404, ""});
    s->unloadModels();
    // With the vocoder folder deleted and its file answering 404, a fresh load has to download and
    // fails as downloadFailed.
    EXPECT_EQ(errorOf([&] { s->loadModels(); }).kind(), Supertonic3Error::Kind::downloadFailed);
}

// A store given directory D keeps its folder at D / "supertonic-3" and downloads the whole set
// into it when that folder is empty.
TEST_F(Supertonic3ModelStoreTest, AGivenDirectoryHoldsTheModelFolder) {
    const fs::path d = models() / "D";
    auto s = std::make_unique<Supertonic3ModelStore>(d, platform::ml::ComputeUnits::all,
                                                     syntheticLoader(set_, loads_));
    s->loadModels();
    EXPECT_TRUE(fs::is_regular_file(d / "supertonic-3" / "tts.json"));
    EXPECT_TRUE(fs::is_regular_file(d / "supertonic-3" / "Vocoder.mlmodelc" / "coremldata.bin"));
    EXPECT_EQ(s->modelDirectory(), d / "supertonic-3");
}

// Two threads load at the same moment, yet tts.json is fetched once and each model is loaded once,
// four loads in all.
TEST_F(Supertonic3ModelStoreTest, ConcurrentLoadsDownloadOnce) {
    auto s = store();
    std::thread other([&] { s->loadModels(); });
    s->loadModels();
    other.join();
    EXPECT_EQ(fetches("tts.json"), 1u);
    EXPECT_EQ(loads_->size(), 4u);
}

// The default is "Models" inside the sandboxed cache directory, and it exists as a directory after
// the call.
TEST(Supertonic3ResourceDownloaderTest, TheDefaultBaseIsTheSynthesisModelsFolder) {
    ttstest::HomeSandbox sandbox;
    const fs::path expected = sandbox.cache() / "Models";
    EXPECT_EQ(Supertonic3ResourceDownloader::defaultModelsDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

}  // namespace
}  // namespace sonaveil::supertonictest
