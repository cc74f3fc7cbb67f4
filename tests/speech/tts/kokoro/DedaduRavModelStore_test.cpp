// The Kokoro model store over local folders (and the loopback hub where it must fetch): its
// states, the order of loading, voice packs cached by name, the Mandarin front end assembled
// from its files, the compute units asked for, and loads that overlap or meet an unload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/hub/HubTestSupport.hpp"
#include "ml/MLError.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/tts/kokoro/DedaduRavModelStore.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/kokoro/DedaduRavStageStandIns.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"
#include "tts/support/MandarinG2pwSupport.hpp"

namespace sonaveil::kokorotest::modelstore_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using U = platform::ml::ComputeUnits;

// Three entries, which the "Loaded vocab (3 entries)" line and the map size check rely on.
const std::string kVocab = R"({"a": 1, "b": 2, " ": 3})";

class DedaduRavStore : public hubtest::HubFixture {
  protected:
    std::shared_ptr<StageScript> script_ = std::make_shared<StageScript>();
    std::shared_ptr<LoaderLog> loads_ = std::make_shared<LoaderLog>();

    fs::path repo(DedaduRavVariant variant) const {
        return models() / (variant == DedaduRavVariant::english ? "kokoro-82m-coreml/ANE"
                                                                : "kokoro-82m-coreml/ANE-zh");
    }
    std::unique_ptr<DedaduRavModelStore> store(
        DedaduRavVariant variant, DedaduRavModelStore::ModelLoader loader = {},
        DedaduRavComputeUnits units = DedaduRavComputeUnits::defaultPreset()) {
        if (!loader) loader = standInLoader(stageModels(script_), loads_);
        return std::make_unique<DedaduRavModelStore>(models(), units, variant, std::move(loader));
    }
};

TEST(DedaduRavComputeUnitsPresets, FollowTheSharedPresets) {
    // The default preset mixes cpuAndNeuralEngine and all across the stages; each other preset
    // listed puts one unit on every stage.
    const DedaduRavComputeUnits def =
        DedaduRavComputeUnits::fromPreset(TtsComputeUnitPreset::default_);
    EXPECT_EQ(def, (DedaduRavComputeUnits{U::cpuAndNeuralEngine, U::cpuAndNeuralEngine,
                                          U::cpuAndNeuralEngine, U::all, U::all,
                                          U::cpuAndNeuralEngine, U::all}));
    const struct {
        TtsComputeUnitPreset preset;
        U units;
    } cases[] = {{TtsComputeUnitPreset::allAne, U::cpuAndNeuralEngine},
                 {TtsComputeUnitPreset::cpuAndGpu, U::cpuAndGPU},
                 {TtsComputeUnitPreset::cpuOnly, U::cpuOnly}};
    for (const auto& c : cases) {
        const auto units = DedaduRavComputeUnits::fromPreset(c.preset);
        for (const DedaduRavStage stage : allDedaduRavStages())
            EXPECT_EQ(units.forStage(stage), c.units);
    }
}

TEST_F(DedaduRavStore, MovesBetweenEmptyAndLoaded) {
    writeRepoFolder(repo(DedaduRavVariant::english), DedaduRavVariant::english, kVocab);
    auto s = store(DedaduRavVariant::english);
    EXPECT_FALSE(s->isLoaded());
    // Before loading, every accessor throws and names what it wanted. The vocabulary and stage
    // models get a file name; voice packs get a placeholder, since no repository folder is known
    // yet.
    EXPECT_EQ(errorText([&] { s->vocab(); }),
              "DedaduRav model 'vocab.json' not loaded. Call initialize() first.");
    EXPECT_EQ(errorText([&] { s->voicePack("af_heart"); }),
              "DedaduRav model 'voice pack (repo not initialized)' not loaded. Call initialize() "
              "first.");
    EXPECT_EQ(errorText([&] { s->model(DedaduRavStage::tail); }),
              "DedaduRav model 'KokoroTail.mlmodelc' not loaded. Call initialize() first.");

    // Loading reads the vocabulary, loads each stage model and the default voice pack af_heart,
    // and logs each stage load with its time.
    s->loadIfNeeded();
    EXPECT_TRUE(s->isLoaded());
    EXPECT_EQ(s->vocab().map().size(), 3u);
    EXPECT_EQ(s->repoDirectory(), repo(DedaduRavVariant::english));
    EXPECT_THAT(log().messages("DedaduRavModelStore"), Contains("Loaded vocab (3 entries)"));
    EXPECT_THAT(log().messages("DedaduRavModelStore"), Contains("Loaded voice pack 'af_heart'"));
    EXPECT_THAT(log().messages("DedaduRavModelStore"),
                Contains(HasSubstr("  loaded KokoroAlbert.mlmodelc in ")));
    // Loaded once: later calls touch neither the disk nor the loader.
    fs::remove_all(repo(DedaduRavVariant::english));
    s->loadIfNeeded();
    EXPECT_EQ(loads_->loads.size(), 7u);
    // The default pack stays readable from memory after its file is gone.
    EXPECT_EQ(s->voicePack("af_heart")->storage()[256], 1.0f);

    // Unload drops the models and forgets the repository folder, so the next load starts from
    // scratch.
    s->unload();
    EXPECT_FALSE(s->isLoaded());
    EXPECT_EQ(s->loadedModel(DedaduRavStage::albert), nullptr);
    EXPECT_EQ(s->repoDirectory(), std::nullopt);
}

TEST_F(DedaduRavStore, ABundleMissingAfterTheDownloadLeavesTheStoreEmpty) {
    const fs::path folder = repo(DedaduRavVariant::english);
    writeRepoFolder(folder, DedaduRavVariant::english, kVocab);
    auto inner = standInLoader(stageModels(script_), loads_);
    // The loader deletes the noise folder while prosody loads, after the store has checked that
    // the folders are present.
    auto s = store(DedaduRavVariant::english,
                   [&](const fs::path& f, const platform::ml::ModelConfiguration& c) {
                       // Gone between the presence check and the loading.
                       if (f.filename() == "KokoroProsody.mlmodelc")
                           fs::remove_all(folder / "KokoroNoise.mlmodelc");
                       return inner(f, c);
                   });
    // Noise fails with the not-loaded error before its loader is called, so four loads are logged.
    // The models loaded so far are dropped rather than left half-loaded.
    EXPECT_EQ(errorText([&] { s->loadIfNeeded(); }),
              "DedaduRav model 'KokoroNoise.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(loads_->loads.size(), 4u);
    EXPECT_FALSE(s->isLoaded());
    EXPECT_EQ(s->loadedModel(DedaduRavStage::albert), nullptr);
}

TEST_F(DedaduRavStore, AVocabularyFailureDropsTheLoadedModels) {
    // A top-level array instead of an object fails the vocabulary after the stage models loaded,
    // and those models are dropped too.
    writeRepoFolder(repo(DedaduRavVariant::english), DedaduRavVariant::english, "[]");
    auto s = store(DedaduRavVariant::english);
    EXPECT_THAT(errorText([&] { s->loadIfNeeded(); }),
                HasSubstr("is malformed: expected top-level JSON object"));
    EXPECT_FALSE(s->isLoaded());
    EXPECT_EQ(s->loadedModel(DedaduRavStage::albert), nullptr);
}

TEST_F(DedaduRavStore, VoicePacksAreReadOncePerNameAsGiven) {
    const fs::path folder = repo(DedaduRavVariant::english);
    writeRepoFolder(folder, DedaduRavVariant::english, kVocab);
    auto s = store(DedaduRavVariant::english);
    s->loadIfNeeded();
    // Packs are cached by the name as given: "af_heart" and "../af_heart" are separate entries
    // with equal data, each read from disk once.
    const auto viaPath = s->voicePack("../af_heart");
    fs::remove(folder / "af_heart.bin");
    // Both names stay served from memory, without the file.
    EXPECT_EQ(s->voicePack("af_heart")->storage(), viaPath->storage());
    EXPECT_EQ(s->voicePack("../af_heart"), viaPath);
    // A name like "--" is refused before any lookup, with the download error's prefix.
    EXPECT_EQ(errorText([&] { s->voicePack("--"); }),
              "DedaduRav download failed: Invalid voice name: --");
}

TEST_F(DedaduRavStore, ADefaultVoiceFailureKeepsTheLoadedState) {
    const fs::path folder = repo(DedaduRavVariant::english);
    writeRepoFolder(folder, DedaduRavVariant::english, kVocab);
    // Three bytes cannot hold whole 4-byte floats, so the default pack fails.
    hubtest::writeFile(folder / "af_heart.bin", "bad");
    auto s = store(DedaduRavVariant::english);
    EXPECT_EQ(errorText([&] { s->loadIfNeeded(); }),
              "DedaduRav voice pack is invalid: file size 3 is not a multiple of sizeof(Float)=4");
    // The models and vocabulary loaded before the pack stay loaded; only the voice failure is
    // reported.
    EXPECT_TRUE(s->isLoaded());
}

TEST_F(DedaduRavStore, MandarinFrontEndIsAssembledFromItsFiles) {
    const fs::path folder = repo(DedaduRavVariant::mandarin);
    writeRepoFolder(folder, DedaduRavVariant::mandarin, kVocab);
    // Two single characters and one phrase, matching "phrases=1, singles=2" in the log. 好 has two
    // readings and is listed as polyphonic for the g2pw model.
    test::writePinyinDict(folder / "g2p", {{U'你', {"nǐ"}}, {U'好', {"hǎo", "hào"}}},
                          {{"你好", {"nǐ", "hǎo"}}});
    hubtest::writeFile(folder / "g2pw" / "vocab.txt",
                       test::textLines(test::bertVocabLines({"你", "好"})));
    hubtest::writeFile(folder / "g2pw" / "POLYPHONIC_CHARS.txt",
                       test::textLines({"好 ㄏㄠˇ", "好 ㄏㄠˋ"}));
    // Folders that are not stages, like g2pw.mlmodelc, get this synthetic model from the loader.
    const auto g2pw = test::syntheticG2pwModel(512, test::scoresByPosition(2, {}));
    auto s = store(DedaduRavVariant::mandarin, standInLoader(stageModels(script_), loads_, g2pw),
                   DedaduRavComputeUnits::cpuOnly());
    // Before loading, the front end is unavailable just like the voice packs.
    EXPECT_EQ(errorText([&] { s->mandarinG2P(); }),
              "DedaduRav model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() "
              "first.");
    s->loadIfNeeded();
    const MandarinG2P g2p = s->mandarinG2P();
    EXPECT_NE(g2p.g2pw(), nullptr);
    EXPECT_EQ(g2p.jiebaHmm(), nullptr);
    // The jieba files were asked for and were not there.
    EXPECT_THAT(log().messages("DedaduRavModelStore"),
                Contains("Loaded Mandarin G2P (phrases=1, singles=2, jieba=false, g2pw=on)"));
    // Every stage follows the cpuOnly units asked for, but g2pw is loaded with cpuAndNeuralEngine
    // even in this cpuOnly store.
    for (const auto& [folderName, units] : loads_->loads) {
        EXPECT_EQ(units, folderName == "g2pw.mlmodelc" ? U::cpuAndNeuralEngine : U::cpuOnly)
            << folderName;
    }
    // The front end is built on the first request; that is the single g2pw load, and the second
    // request reuses it.
    EXPECT_EQ(loads_->count("g2pw.mlmodelc"), 1u);
    // Built once.
    s->mandarinG2P();
    EXPECT_EQ(loads_->count("g2pw.mlmodelc"), 1u);
}

TEST_F(DedaduRavStore, TheCustomLexiconOutlivesAnUnload) {
    const fs::path folder = repo(DedaduRavVariant::mandarin);
    writeRepoFolder(folder, DedaduRavVariant::mandarin, kVocab);
    test::writePinyinDict(folder / "g2p", {{U'你', {"nǐ"}}}, {});
    // Unlike the previous test, jieba tables are written here, so the rebuilt front end gets an
    // HMM.
    test::writeJiebaTables(folder / "g2p", test::twoCharacterWordTables({"你"}));
    auto s = store(DedaduRavVariant::mandarin);
    s->loadIfNeeded();
    EXPECT_TRUE(s->mandarinG2P().customLexicon().isEmpty());
    // A one-line lexicon giving 你 the reading ni3.
    s->setMandarinCustomLexicon(MandarinCustomLexicon(std::string_view("你 ni3\n")));
    // Replaced inside the built front end too.
    EXPECT_FALSE(s->mandarinG2P().customLexicon().isEmpty());
    // After unload and reload, the rebuilt front end still carries the lexicon set before.
    s->unload();
    s->loadIfNeeded();
    const MandarinG2P rebuilt = s->mandarinG2P();
    EXPECT_FALSE(rebuilt.customLexicon().isEmpty());
    EXPECT_NE(rebuilt.jiebaHmm(), nullptr);
    EXPECT_THAT(log().messages("DedaduRavModelStore"),
                Contains("Loaded jieba HMM tables (emit chars=1)"));
}

TEST_F(DedaduRavStore, AnEnglishStoreHasNoMandarinFrontEnd) {
    writeRepoFolder(repo(DedaduRavVariant::english), DedaduRavVariant::english, kVocab);
    auto s = store(DedaduRavVariant::english);
    s->loadIfNeeded();
    // An English store refuses even after loading, with an input-processing error rather than the
    // not-loaded one.
    EXPECT_EQ(errorText([&] { s->mandarinG2P(); }),
              "DedaduRav input processing failed: Mandarin G2P requested on a non-mandarin store");
}

TEST_F(DedaduRavStore, OverlappingFirstLoadsShareOneLoad) {
    writeRepoFolder(repo(DedaduRavVariant::english), DedaduRavVariant::english, kVocab);
    auto inner = standInLoader(stageModels(script_), loads_);
    std::unique_ptr<DedaduRavModelStore> s;
    std::thread second;
    // s is captured by reference and assigned only after construction; the loader first runs
    // inside loadIfNeeded, when s is already set.
    s = store(DedaduRavVariant::english,
              [&](const fs::path& f, const platform::ml::ModelConfiguration& c) {
                  // joinable() is false until the thread starts, so only the first Albert load
                  // spawns the second caller.
                  if (f.filename() == "KokoroAlbert.mlmodelc" && !second.joinable()) {
                      second = std::thread([&] { s->loadIfNeeded(); });
                      // Gives the second caller time to arrive while this load runs.
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  }
                  return inner(f, c);
              });
    s->loadIfNeeded();
    second.join();
    // The second caller waited for the running load and shared it, so Albert is loaded once.
    EXPECT_EQ(loads_->count("KokoroAlbert.mlmodelc"), 1u);
    EXPECT_TRUE(s->isLoaded());
}

TEST_F(DedaduRavStore, AnUnloadDuringALoadStands) {
    writeRepoFolder(repo(DedaduRavVariant::english), DedaduRavVariant::english, kVocab);
    auto inner = standInLoader(stageModels(script_), loads_);
    std::unique_ptr<DedaduRavModelStore> s;
    bool unloaded = false;
    s = store(DedaduRavVariant::english,
              [&](const fs::path& f, const platform::ml::ModelConfiguration& c) {
                  // The flag stops the second load from unloading again.
                  if (f.filename() == "KokoroTail.mlmodelc" && !unloaded) {
                      unloaded = true;
                      // Unloading from inside the loader makes the unload land mid-load.
                      s->unload();
                  }
                  return inner(f, c);
              });
    s->loadIfNeeded();
    // The load in flight finishes without marking the store loaded or setting its folder, so the
    // unload wins.
    EXPECT_FALSE(s->isLoaded());
    EXPECT_EQ(s->repoDirectory(), std::nullopt);
    // The next load starts afresh.
    s->loadIfNeeded();
    EXPECT_TRUE(s->isLoaded());
    // The retry reloads from scratch, so Tail is loaded a second time.
    EXPECT_EQ(loads_->count("KokoroTail.mlmodelc"), 2u);
}

// A starter model in every stage folder, served by the hub.
void writeStarterModels(const fs::path& folder) {
    for (const DedaduRavStage stage : allDedaduRavStages()) {
        // Each bundle is a one-operation program, y = x + 1 on a 1×3 float input, written under
        // the stage's file name.
        platform::ml::testing::ModelWriter w;
        w.input("x", "fp32", {1, 3});
        w.op("y", platform::ml::testing::ModelWriter::type("fp32", {1, 3}), "add",
             {{"x", "x"}, {"y", platform::ml::testing::ModelWriter::fp32(1)}});
        w.output("y").write(folder / modelFileName(stage));
    }
}

TEST_F(DedaduRavStore, AModelLeftIncompleteByAnInterruptedDownloadIsFetchedAgain) {
    testsupport::TempDir staging;
    // The staging folder holds the full repository: stage bundles, vocabulary and default voice
    // pack.
    writeStarterModels(staging.path());
    writeFileBytes(staging.path() / "vocab.json", kVocab);
    writeFileBytes(staging.path() / "af_heart.bin", voicePackBytes());
    hubtest::FakeRepo hub("Veltrion/kokoro-82m-coreml");
    // Published as the repository's ANE folder, matching the local English layout.
    hub.folder("ANE", staging.path()).publish(server());

    // Every presence entry is there, but the tail model's last file never arrived.
    const fs::path folder = repo(DedaduRavVariant::english);
    fs::create_directories(folder);
    fs::copy(staging.path(), folder, fs::copy_options::recursive);
    fs::remove(folder / "KokoroTail.mlmodelc" / "coremldata.bin");

    auto s = store(DedaduRavVariant::english,
                   standInLoader(stageModels(script_), loads_, nullptr, /*loadFolderFirst=*/true));
    s->loadIfNeeded();
    EXPECT_TRUE(s->isLoaded());
    EXPECT_TRUE(fs::exists(folder / "KokoroTail.mlmodelc" / "coremldata.bin"));
    // Only the missing file is fetched, once.
    EXPECT_EQ(server().requestCount(hub.fileKey("ANE/KokoroTail.mlmodelc/coremldata.bin")), 1u);
    // Complete files are kept.
    EXPECT_EQ(server().requestCount(hub.fileKey("ANE/KokoroTail.mlmodelc/model.mil")), 0u);
    EXPECT_THAT(
        log().messages("DedaduRavModelStore"),
        Contains(HasSubstr("is missing files or damaged; downloading the repository again")));
}

}  // namespace
}  // namespace sonaveil::kokorotest::modelstore_test
