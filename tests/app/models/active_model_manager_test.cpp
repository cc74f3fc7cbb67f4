/*
 * Tests how the app chooses and switches speech engines: the fixed raw names of engine kinds, the
 * selector that maps a kind to a shared engine, and ActiveModelManager. The manager restores the
 * saved engine and file from the settings and activates Whisper or Parakeet. Whisper loads go
 * through a ModelService whose background work runs on a ManualExecutor, so each test decides when
 * that work runs by calling runAll. The fake Parakeet engine finishes a load only when finishLoad
 * is called. Each activation reports its end through a callback that sets a bool, and the tests
 * then check the in-memory defaults, the processor and the recorded log.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "LogRecorder.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "dictation/EngineSelector.hpp"
#include "dictation/WhisperEngine.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelService.hpp"
#include "models/ModelServiceError.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {
namespace {

using quorvale::core::CoreError;
using testing::Awaited;
using testing::EventLoop;
using testing::FakeParakeetEngine;
using testing::LogRecorder;
using testing::ManualExecutor;
using K = TranscriptionEngineKind;

// Raw values are case-sensitive. Only the exact lowercase names map back to a kind, so "Parakeet",
// an empty string and "auto" all give no kind.
TEST(TranscriptionEngineKindTest, RawValuesAreExact) {
    EXPECT_EQ(allTranscriptionEngineKinds, (std::array{K::whisper, K::parakeet}));
    EXPECT_EQ(toRawValue(K::whisper), "whisper");
    EXPECT_EQ(toRawValue(K::parakeet), "parakeet");
    for (auto [raw, kind] : {std::pair<const char*, std::optional<K>>{"parakeet", K::parakeet},
                             {"whisper", K::whisper},
                             {"Parakeet", std::nullopt},
                             {"", std::nullopt},
                             {"auto", std::nullopt}}) {
        EXPECT_EQ(transcriptionEngineKindFromRawValue(raw), kind) << raw;
    }
}

// The selector hands back the same engine pointer it was built with, so repeated lookups compare
// equal. A selector built without a Parakeet entry answers nullptr for that kind.
TEST(EngineSelectorTest, GivesTheSameEnginePerKindAndNoneForAMissingKind) {
    EventLoop loop;
    ::testsupport::TempDir dir;
    parlowen::testsupport::silenceWhisperLogs();
    auto processor = quorvale::core::AudioProcessor::create();
    auto whisper = std::make_shared<WhisperEngine>(processor, [] { return std::nullopt; });
    auto parakeet = std::make_shared<FakeParakeetEngine>();
    const EngineSelector selector({{K::whisper, whisper}, {K::parakeet, parakeet}});
    EXPECT_EQ(selector.engine(K::whisper), whisper);
    EXPECT_EQ(selector.engine(K::whisper), selector.engine(K::whisper));
    EXPECT_EQ(selector.engine(K::parakeet), parakeet);
    EXPECT_EQ(EngineSelector({{K::whisper, whisper}}).engine(K::parakeet), nullptr);

    // The Whisper engine asks the processor at every read.
    EXPECT_EQ(whisper->kind(), K::whisper);
    EXPECT_FALSE(whisper->isModelLoaded());
    // Transcribing before the processor holds any model does not throw from the call. It fails
    // through the completion with CoreError ModelNotLoaded.
    Awaited<std::string> noModel;
    whisper->transcribe(testing::toneSamples(), noModel.completion());
    ASSERT_TRUE(noModel.wait());
    const auto error = noModel.errorAs<CoreError>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CoreError::Kind::ModelNotLoaded);

    // Loading straight into the shared processor, without going through the engine, is enough for
    // the engine to report the model and its file name.
    processor->load_whisper_model(
        testing::addTinyCatalogueModel(dir.path(), "ggml-base.bin").string());
    EXPECT_TRUE(whisper->isModelLoaded());
    EXPECT_EQ(whisper->modelName(), "ggml-base.bin");
}

// The fixture shares one processor, one set of in-memory defaults and one log between the
// ModelService and every manager it builds. Two tiny catalogue models are written into the models
// directory before the service is created.
class ActiveModelManagerTest : public ::testing::Test {
  protected:
    ActiveModelManagerTest() {
        parlowen::testsupport::silenceWhisperLogs();
        testing::addTinyCatalogueModel(modelsDir, "ggml-base.bin");
        testing::addTinyCatalogueModel(modelsDir, "ggml-small.bin", " world");
        ModelService::Options options;
        options.modelsDirectory = modelsDir;
        options.defaults = defaults;
        // Sending the service's work to the ManualExecutor keeps each Whisper load pending until
        // the test calls work.runAll. This lets a test observe the activating state and make other
        // calls while the load waits.
        options.executor = work.executor();
        options.log = log.sink();
        // The third argument, which is the VAD service in the other test file, is nullptr here.
        models = std::make_shared<ModelService>(
            processor, quorvale::core::ModelDownloader::create(modelsDir.string()), nullptr,
            options);
    }

    // A manager reads its starting engine and file from the shared defaults when it is
    // constructed, so a test must set the keys before calling this. Both services are lambdas
    // capturing this, so the fixture must outlive the manager.
    std::unique_ptr<ActiveModelManager> makeManager() {
        return std::make_unique<ActiveModelManager>(
            defaults,
            ActiveModelManager::Services{[this] { return parakeet; }, [this] { return models; }},
            log.sink());
    }

    // Starts an activation; the caller drives the loads and then waits for `done`.
    void activate(ActiveModelManager& manager, K kind, const std::string& file, bool& done) {
        // The flag is reset first so that a value left by an earlier activation cannot make this
        // one look finished. The callback holds a reference to the flag, which must outlive the
        // activation.
        done = false;
        manager.activate(kind, file, [&done] { done = true; });
    }
    // Runs the model work and waits until the activation has ended.
    void finishWhisper(bool& done) {
        // Queued Whisper work runs only when it is drained here. waitFor then keeps the event loop
        // turning until the callback has set done; if the callback never does, the assertion
        // fails.
        work.runAll();
        ASSERT_TRUE(EventLoop::waitFor([&] { return done; }));
    }

    // rfind with position 0 can only match at the start of the message, so this is a prefix test
    // over every recorded line.
    bool logged(const std::string& prefix) const {
        return std::any_of(log.lines.begin(), log.lines.end(),
                           [&](const auto& l) { return l.message.rfind(prefix, 0) == 0; });
    }

    EventLoop loop;
    ::testsupport::TempDir dir;
    std::filesystem::path modelsDir = dir.path() / "models";
    LogRecorder log;
    ManualExecutor work;
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults =
        std::make_shared<platform::settings::InMemoryDefaults>();
    std::shared_ptr<quorvale::core::AudioProcessor> processor =
        quorvale::core::AudioProcessor::create();
    std::shared_ptr<FakeParakeetEngine> parakeet = std::make_shared<FakeParakeetEngine>();
    std::shared_ptr<ModelService> models;
};

// Cases cover the following: with no saved engine the manager falls back to Whisper; with
// "parakeet" it starts on Parakeet and still reports the saved file; "Parakeet" and "auto" fall
// back to Whisper because raw values are case-sensitive. Construction itself never starts an
// activation or loads Parakeet.
TEST_F(ActiveModelManagerTest, StartsFromTheSavedChoice) {
    struct Case {
        std::optional<std::string> engine;
        std::optional<std::string> file;
        K kind;
    };
    for (const auto& c :
         {Case{std::nullopt, std::nullopt, K::whisper},
          Case{"parakeet", "ggml-small.bin", K::parakeet},
          Case{"whisper", "ggml-base.bin", K::whisper}, Case{"Parakeet", std::nullopt, K::whisper},
          Case{"auto", std::nullopt, K::whisper}}) {
        SCOPED_TRACE(c.engine.value_or("none"));
        // Both keys are removed at the top of each case, so a value written by an earlier case
        // cannot carry into a case that leaves a key unset.
        defaults->remove(ActiveModelManager::activeEngineKey);
        defaults->remove(ActiveModelManager::selectedModelKey);
        if (c.engine) defaults->setString(ActiveModelManager::activeEngineKey, *c.engine);
        if (c.file) defaults->setString(ActiveModelManager::selectedModelKey, *c.file);
        const auto manager = makeManager();
        EXPECT_EQ(manager->activeEngine(), c.kind);
        // The saved file name is reported as it was stored, even when Parakeet is the engine and
        // nothing has been loaded.
        EXPECT_EQ(manager->activeFilename(), c.file);
        EXPECT_FALSE(manager->activating());
        EXPECT_FALSE(manager->parakeetModelLoaded());
    }
}

TEST_F(ActiveModelManagerTest, SwitchesEnginesAndRemembersTheChoice) {
    auto manager = makeManager();
    bool done = false;

    // Activating Whisper marks the manager busy at once, with an id of the form kind:file, here
    // "whisper:ggml-base.bin". The load itself waits on the executor.
    activate(*manager, K::whisper, "ggml-base.bin", done);
    EXPECT_TRUE(manager->activating());
    EXPECT_EQ(manager->activatingId(), "whisper:ggml-base.bin");
    finishWhisper(done);
    EXPECT_FALSE(manager->activating());
    EXPECT_EQ(manager->activatingId(), std::nullopt);
    EXPECT_EQ(manager->activeFilename(), "ggml-base.bin");
    EXPECT_EQ(defaults->stringForKey(ActiveModelManager::activeEngineKey), "whisper");
    EXPECT_EQ(defaults->stringForKey(ActiveModelManager::selectedModelKey), "ggml-base.bin");

    // The loaded, active model again: nothing is unloaded or loaded.
    activate(*manager, K::whisper, "ggml-base.bin", done);
    // Activating the model that is already loaded and active completes synchronously and queues no
    // work.
    EXPECT_TRUE(done);
    EXPECT_EQ(work.pending(), 0u);
    EXPECT_TRUE(processor->is_model_loaded());

    // To Parakeet: Whisper goes first, the choice is stored before the load ends, and a
    // second activation meanwhile is dropped.
    activate(*manager, K::parakeet, "parakeet-v3", done);
    // The Whisper model leaves the service at once and the active file is cleared. The engine
    // choice is saved while Parakeet is still loading. The file name "parakeet-v3" reaches the
    // engine as the request "v3".
    EXPECT_FALSE(models->isModelLoaded());
    EXPECT_EQ(manager->activeFilename(), std::nullopt);
    EXPECT_EQ(manager->activeEngine(), K::parakeet);
    EXPECT_EQ(defaults->stringForKey(ActiveModelManager::activeEngineKey), "parakeet");
    EXPECT_TRUE(manager->parakeetLoading());
    EXPECT_EQ(parakeet->loadRequests, std::vector<std::string>{"v3"});
    // An activation made while another is under way runs its callback at once. It changes neither
    // the engine nor the activating id.
    bool dropped = false;
    manager->activate(K::whisper, "ggml-small.bin", [&] { dropped = true; });
    EXPECT_TRUE(dropped);
    EXPECT_EQ(manager->activeEngine(), K::parakeet);
    EXPECT_EQ(manager->activatingId(), "parakeet:parakeet-v3");
    parakeet->finishLoad();
    EXPECT_TRUE(done);
    EXPECT_TRUE(manager->parakeetModelLoaded());
    EXPECT_FALSE(manager->parakeetLoading());
    // Draining the queued work afterwards shows that the processor ends up with no Whisper model.
    work.runAll();
    EXPECT_FALSE(processor->is_model_loaded());

    // Back to Whisper with another file: Parakeet is released before the file loads.
    activate(*manager, K::whisper, "ggml-small.bin", done);
    // Parakeet is unloaded synchronously inside activate, before any Whisper work runs. The result
    // is exactly one unload and a cleared loaded flag.
    EXPECT_EQ(parakeet->unloads, 1);
    EXPECT_FALSE(manager->parakeetModelLoaded());
    EXPECT_FALSE(parakeet->isModelLoaded());
    finishWhisper(done);
    EXPECT_EQ(manager->activeFilename(), "ggml-small.bin");
    EXPECT_EQ(processor->get_loaded_model_name(), "ggml-small.bin");
    EXPECT_EQ(defaults->stringForKey(ActiveModelManager::activeEngineKey), "whisper");
    EXPECT_EQ(defaults->stringForKey(ActiveModelManager::selectedModelKey), "ggml-small.bin");
}

TEST_F(ActiveModelManagerTest, FailedActivationsNameOnlyWhatIsReallyLoaded) {
    auto manager = makeManager();
    bool done = false;
    activate(*manager, K::whisper, "ggml-base.bin", done);
    finishWhisper(done);

    // A name outside the downloaded catalogue files is refused before anything is unloaded.
    activate(*manager, K::whisper, "../models/ggml-small.bin", done);
    // The refusal is synchronous: done is already set without running any work, and the base model
    // stays loaded and named.
    EXPECT_TRUE(done);
    EXPECT_TRUE(logged("Whisper activation failed: '../models/ggml-small.bin'"));
    // Each failure is published for the pages, as logged.
    EXPECT_EQ(manager->lastActivationFailure(),
              "Whisper activation failed: '../models/ggml-small.bin' is not a downloaded model");
    EXPECT_EQ(manager->activeFilename(), "ggml-base.bin");
    EXPECT_TRUE(models->isModelLoaded());

    // A file whisper.cpp cannot read: logged, nothing loaded, nothing named.
    std::ofstream(modelsDir / "ggml-small.bin", std::ios::trunc) << "lmgg not a model";
    // This name passes the catalogue check, so the failure comes only after the base model has
    // been unloaded. That is why nothing is named or loaded afterwards.
    activate(*manager, K::whisper, "ggml-small.bin", done);
    finishWhisper(done);
    EXPECT_TRUE(logged("Whisper activation failed: ModelLoadFailed"));
    ASSERT_TRUE(manager->lastActivationFailure());
    // Only the prefix of the failure text is fixed by this test.
    EXPECT_EQ(
        manager->lastActivationFailure()->rfind("Whisper activation failed: ModelLoadFailed", 0),
        0u);
    EXPECT_EQ(manager->activeEngine(), K::whisper);
    EXPECT_EQ(manager->activeFilename(), std::nullopt);
    EXPECT_FALSE(models->isModelLoaded());
    EXPECT_FALSE(processor->is_model_loaded());
    // The saved selection keeps the last file that loaded, because the failed load does not
    // overwrite it.
    EXPECT_EQ(defaults->stringForKey(ActiveModelManager::selectedModelKey), "ggml-base.bin");

    // A Parakeet load that fails.
    parakeet->loadError = std::make_exception_ptr(std::runtime_error("no model files"));
    activate(*manager, K::parakeet, "parakeet-v3", done);
    parakeet->finishLoad();
    EXPECT_TRUE(done);
    EXPECT_TRUE(logged("Parakeet load failed: no model files"));
    EXPECT_EQ(manager->lastActivationFailure(), "Parakeet load failed: no model files");
    EXPECT_FALSE(manager->parakeetModelLoaded());
    EXPECT_FALSE(manager->parakeetLoading());
    // The engine choice stays Parakeet after its load fails, so the active kind alone does not
    // mean a model is ready.
    EXPECT_EQ(manager->activeEngine(), K::parakeet);

    // The next activation starts clean; one that succeeds leaves nothing to show.
    parakeet->loadError = nullptr;
    activate(*manager, K::whisper, "ggml-base.bin", done);
    // The failure text is cleared as soon as a new activation starts, before that activation's
    // load has run.
    EXPECT_EQ(manager->lastActivationFailure(), std::nullopt);
    finishWhisper(done);
    EXPECT_EQ(manager->lastActivationFailure(), std::nullopt);
    EXPECT_EQ(manager->activeFilename(), "ggml-base.bin");
}

// The launch restores the saved Whisper model while the user switches to Parakeet: the
// restore's load is superseded, whether its core work ends after the switch or had ended
// before it, and the Whisper model does not stay in the processor.
TEST_F(ActiveModelManagerTest, ALaunchRestoreThatFinishesAfterAnEngineSwitchIsSuperseded) {
    // The loop runs twice. In one round the restore's core load is still queued when the switch
    // happens; in the other it has already run and only its result is pending.
    for (const bool loadRanBeforeSwitch : {false, true}) {
        SCOPED_TRACE(loadRanBeforeSwitch);
        // The log is cleared each round so that the superseded and loaded checks see only this
        // round's lines.
        log.lines.clear();
        defaults->setString(ActiveModelManager::activeEngineKey, "whisper");
        defaults->setString(ActiveModelManager::selectedModelKey, "ggml-base.bin");
        // The Parakeet model from the previous round is unloaded, so each round starts with
        // Parakeet not loaded.
        parakeet->unloadModel();
        auto manager = makeManager();

        Awaited<void> restore;
        // The restore is started on the service directly, not through the manager, and it is still
        // loading when the switch arrives.
        models->restoreSavedModel(restore.completion());
        ASSERT_TRUE(models->isLoadingModel());
        if (loadRanBeforeSwitch) work.runAll();  // loaded; its result still queued

        bool done = false;
        activate(*manager, K::parakeet, "parakeet-v3", done);
        parakeet->finishLoad();
        EXPECT_TRUE(done);
        // Draining after the switch lets the restore's remaining work and its result run. In both
        // rounds this ends as superseded, with no Whisper model left.
        work.runAll();
        ASSERT_TRUE(restore.wait());

        const auto superseded = restore.errorAs<ModelServiceError>();
        ASSERT_TRUE(superseded.has_value());
        EXPECT_EQ(superseded->kind(), ModelServiceError::Kind::superseded);
        EXPECT_TRUE(logged("Model load superseded: ggml-base.bin"));
        // No "Model loaded" line appears, even in the round where the core load had already
        // finished before the switch.
        EXPECT_FALSE(logged("Model loaded: "));
        EXPECT_FALSE(processor->is_model_loaded());
        EXPECT_FALSE(models->isModelLoaded());
        EXPECT_FALSE(models->isLoadingModel());
        EXPECT_EQ(models->loadedModelName(), std::nullopt);
        EXPECT_EQ(manager->activeEngine(), K::parakeet);
        EXPECT_TRUE(manager->parakeetModelLoaded());
        EXPECT_EQ(manager->activeFilename(), std::nullopt);
        EXPECT_EQ(defaults->stringForKey(ActiveModelManager::activeEngineKey), "parakeet");
    }
}

}  // namespace
}  // namespace parlowen
