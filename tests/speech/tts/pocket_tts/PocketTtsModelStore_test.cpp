// The PocketTTS model store over a loopback hub, with in-process models standing in for the
// pack's compiled ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsModelStore.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsResourceDownloader.hpp"
#include "tts/pocket_tts/support/PocketTtsStoreSupport.hpp"

namespace sonaveil::pockettest::store_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Models that discovery accepts for `layers` layers.
struct ModelSet {
    // How many layers the fake step models report.
    std::int64_t layers = 6;
    // When set, cond_step has its cache outputs but no positions, which makes key discovery fail.
    bool condWithoutPositions = false;
};

// Returns the fake model for one file of the pack: both flow step files get the layer outputs plus
// a transformer output and a logit, cond_step comes from markingCondStep unless positions are left
// out, and any other name, such as flow_decoder, gets a model with no inputs or outputs.
std::shared_ptr<Model> modelFor(const std::string& file, const ModelSet& set) {
    FeatureList layerOutputs;
    for (std::int64_t i = 0; i < set.layers; ++i) {
        layerOutputs.push_back({cacheOutput(i), kCacheShape});
        layerOutputs.push_back({positionOutput(i), {1}});
    }
    if (file == "cond_step.mlmodelc") {
        if (!set.condWithoutPositions) return markingCondStep(set.layers);
        FeatureList caches;
        for (std::int64_t i = 0; i < set.layers; ++i) caches.push_back({cacheOutput(i), kCacheShape});
        return describedModel({}, caches);
    }
    if (file.starts_with("flowlm_step")) {
        layerOutputs.push_back({"transformer_out", {1, 1, 1024}});
        layerOutputs.push_back({"eos_logit", {1, 1, 1}});
        return describedModel({}, layerOutputs);
    }
    if (file == "mimi_decoder.mlmodelc") return countingMimiDecoder();
    if (file == "mimi_encoderv2.mlmodelc") return echoEncoder(125);
    return describedModel({}, {});
}

class PocketTtsModelStoreTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        // Before each test the downloader's backfill failures are reset, a fresh pack is written
        // to staging and published as v2/english, and an encoder file is published apart from the
        // pack.
        HubFixture::SetUp();
        PocketTtsResourceDownloader::resetBackfillFailuresForTesting();
        writePlaceholderPack(staging_.path());
        hubtest::FakeRepo(kRemote).folder("v2/english", staging_.path()).publish(server());
        hubtest::FakeRepo(kRemote).file("mimi_encoderv2.mlmodelc/coremldata.bin", "encoder").publish(server());
    }

    std::unique_ptr<PocketTtsModelStore> store(PocketTtsLanguage language = PocketTtsLanguage::english,
                                               PocketTtsPrecision precision = PocketTtsPrecision::fp16) {
        // The loader records each folder name and its compute units under a lock, because loads
        // can come from several threads; it throws once when failNext_ is set, after recording the
        // load, and clears the flag.
        return std::make_unique<PocketTtsModelStore>(
            language, models(), precision,
            [this](const fs::path& folder, const platform::ml::ModelConfiguration& configuration) {
                std::lock_guard lock(mutex_);
                loads_.push_back(folder.filename().string());
                units_.push_back(configuration.computeUnits);
                if (failNext_) {
                    failNext_ = false;
                    throw std::runtime_error("broken model");
                }
                return modelFor(folder.filename().string(), set_);
            });
    }
    // Where the english pack lands under the models folder.
    fs::path english() const { return models() / "Models" / "pocket-tts" / "v2" / "english"; }
    // How many requests the hub has served for one file of the remote repository.
    std::size_t fetches(const std::string& path) {
        return server().requestCount(hubtest::FakeRepo::fileKey(kRemote, path));
    }

    testsupport::TempDir staging_;
    std::mutex mutex_;
    std::vector<std::string> loads_;
    std::vector<platform::ml::ComputeUnits> units_;
    ModelSet set_;
    // Makes only the next loader call throw.
    bool failNext_ = false;
};

TEST_F(PocketTtsModelStoreTest, EachPrecisionLoadsItsFlowModelOnce) {
    const std::pair<PocketTtsPrecision, const char*> cases[] = {
        {PocketTtsPrecision::fp16, "flowlm_step.mlmodelc"},
        {PocketTtsPrecision::int8, "flowlm_stepv2.mlmodelc"},
    };
    // Each case uses a new store, and the clear keeps the earlier case's loads out of the check.
    for (const auto& [precision, flowModel] : cases) {
        SCOPED_TRACE(flowModel);
        loads_.clear();
        auto s = store(PocketTtsLanguage::english, precision);
        s->loadIfNeeded();
        // Four models load in this order, the flow model being the precision's own, and the Mimi
        // encoder is not among them.
        EXPECT_THAT(loads_, ElementsAre("cond_step.mlmodelc", flowModel, "flow_decoder.mlmodelc",
                                        "mimi_decoder.mlmodelc"));
        // At least one model is configured for CPU and GPU.
        EXPECT_THAT(units_, Contains(platform::ml::ComputeUnits::cpuAndGPU));
        EXPECT_EQ(s->condKeys().cacheKeys.size(), 6u);
        EXPECT_EQ(s->flowlmKeys().transformerOut, "transformer_out");
        EXPECT_EQ(s->mimiKeys().stateMapping, kMimiMapping);
        EXPECT_EQ(s->constants()->bosEmbedding.size(), 32u);
        EXPECT_EQ(s->repositoryDirectory(), english());
        EXPECT_EQ(s->snapshot().languageRoot, english());
        EXPECT_THAT(log().messages("PocketTtsModelStore"),
                    Contains(std::string("Loading PocketTTS CoreML models (language=english, precision=") +
                             std::string(precisionName(precision)) + ")..."));
        EXPECT_THAT(log().messages("PocketTtsModelStore"), Contains("PocketTTS constants loaded"));

        // Loaded: no disk, no network, no loader.
        server().clearRequests();
        // With the pack moved away, a second load on a loaded store needs no file, no request and
        // no model, so the load count stays at 4.
        fs::rename(english(), models() / "moved");
        s->loadIfNeeded();
        EXPECT_EQ(loads_.size(), 4u);
        EXPECT_THAT(server().requestKeys(), IsEmpty());
        // The pack is moved back for the next case.
        fs::rename(models() / "moved", english());
    }
}

TEST_F(PocketTtsModelStoreTest, A24LayerPackDiscoversItsKeysFor24Layers) {
    // The 24-layer Spanish pack is published under its own folder.
    hubtest::FakeRepo(kRemote).folder("v2/spanish_24l", staging_.path()).publish(server());
    set_.layers = 24;
    auto s = store(PocketTtsLanguage::spanish24L);
    s->loadIfNeeded();
    EXPECT_EQ(s->condKeys().cacheKeys.size(), 24u);
    EXPECT_EQ(s->flowlmKeys().positionKeys.size(), 24u);

    set_.layers = 6;  // a 6-layer model set does not fit a 24-layer pack
    auto wrong = store(PocketTtsLanguage::spanish24L);
    // The 24-layer pack with 6-layer models fails key discovery.
    EXPECT_TRUE(caught<PocketTtsLayerKeys::DiscoveryError>([&] { wrong->loadIfNeeded(); }));
}

TEST_F(PocketTtsModelStoreTest, NothingLoadedNamesEachMissingItem) {
    auto s = store();
    // Each accessor of an unloaded store names what is missing: snapshot reports cond_step first,
    // voiceData the repository and cloneVoice the encoder.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { s->condStep(); }, "PocketTTS cond_step model not loaded"},
        {[&] { s->flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
        {[&] { s->flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
        {[&] { s->mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
        {[&] { s->constants(); }, "PocketTTS constants not loaded"},
        {[&] { s->condKeys(); }, "PocketTTS cond_step layer keys not discovered"},
        {[&] { s->flowlmKeys(); }, "PocketTTS flowlm_step layer keys not discovered"},
        {[&] { s->mimiKeys(); }, "PocketTTS mimi_decoder keys not discovered"},
        {[&] { s->repositoryDirectory(); }, "PocketTTS repository not loaded"},
        {[&] { s->mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
        {[&] { s->snapshot(); }, "PocketTTS cond_step model not loaded"},
        {[&] { s->voiceData("alba"); }, "PocketTTS repository not loaded"},
        {[&] { s->cloneVoice(std::vector<float>(24000)); },
         "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
    };
    for (const auto& [call, message] : cases) {
        const auto error = caught<PocketTTSError>(call);
        ASSERT_TRUE(error) << message;
        EXPECT_EQ(error->kind(), PocketTTSError::Kind::modelNotFound);
        EXPECT_EQ(error->detail(), message);
    }
    // None of these calls reached the network.
    EXPECT_THAT(server().requestKeys(), IsEmpty());
}

TEST_F(PocketTtsModelStoreTest, AFailedLoadLeavesTheStoreToLoadAgain) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
    };
    const fs::path tokenizer = english() / "constants_bin" / "tokenizer.model";
    // Each case breaks one part of a load: cond_step's keys, the constants by moving the tokenizer
    // away, or a model by making the next loader call throw.
    const Case cases[] = {
        {"key discovery", [&] { set_.condWithoutPositions = true; },
         [&] { set_.condWithoutPositions = false; }},
        {"constants", [&] { fs::rename(tokenizer, models() / "tokenizer.model"); },
         [&] { fs::rename(models() / "tokenizer.model", tokenizer); }},
        {"a model", [&] { failNext_ = true; }, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = store();
        s->loadIfNeeded();  // the pack is on disk from here on
        // A second store loads from the same pack on disk, so only the broken part can make it
        // fail.
        auto fresh = store();
        c.breakIt();
        EXPECT_ANY_THROW(fresh->loadIfNeeded());
        // Nothing half set: the models went with the keys and constants.
        const auto error = caught<PocketTTSError>([&] { fresh->snapshot(); });
        ASSERT_TRUE(error);
        // After the failed load, snapshot and condKeys fail as they would on a store that was
        // never loaded.
        EXPECT_EQ(error->detail(), "PocketTTS cond_step model not loaded");
        EXPECT_TRUE(caught<PocketTTSError>([&] { fresh->condKeys(); }));
        c.mendIt();
        // Once mended, the same store loads fully: 6 cache keys and an embedding table of the
        // vocabulary's size times 1024.
        fresh->loadIfNeeded();
        EXPECT_EQ(fresh->condKeys().cacheKeys.size(), 6u);
        EXPECT_EQ(fresh->constants()->textEmbedTable.size(), smallVocabulary().size() * 1024);
    }
}

TEST_F(PocketTtsModelStoreTest, AVoiceIsFetchedOnceAndShared) {
    auto s = store();
    s->loadIfNeeded();
    // A voice that is not in the pack, served only through the route below.
    const Bytes marius = safetensors(voiceTensors(6, 3));
    server().route(hubtest::FakeRepo::fileKey(kRemote, "v2/english/constants_bin/marius.safetensors"),
                   {200, std::string(marius.begin(), marius.end())});
    std::vector<std::shared_ptr<const PocketTtsVoiceData>> voices(4);
    std::vector<std::thread> threads;
    for (auto& voice : voices) {
        // Four threads ask for the voice at once.
        threads.emplace_back([&] { voice = s->voiceData("marius"); });
    }
    for (auto& t : threads) t.join();
    // One download serves all four threads, and each gets the same shared object.
    EXPECT_EQ(fetches("v2/english/constants_bin/marius.safetensors"), 1u);
    for (const auto& voice : voices) EXPECT_EQ(voice, voices[0]);
    EXPECT_EQ(voices[0]->cacheSnapshot->cacheSeqLen, 3);
    EXPECT_EQ(s->voiceData("alba")->cacheSnapshot->cacheSeqLen, 2);  // came with the pack
    // Asking for alba made no fetch beyond the one that brought the pack.
    EXPECT_EQ(fetches("v2/english/constants_bin/alba.safetensors"), 1u);
}

TEST_F(PocketTtsModelStoreTest, ConcurrentLoadsMakeOneDownload) {
    auto s = store();
    std::vector<std::thread> threads;
    // Three threads load the same store at once.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { s->loadIfNeeded(); });
    for (auto& t : threads) t.join();
    // One fetch of the cond_step file and four model loads in all, so the threads shared a single
    // load.
    EXPECT_EQ(fetches("v2/english/cond_step.mlmodelc/coremldata.bin"), 1u);
    EXPECT_EQ(loads_.size(), 4u);
    EXPECT_NE(s->condStep(), nullptr);
}

TEST_F(PocketTtsModelStoreTest, TheEncoderIsFoundBesideTheLoadedPackAndClones) {
    // An encoder placed beside the pack folder, directly under pocket-tts rather than inside
    // v2/english.
    writeBytes(models() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc" / "coremldata.bin", bytesOf("e"));
    auto s = store();
    EXPECT_FALSE(s->isMimiEncoderAvailable());  // on disk, but no pack loaded yet
    s->loadIfNeeded();
    // Once a pack is loaded, the encoder beside it counts as available.
    EXPECT_TRUE(s->isMimiEncoderAvailable());
    s->loadMimiEncoderIfNeeded();
    // The second call loads nothing more.
    s->loadMimiEncoderIfNeeded();
    EXPECT_EQ(std::count(loads_.begin(), loads_.end(), "mimi_encoderv2.mlmodelc"), 1);
    // The encoder came from disk, so the published copy was never fetched.
    EXPECT_EQ(fetches("mimi_encoderv2.mlmodelc/coremldata.bin"), 0u);
    EXPECT_THAT(log().messages("PocketTtsModelStore"), Contains(HasSubstr("Mimi encoder loaded in ")));
    // Cloning 24000 samples gives a prompt length of 13.
    const PocketTtsVoiceData voice = s->cloneVoice(std::vector<float>(24000, 0.5f));
    EXPECT_EQ(voice.promptLength, 13);
}

}  // namespace
}  // namespace sonaveil::pockettest::store_test
