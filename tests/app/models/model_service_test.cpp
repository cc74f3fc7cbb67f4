/*
 * Tests ModelService, which loads Whisper models into a shared AudioProcessor. It also tests
 * VadService, which hands the voice-activity model path over once, and UnfinishedModelLoads, a
 * list kept in the settings of loads that began but did not end. The tests show that loads accept
 * only downloaded catalogue file names and run one at a time. Each load reports through a
 * completion, publishes its state through Qt signals and logs to a recording sink, and the chosen
 * file is saved in the defaults after a load succeeds. A replaceable loadWhisperModel hook lets a
 * test block, fail or observe a load. restoreSavedModel follows the same path at launch but skips
 * a model whose load ended an earlier launch.
 */
#include <gtest/gtest.h>

#include <future>

#include <QSignalSpy>

#include <fstream>

#include "LogRecorder.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "models/ModelService.hpp"
#include "models/ModelServiceError.hpp"
#include "models/UnfinishedModelLoads.hpp"
#include "models/VadService.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using quorvale::core::CoreError;
using testing::Awaited;
using testing::EventLoop;
using testing::LogRecorder;

class ModelServiceTest : public ::testing::Test {
  protected:
    ModelServiceTest() {
        parlowen::testsupport::silenceWhisperLogs();
        testing::addTinyCatalogueModel(modelsDir, "ggml-base.bin");
        testing::addTinyCatalogueModel(modelsDir, "ggml-small.bin", " world");
        // The VAD file starts out present. A test can point vadFile somewhere else, because the
        // VadService reads the path through a lambda each time it is set up.
        std::ofstream(vadFile) << "voice activity weights";
    }

    // Passing withDownloader as false gives the service no downloader. load replaces the step that
    // puts a model into the processor; when it is left empty, models still reach the processor, as
    // the later checks show.
    std::unique_ptr<ModelService> makeService(
        bool withDownloader = true, decltype(ModelServiceOptions::loadWhisperModel) load = {}) {
        ModelService::Options options;
        options.modelsDirectory = modelsDir;
        options.defaults = defaults;
        options.loadWhisperModel = std::move(load);
        options.log = log.sink();
        return std::make_unique<ModelService>(
            processor,
            withDownloader ? quorvale::core::ModelDownloader::create(modelsDir.string()) : nullptr,
            vad, options);
    }

    // Blocks until the completion fires, then returns the outcome that the completion carried.
    Outcome<void> load(ModelService& service, const std::string& name) {
        Awaited<void> done;
        service.loadModel(name, done.completion());
        EXPECT_TRUE(done.wait());
        return *done.outcome;
    }

    // Level, category and the whole message must all match exactly, unlike a prefix test.
    bool logged(LogSinkLevel level, const std::string& category, const std::string& message) {
        for (const auto& line : log.lines) {
            if (line.level == level && line.category == category && line.message == message)
                return true;
        }
        return false;
    }

    EventLoop loop;
    ::testsupport::TempDir dir;
    fs::path modelsDir = dir.path() / "models";
    fs::path vadFile = dir.path() / "ggml-silero-v5.1.2.bin";
    LogRecorder log;
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults =
        std::make_shared<platform::settings::InMemoryDefaults>();
    std::shared_ptr<quorvale::core::AudioProcessor> processor =
        quorvale::core::AudioProcessor::create();
    std::shared_ptr<VadService> vad = std::make_shared<VadService>(
        processor, [this] { return vadFile.string(); }, log.sink());
};

TEST_F(ModelServiceTest, VadSetupHandsTheModelOverOnce) {
    const fs::path kept = vadFile;
    // Pointing at a file that does not exist makes setup log one error and leaves the service not
    // ready.
    vadFile = dir.path() / "missing.bin";
    vad->setup();
    EXPECT_TRUE(logged(LogSinkLevel::error, "VAD", "VAD model not found in bundle or downloads"));
    EXPECT_FALSE(vad->isReady());

    vadFile = kept;
    EXPECT_EQ(vad->vadModelPath(), std::nullopt);  // the file exists, but is not handed over
    // The spy counts readiness changes. Two setups emit only one change, so a second setup after
    // success changes nothing visible.
    QSignalSpy ready(vad.get(), &VadService::isReadyChanged);
    vad->setup();
    vad->setup();
    EXPECT_TRUE(vad->isReady());
    EXPECT_EQ(ready.count(), 1);
    EXPECT_EQ(vad->vadModelPath(), vadFile.string());
    EXPECT_TRUE(logged(LogSinkLevel::info, "VAD", "VAD model configured: " + vadFile.string()));
    // Exactly two lines are logged in total: the earlier error and one configuration line. The
    // repeated setup logged nothing.
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_FALSE(vad->isDownloading());
}

TEST_F(ModelServiceTest, LoadPublishesTheModelAndRemembersIt) {
    // The same load is checked first with the VAD not set up and then with it set up. The VAD
    // service belongs to the fixture, so the second round sees it ready.
    for (const bool vadReady : {false, true}) {
        SCOPED_TRACE(vadReady);
        if (vadReady) vad->setup();
        log.lines.clear();
        auto service = makeService();
        EXPECT_EQ(service->availableModels(),
                  (std::vector<std::string>{"ggml-base.bin", "ggml-small.bin"}));
        // Two changes are expected: loading turns on, then turns off when the load ends.
        QSignalSpy loading(service.get(), &ModelService::isLoadingModelChanged);
        ASSERT_TRUE(load(*service, "ggml-base.bin").ok());
        EXPECT_EQ(loading.count(), 2);
        EXPECT_FALSE(service->isLoadingModel());
        EXPECT_TRUE(service->isModelLoaded());
        EXPECT_EQ(service->loadedModelName(), "ggml-base.bin");
        EXPECT_EQ(defaults->stringForKey(ModelService::selectedModelKey), "ggml-base.bin");
        EXPECT_TRUE(logged(LogSinkLevel::info, "Model", "Loading model: ggml-base.bin"));
        if (vadReady) {
            EXPECT_TRUE(logged(LogSinkLevel::info, "Model", "VAD path set: " + vadFile.string()));
            EXPECT_TRUE(
                logged(LogSinkLevel::info, "Model", "Model loaded: ggml-base.bin, VAD: enabled"));
        } else {
            EXPECT_TRUE(
                logged(LogSinkLevel::warning, "Model",
                       "VAD model not available \u2014 transcription will include silence"));
            EXPECT_TRUE(
                logged(LogSinkLevel::info, "Model", "Model loaded: ggml-base.bin, VAD: disabled"));
        }
    }
}

TEST_F(ModelServiceTest, ASecondLoadWhileOneRunsIsRefusedNotReportedAsDone) {
    auto service = makeService();
    Awaited<void> first, second;
    service->loadModel("ggml-base.bin", first.completion());
    // The second call arrives before the first load has ended. It is refused with loadInProgress
    // and its completion fires with that error, while the first load still ends normally and its
    // file is the one saved.
    service->loadModel("ggml-small.bin", second.completion());
    ASSERT_TRUE(second.wait());
    const auto refused = second.errorAs<ModelServiceError>();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), ModelServiceError::Kind::loadInProgress);
    EXPECT_TRUE(logged(LogSinkLevel::debug, "Model", "Model load already in progress"));

    ASSERT_TRUE(first.wait());
    EXPECT_TRUE(first.outcome->ok());
    EXPECT_EQ(service->loadedModelName(), "ggml-base.bin");
    EXPECT_EQ(defaults->stringForKey(ModelService::selectedModelKey), "ggml-base.bin");
}

TEST_F(ModelServiceTest, OnlyDownloadedCatalogueFilesReachTheProcessor) {
    // custom.bin is on disk but is not in the catalogue, and a real catalogue file is copied
    // outside the models directory. Neither being on disk nor having a catalogue name is enough to
    // load.
    std::ofstream(modelsDir / "custom.bin") << "not in the catalogue";
    auto outside = dir.path() / "ggml-base.bin";
    fs::copy_file(modelsDir / "ggml-base.bin", outside);
    auto service = makeService();
    // The names cover relative escapes, an absolute path outside the directory, a file not in the
    // catalogue, a catalogue name that is not downloaded, an empty name and a dot. canLoadModel
    // and loadModel both refuse each one.
    for (const std::string& name :
         std::vector<std::string>{"../ggml-base.bin", outside.string(), "models/../ggml-base.bin",
                                  "custom.bin", "ggml-large-v3-turbo.bin", "", "."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(service->canLoadModel(name));
        const auto outcome = load(*service, name);
        ASSERT_FALSE(outcome.ok());
        try {
            std::rethrow_exception(outcome.error());
        } catch (const ModelServiceError& e) {
            EXPECT_EQ(e.kind(), ModelServiceError::Kind::notADownloadedModel);
        }
        EXPECT_FALSE(processor->is_model_loaded());
        EXPECT_FALSE(service->isLoadingModel());
    }
    // None of the refused names was saved as the selection.
    EXPECT_FALSE(defaults->exists(ModelService::selectedModelKey));

    // Without a downloader the list stays empty, but a catalogue file on disk still loads.
    auto bare = makeService(false);
    EXPECT_TRUE(bare->availableModels().empty());
    EXPECT_TRUE(load(*bare, "ggml-small.bin").ok());
    EXPECT_EQ(bare->loadedModelName(), "ggml-small.bin");
}

TEST_F(ModelServiceTest, AnUnreadableModelLeavesNothingReportedAsLoaded) {
    auto service = makeService();
    ASSERT_TRUE(load(*service, "ggml-base.bin").ok());
    std::ofstream(modelsDir / "ggml-small.bin", std::ios::trunc) << "lmgg not a model";
    // The spy is attached after the first load has succeeded, so the single change it counts is
    // "loaded" turning off when the unreadable file fails.
    QSignalSpy loaded(service.get(), &ModelService::isModelLoadedChanged);
    const auto outcome = load(*service, "ggml-small.bin");
    ASSERT_FALSE(outcome.ok());
    // The error is the processor's CoreError, not a ModelServiceError, because the name passed the
    // catalogue check.
    EXPECT_THROW(std::rethrow_exception(outcome.error()), CoreError);
    EXPECT_FALSE(service->isModelLoaded());
    EXPECT_EQ(service->loadedModelName(), std::nullopt);
    EXPECT_FALSE(service->isLoadingModel());
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(defaults->stringForKey(ModelService::selectedModelKey), "ggml-base.bin");
}

// A load is listed as unfinished while it runs, however it then ends; a model whose load
// ended an earlier launch stays listed meanwhile, until a load of it ends or its file is
// deleted or downloaded anew.
TEST_F(ModelServiceTest, ALoadIsListedAsUnfinishedOnlyWhileItRuns) {
    // This list is built on the same defaults as the services, so it sees their entries. The entry
    // for ggml-small.bin stands for a load that ended an earlier launch.
    UnfinishedModelLoads unfinished(defaults);
    unfinished.begin("ggml-small.bin");
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        std::vector<std::string> whileLoading;
        // The hook copies the list from inside the load, which shows the running model added after
        // the earlier entry. It then either throws or loads.
        auto service =
            makeService(true, [&](quorvale::core::AudioProcessor& p, const std::string& path) {
                whileLoading = unfinished.models();
                if (fails) throw CoreError::modelLoadFailed("Failed to create Whisper context");
                p.load_whisper_model(path);
            });
        // The earlier entry is reported before and after the load. The running load leaves the
        // list whether it succeeds or throws.
        EXPECT_EQ(service->crashedModels(), std::vector<std::string>{"ggml-small.bin"});
        EXPECT_EQ(load(*service, "ggml-base.bin").ok(), !fails);
        EXPECT_EQ(whileLoading, (std::vector<std::string>{"ggml-small.bin", "ggml-base.bin"}));
        EXPECT_EQ(unfinished.models(), std::vector<std::string>{"ggml-small.bin"});
        EXPECT_EQ(service->crashedModels(), std::vector<std::string>{"ggml-small.bin"});
    }
    // An earlier entry is cleared either by a successful load of that model or by
    // forgetCrashedModel.
    for (const bool byLoad : {true, false}) {
        SCOPED_TRACE(byLoad ? "loaded" : "file replaced");
        unfinished.begin("ggml-small.bin");
        auto service = makeService();
        ASSERT_EQ(service->crashedModels(), std::vector<std::string>{"ggml-small.bin"});
        if (byLoad) {
            ASSERT_TRUE(load(*service, "ggml-small.bin").ok());
        } else {
            service->forgetCrashedModel("ggml-small.bin");
        }
        EXPECT_TRUE(service->crashedModels().empty());
        // waitFor polls, so the settings list need not already be empty at the moment
        // crashedModels is.
        EXPECT_TRUE(EventLoop::waitFor([&] { return unfinished.models().empty(); }));
    }
}

TEST_F(ModelServiceTest, AQuitUnlistsALoadUnderWayAndKeepsOneNotBegunFromStarting) {
    UnfinishedModelLoads unfinished(defaults);
    unfinished.begin("ggml-small.bin");  // ended an earlier launch: stays listed
    const std::vector<std::string> earlier{"ggml-small.bin"};
    {
        SCOPED_TRACE("under way");
        // began tells the test that the hook is running. released keeps the hook blocked until go
        // is set, so abandonLoads is called in the middle of a load.
        std::promise<void> began, go;
        std::shared_future<void> released = go.get_future().share();
        auto service = makeService(true, [&](quorvale::core::AudioProcessor&, const std::string&) {
            began.set_value();
            released.wait();
        });
        service->loadModel("ggml-base.bin", {});
        began.get_future().wait();
        ASSERT_EQ(unfinished.models(),
                  (std::vector<std::string>{"ggml-small.bin", "ggml-base.bin"}));
        // Abandoning removes the running load from the list but keeps the earlier entry, and it
        // logs the quit.
        service->abandonLoads();
        EXPECT_EQ(unfinished.models(), earlier);
        EXPECT_TRUE(logged(LogSinkLevel::info, "Model",
                           "Quit while loading ggml-base.bin: the load is left unfinished"));
        // Releasing the hook lets the blocked load return before the service is destroyed at the
        // end of this scope.
        go.set_value();
    }
    {
        SCOPED_TRACE("not begun");
        // Work is collected here instead of being run, so the load has not begun when abandonLoads
        // is called.
        std::vector<std::function<void()>> queued;
        bool loaded = false;
        ModelService::Options options;
        options.modelsDirectory = modelsDir;
        options.defaults = defaults;
        options.executor = [&](std::function<void()> work) { queued.push_back(std::move(work)); };
        options.loadWhisperModel = [&](quorvale::core::AudioProcessor&, const std::string&) {
            loaded = true;
        };
        ModelService service(processor, quorvale::core::ModelDownloader::create(modelsDir.string()),
                             vad, options);
        service.loadModel("ggml-base.bin", {});
        service.abandonLoads();
        // Running the collected work after the quit never calls the hook and adds nothing to the
        // list.
        for (auto& work : queued) work();
        EXPECT_FALSE(loaded);
        EXPECT_EQ(unfinished.models(), earlier);
    }
}

TEST_F(ModelServiceTest, RestoreLoadsTheSavedModelOnlyWhenItIsDownloaded) {
    struct Case {
        std::optional<std::string> saved;
        std::vector<std::string> unfinished;  // loads that ended an earlier launch
        bool loadFails;
        bool deleteIt;
        std::string line;
        std::optional<std::string> loaded;
    };
    // From top to bottom the cases are: no saved model; a saved model that loads; a model skipped
    // because its own earlier load ended a launch; a model that loads despite another model's
    // ended load; a hook that throws; and a saved file deleted from disk.
    const Case cases[] = {
        {std::nullopt, {}, false, false, "Saved model preference: none", std::nullopt},
        {"ggml-small.bin",
         {},
         false,
         false,
         "Saved model preference: ggml-small.bin",
         "ggml-small.bin"},
        {"ggml-small.bin",
         {"ggml-small.bin"},
         false,
         false,
         "Not loading ggml-small.bin: loading it ended Parlowen at the last launch",
         std::nullopt},
        // Another model's ended load does not keep the saved one from loading.
        {"ggml-small.bin",
         {"ggml-base.bin"},
         false,
         false,
         "Model loaded: ggml-small.bin, VAD: "
         "disabled",
         "ggml-small.bin"},
        {"ggml-small.bin",
         {},
         true,
         false,
         "Saved model 'ggml-small.bin' could not be loaded: ModelLoadFailed(message: \"Failed "
         "to create Whisper context\")",
         std::nullopt},
        {"ggml-small.bin",
         {},
         false,
         true,
         "Saved model 'ggml-small.bin' not found in available models",
         std::nullopt},
    };
    // The first case runs before any selection has been saved; later cases overwrite the key. The
    // processor and the unfinished list are reset for every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log.lines.clear();
        processor->unload_model();
        if (c.saved) defaults->setString(ModelService::selectedModelKey, *c.saved);
        // The deleted file is the saved one. This is the last case, so no later case needs that
        // file.
        if (c.deleteIt) fs::remove(modelsDir / *c.saved);
        defaults->remove(UnfinishedModelLoads::key);
        // Each name is added as a load that began on an earlier launch.
        for (const auto& name : c.unfinished) UnfinishedModelLoads(defaults).begin(name);
        auto service = makeService(true, [fails = c.loadFails](quorvale::core::AudioProcessor& p,
                                                               const std::string& path) {
            if (fails) throw CoreError::modelLoadFailed("Failed to create Whisper context");
            p.load_whisper_model(path);
        });
        Awaited<void> done;
        service->restoreSavedModel(done.completion());
        ASSERT_TRUE(done.wait());
        // The outcome fails only when the hook throws. A missing selection, a skipped model and a
        // deleted file all still complete successfully.
        EXPECT_EQ(done.outcome->ok(), !c.loadFails);
        EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                                [&](const auto& l) { return l.message == c.line; }));
        EXPECT_EQ(service->loadedModelName(), c.loaded);
        // The service and the processor must agree on which model is loaded, or on none.
        EXPECT_EQ(processor->get_loaded_model_name(), c.loaded);
        // A skipped model's note stays for the next launch.
        EXPECT_EQ(UnfinishedModelLoads(defaults).models(), c.unfinished);
    }
}

}  // namespace
}  // namespace parlowen
