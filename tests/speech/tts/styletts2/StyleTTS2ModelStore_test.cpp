// The StyleTTS2 model store and its downloads against a loopback hub: default models, bucket
// bundles, compute units, partial and interrupted loads, the G2P files and the lexicon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonaveil/foundation/AssetDownloader.hpp"
#include "tts/styletts2/StyleTTS2TestSupport.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::styletts2test {
namespace {

using platform::ml::ComputeUnits;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Stores are built over models() with the synthetic loader, which records each load with its
// compute units in loads_ and returns the stage registered for that folder in stages_. SetUp
// builds the stages once per test, so every store in a test hands out the same model objects and
// the tests can compare them by identity.
class StyleTTS2StoreTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        hubtest::HubFixture::SetUp();
        stages_ = syntheticStages(script_, recorder_);
    }
    // The repository folder as a finished download leaves it, with every bucket.
    void writeLocalRepo() {
        // The default folders plus the bert and sampler bundles for buckets 64, 128 and 256, so
        // loadIfNeeded and every bucket lookup succeed without the hub.
        for (const auto& name : defaultFolders()) writeModelFolder(models() / "styletts2" / name);
        for (const int bucket : {64, 128, 256}) {
            writeModelFolder(models() / "styletts2" / ("bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"));
            writeModelFolder(models() / "styletts2" /
                             ("fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc"));
        }
    }
    std::unique_ptr<StyleTTS2ModelStore> store(ComputeUnits units = ComputeUnits::all,
                                               StyleTTS2ModelStore::ModelLoader loader = {}) {
        // A test that passes no loader gets the synthetic one, which also records into loads_.
        return std::make_unique<StyleTTS2ModelStore>(models(), units,
                                                     loader ? loader : syntheticLoader(stages_, loads_));
    }
    std::vector<std::string> requestsUnder(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& key : server().requestKeys())
            if (key.starts_with(prefix)) out.push_back(key);
        return out;
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<Loads> loads_ = std::make_shared<Loads>();
    Stages stages_;
};

// Before loadIfNeeded every accessor throws notInitialized, the bucketed ones included, whatever
// count they are given.
TEST_F(StyleTTS2StoreTest, NewStoreHasNothingAndBucketsFollowTheCount) {
    auto s = store();
    EXPECT_EQ(errorOf([&] { s->textEncoder(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(errorOf([&] { s->decoderUpsample(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(errorOf([&] { s->bertModel(10); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(errorOf([&] { s->samplerModel(200); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(errorOf([&] { s->repositoryDirectory(); }).kind(), StyleTTS2Error::Kind::notInitialized);

    writeLocalRepo();
    s->loadIfNeeded();
    // Counts up to 57 use the unbucketed default bert and sampler; from 58 to 64 they use t64,
    // from 65 to 128 t128, and so on up to 256. For example, 65 is more than 64 and so picks 128.
    const struct {
        std::int64_t count;
        std::string bert, sampler;
    } cases[] = {
        {1, "bert_fp16.mlmodelc", "fused_diffusion_sampler_fp16.mlmodelc"},
        {57, "bert_fp16.mlmodelc", "fused_diffusion_sampler_fp16.mlmodelc"},
        {58, "bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"},
        {64, "bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"},
        {65, "bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"},
        {256, "bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s->bertModel(c.count), stages_.byFolder.at(c.bert)) << c.count;
        EXPECT_EQ(s->samplerModel(c.count), stages_.byFolder.at(c.sampler)) << c.count;
    }
    // 257 is past the last bucket, so the lookup throws noBucketAvailable, and the error carries
    // the count that was asked for.
    const auto tooMany = errorOf([&] { s->bertModel(257); });
    EXPECT_EQ(tooMany.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(tooMany.tokenCount(), 257);
    EXPECT_EQ(StyleTTS2ModelStore::bucket(65), 128);
    EXPECT_TRUE(server().requestKeys().empty()) << "a complete folder needs no network";

    // Unloading drops every model; buckets still load on demand from the kept folder.
    s->unload();
    EXPECT_EQ(errorOf([&] { s->bert(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(s->bertModel(100), stages_.byFolder.at("bert_fp16_t128.mlmodelc"));
}

// Each model has its own compute units, used whatever the store was given, except when the store
// is cpuOnly, which forces every model onto the CPU.
TEST_F(StyleTTS2StoreTest, ComputeUnitsPerModelUnlessCpuOnly) {
    writeLocalRepo();
    const std::map<std::string, ComputeUnits> perModel = {
        {"text_encoder_fp16.mlmodelc", ComputeUnits::cpuOnly},
        {"bert_fp16.mlmodelc", ComputeUnits::all},
        {"ref_encoder_fp16.mlmodelc", ComputeUnits::cpuAndGPU},
        {"fused_diffusion_sampler_fp16.mlmodelc", ComputeUnits::all},
        {"duration_predictor_fp16.mlmodelc", ComputeUnits::cpuOnly},
        {"fused_f0n_har_source.mlmodelc", ComputeUnits::cpuOnly},
        {"decoder_pre_fp16.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
        {"decoder_upsample_fp16.mlmodelc", ComputeUnits::cpuOnly},
        {"bert_fp16_t64.mlmodelc", ComputeUnits::all},
    };
    for (const ComputeUnits units : {ComputeUnits::cpuAndGPU, ComputeUnits::all,
                                     ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuOnly}) {
        loads_->entries.clear();
        auto s = store(units);
        s->loadIfNeeded();
        s->bertModel(60);
        // Nine loads: the eight default models plus the t64 bert that bertModel(60) pulls in; the
        // t64 sampler is not loaded, because only the bert was asked for.
        ASSERT_EQ(loads_->entries.size(), 9u);
        for (const auto& [name, got] : loads_->entries) {
            EXPECT_EQ(got, units == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : perModel.at(name))
                << name << " under " << platform::ml::computeUnitsName(units);
        }
    }
}

// With an empty models folder, loadIfNeeded downloads the default models from the published
// repository. Bucket bundles are fetched only when a bucket is first asked for, and a second
// loadIfNeeded logs nothing.
TEST_F(StyleTTS2StoreTest, DownloadsDefaultsThenABucketsBundlesOnDemand) {
    testsupport::TempDir staging;
    styleRepo(staging.path()).publish(server());
    auto s = store();
    s->loadIfNeeded();
    EXPECT_THAT(log().messages("StyleTTS2ResourceDownloader"),
                Contains("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"));
    EXPECT_THAT(log().messages("StyleTTS2ModelStore"), Contains("Loaded decoder_upsample_fp16.mlmodelc"));
    EXPECT_EQ(s->repositoryDirectory(), models() / "styletts2");

    log().clear();
    s->loadIfNeeded();
    EXPECT_TRUE(log().messages("StyleTTS2ResourceDownloader").empty());
    EXPECT_TRUE(log().messages("StyleTTS2ModelStore").empty());

    // The first request for bucket 128 fetches both bundles and loads only the one asked for.
    server().clearRequests();
    loads_->entries.clear();
    EXPECT_EQ(s->bertModel(100), stages_.byFolder.at("bert_fp16_t128.mlmodelc"));
    EXPECT_THAT(log().messages("StyleTTS2ResourceDownloader"), Contains("Fetching StyleTTS2 bucket T=128 (2 bundles)"));
    EXPECT_TRUE(fs::exists(models() / "styletts2" / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "coremldata.bin"));
    EXPECT_THAT(loads_->names(), ElementsAre("bert_fp16_t128.mlmodelc"));
    const auto fetched = server().requestKeys().size();
    EXPECT_GT(fetched, 0u);
    // The t128 sampler loads from the bundle fetched just before, without any new request.
    EXPECT_EQ(s->samplerModel(128), stages_.byFolder.at("fused_diffusion_sampler_fp16_t128.mlmodelc"));
    EXPECT_EQ(server().requestKeys().size(), fetched) << "the other bundle is on disk already";

    // A bucket the hub lacks fails with the bundle's name.
    const auto missing = errorOf([&] { s->bertModel(200); });
    EXPECT_EQ(missing.kind(), StyleTTS2Error::Kind::downloadFailed);
    EXPECT_THAT(missing.what(), ::testing::StartsWith(
                                    "StyleTTS2 download failed: bucket T=256 bundle bert_fp16_t256.mlmodelc \u2014 "));

    // A second store finds everything in the cache.
    log().clear();
    // A fresh store on the same folder logs only one message, that it found the default models in
    // the cache.
    store()->loadIfNeeded();
    EXPECT_THAT(log().messages("StyleTTS2ResourceDownloader"),
                ElementsAre("StyleTTS2 default models found in cache at " + (models() / "styletts2").string()));
}

// The custom loader throws once, for decoder_pre. Models loaded before it stay loaded, and a
// second loadIfNeeded retries and loads the rest, decoder_pre and decoder_upsample among them.
TEST_F(StyleTTS2StoreTest, APartialLoadIsRedone) {
    writeLocalRepo();
    bool failOnce = true;
    const auto loader = syntheticLoader(stages_, loads_);
    auto s = store(ComputeUnits::all, [&](const fs::path& folder, const platform::ml::ModelConfiguration& c) {
        if (failOnce && folder.filename() == "decoder_pre_fp16.mlmodelc") {
            failOnce = false;
            throw std::runtime_error("out of memory");
        }
        return loader(folder, c);
    });
    const auto error = errorOf([&] { s->loadIfNeeded(); });
    // The loader's own message is kept in parentheses inside a corrupted-model error that names
    // the folder.
    EXPECT_STREQ(error.what(), "StyleTTS2 model appears corrupted: decoder_pre_fp16.mlmodelc (out of memory)");
    EXPECT_NO_THROW(s->textEncoder());  // loaded before the failure

    s->loadIfNeeded();
    EXPECT_EQ(s->decoderPre(), stages_.byFolder.at("decoder_pre_fp16.mlmodelc"));
    EXPECT_EQ(s->decoderUpsample(), stages_.byFolder.at("decoder_upsample_fp16.mlmodelc"));
}

TEST_F(StyleTTS2StoreTest, AnInterruptedDownloadIsCompleted) {
    testsupport::TempDir staging;
    styleRepo(staging.path()).publish(server());
    // Every folder is there, but one lost its last file when the download stopped.
    writeLocalRepo();
    // Only this one file is missing, so loadIfNeeded fetches exactly that file once and requests
    // nothing for complete folders such as text_encoder's.
    fs::remove(models() / "styletts2" / "duration_predictor_fp16.mlmodelc" / "coremldata.bin");

    auto s = store();
    s->loadIfNeeded();
    EXPECT_EQ(s->durationPredictor(), stages_.byFolder.at("duration_predictor_fp16.mlmodelc"));
    EXPECT_EQ(server().requestCount(hubtest::FakeRepo::fileKey(
                  kStyleRepo, "iteration_3/compiled/duration_predictor_fp16.mlmodelc/coremldata.bin")),
              1u);
    EXPECT_EQ(server().requestCount(hubtest::FakeRepo::fileKey(
                  kStyleRepo, "iteration_3/compiled/text_encoder_fp16.mlmodelc/coremldata.bin")),
              0u) << "complete files are kept";

    // A bucket bundle cut short the same way is completed by one more fetch of the bundle.
    fs::remove(models() / "styletts2" / "bert_fp16_t64.mlmodelc" / "coremldata.bin");
    EXPECT_EQ(s->bertModel(60), stages_.byFolder.at("bert_fp16_t64.mlmodelc"));
    // Bundle keys sit at the repository root, while the default models sit under
    // "iteration_3/compiled".
    EXPECT_EQ(server().requestCount(hubtest::FakeRepo::fileKey(kStyleRepo, "bert_fp16_t64.mlmodelc/coremldata.bin")), 1u);
}

// ensureG2PAssets writes under the root it is given and logs its download only on the first call.
// ensureLexiconCache takes no root and always writes to the HOME kokoro folder.
TEST_F(StyleTTS2StoreTest, G2PFilesAndTheLexicon) {
    ttstest::HomeSandbox home;
    const std::string lexicon = R"({"lower": {"hi": ["h", "I"]}, "caseSensitive": {}})";
    hubtest::FakeRepo(kKokoroRepo)
        .file("G2PEncoder.mlmodelc/coremldata.bin", "e")
        .file("G2PDecoder.mlmodelc/coremldata.bin", "d")
        .file("g2p_vocab.json", "{}")
        .file("us_lexicon_cache.json", lexicon)
        .publish(server());

    StyleTTS2ResourceDownloader::ensureG2PAssets(models());
    EXPECT_TRUE(fs::exists(models() / "kokoro" / "G2PDecoder.mlmodelc" / "coremldata.bin"));
    EXPECT_THAT(log().messages("StyleTTS2ResourceDownloader"),
                Contains("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026"));
    log().clear();
    StyleTTS2ResourceDownloader::ensureG2PAssets(models());
    EXPECT_TRUE(log().messages("StyleTTS2ResourceDownloader").empty());

    // The lexicon always goes to the default root.
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(), home.kokoro());
    EXPECT_EQ(hubtest::readFile(home.kokoro() / "us_lexicon_cache.json"), lexicon);
    // A file already there is never fetched again, damaged or not.
    hubtest::writeFile(home.kokoro() / "us_lexicon_cache.json", "damaged");
    server().clearRequests();
    StyleTTS2ResourceDownloader::ensureLexiconCache();
    EXPECT_TRUE(server().requestKeys().empty());
    EXPECT_EQ(hubtest::readFile(home.kokoro() / "us_lexicon_cache.json"), "damaged");
}

// Two ways a lexicon download can fail: a body one byte longer than lexiconByteLimit, and a 404.
// Both throw a download failure that names the file.
TEST_F(StyleTTS2StoreTest, AnOversizedLexiconIsRefusedUnwritten) {
    ttstest::HomeSandbox home;
    const std::string key = hubtest::FakeRepo::fileKey(kKokoroRepo, "us_lexicon_cache.json");
    const struct {
        hubtest::Route route;
        std::string text;
    } cases[] = {
        // Announced by its length: refused before the body is read.
        {{200, std::string(StyleTTS2ResourceDownloader::lexiconByteLimit + 1, ' '), "", true, 0},
         "us_lexicon_cache.json is larger than 67108864 bytes"},
        {{404, "gone"}, "Unexpected response (status 404) while downloading us_lexicon_cache.json"},
    };
    for (const auto& c : cases) {
        server().route(key, c.route);
        const auto error = errorOf([] { StyleTTS2ResourceDownloader::ensureLexiconCache(); });
        EXPECT_EQ(std::string(error.what()), "StyleTTS2 download failed: us_lexicon_cache.json: " + c.text);
        // No partial file is left behind after either failure, so a later call still fetches the
        // lexicon instead of keeping a bad copy.
        EXPECT_FALSE(fs::exists(home.kokoro() / "us_lexicon_cache.json"));
    }
}

}  // namespace
}  // namespace sonaveil::styletts2test
