// The launch's Whisper model over real services and files. A launch whose model load ends the
// process, and the launches after it, each a real process over the same user folders: the
// model was noted on disk before it loaded, so the next launch leaves it unloaded and says why,
// in the log and on the Models page, until the user activates it by hand. And a saved model
// whose file was damaged since: neither loaded nor offered, with the core's reason.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "LogRecorder.hpp"
#include "ModelLaunch.hpp"
#include "ReadyProcess.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "models/UnfinishedModelLoads.hpp"
#include "ui/pages/ManagedModelRow.hpp"
#include "ui/pages/ModelsViewModel.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using testing::EventLoop;

struct LaunchRun {
    bool ended = false;   // on its own, or by a signal
    bool killed = false;  // by a signal
    std::vector<std::string> lines;

    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string output() const {
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    }
};

class LaunchModelRestoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        parlowen::testsupport::silenceWhisperLogs();
        testing::addTinyCatalogueModel(models, "ggml-base.bin");
        platform::settings::QSettingsDefaults defaults(settingsFile);
        defaults.setString(ActiveModelManager::activeEngineKey, "whisper");
        defaults.setString(ActiveModelManager::selectedModelKey, "ggml-base.bin");
        defaults.sync();
    }

    // Runs this executable as a launch over the test's folders until it ends: a fresh program,
    // started without QProcess (see ReadyProcess.hpp), as this process already runs threads.
    LaunchRun launch(bool endWhileLoading) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / "config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
        env.insert("XDG_CACHE_HOME", QString::fromStdString((home.path() / "cache").string()));
        std::vector<std::string> environment;
        for (const QString& entry : env.toStringList()) environment.push_back(entry.toStdString());
        std::vector<std::string> args{QCoreApplication::applicationFilePath().toStdString(),
                                      "--launch"};
        if (endWhileLoading) args.push_back("--end-while-loading");
        const testing::FinishedProcess child = testing::runToEnd(
            args, environment, std::chrono::milliseconds(60000) * EventLoop::timeoutScale());
        LaunchRun run;
        run.ended = child.ended;
        run.killed = child.killed;
        for (const QByteArray& line : QByteArray::fromStdString(child.output).split('\n')) {
            if (!line.isEmpty()) run.lines.push_back(line.toStdString());
        }
        return run;
    }

    // The Models page's rows over the launch's downloader and model service.
    static ModelsViewModelDependencies pageOf(testing::ModelLaunch& launch) {
        ModelsViewModelDependencies deps;
        deps.makeDownloader = [&launch] { return coreModelFiles(launch.downloader); };
        deps.crashedModels = [&launch] { return launch.service->crashedModels(); };
        return deps;
    }
    static ManagedModel rowOf(const ModelsViewModel& page, const std::string& file) {
        for (const auto& row : page.managedModels())
            if (row.identifier == file) return row;
        return {};
    }
    // Runs the launch's model step in this process, until it is done.
    static void restore(testing::ModelLaunch& here) {
        bool restored = false;
        here.restore([&] { restored = true; });
        ASSERT_TRUE(EventLoop::waitFor([&] { return restored; }));
    }
    // Activates the saved model by hand, until the activation has ended.
    static void activateByHand(testing::ModelLaunch& here) {
        bool activated = false;
        here.manager->activate(TranscriptionEngineKind::whisper, "ggml-base.bin",
                               [&] { activated = true; });
        ASSERT_TRUE(EventLoop::waitFor([&] { return activated; }));
    }

    EventLoop loop;
    ::testsupport::TempDir home;
    fs::path models = home.path() / "data" / "quorvale" / "models";
    fs::path settingsFile = home.path() / "config" / "quorvale" / "Parlowen.conf";
};

TEST_F(LaunchModelRestoreTest, TheModelStaysUnloadedUntilActivatedByHand) {
    const LaunchRun crashed = launch(true);
    ASSERT_TRUE(crashed.ended && crashed.killed) << crashed.output();
    EXPECT_TRUE(crashed.has("Model: Loading model: ggml-base.bin")) << crashed.output();

    // Each launch after it: not loaded, and the log says why.
    for (int i = 0; i < 2; ++i) {
        const LaunchRun next = launch(false);
        ASSERT_TRUE(next.ended && !next.killed) << next.output();
        EXPECT_TRUE(
            next.has("Model: Not loading ggml-base.bin: loading it ended Parlowen at the last "
                     "launch"))
            << next.output();
        EXPECT_FALSE(next.has("Model: Loading model: ggml-base.bin")) << next.output();
        EXPECT_TRUE(next.has("Lifecycle: Model loading complete")) << next.output();
        EXPECT_TRUE(next.has("launch ended: nothing loaded")) << next.output();
    }

    {
        // The same launch in this process: the Models page says why on the model's card, which
        // still offers to activate it; activating it by hand loads it.
        testing::LogRecorder log;
        testing::ModelLaunch here(
            std::make_shared<platform::settings::QSettingsDefaults>(settingsFile), models,
            log.sink());
        ASSERT_NO_FATAL_FAILURE(restore(here));
        EXPECT_FALSE(here.service->isModelLoaded());
        EXPECT_EQ(here.service->crashedModels(), std::vector<std::string>{"ggml-base.bin"});
        // Nothing else was picked in its place.
        EXPECT_EQ(here.processor->get_loaded_model_name(), std::nullopt);

        ModelsViewModel page(pageOf(here));
        EXPECT_TRUE(rowOf(page, "ggml-base.bin").isDownloaded);
        EXPECT_EQ(rowOf(page, "ggml-base.bin").problem,
                  "Loading this model ended Parlowen at the last launch, so Parlowen does not "
                  "load it on its own. Activate it to try again.");

        ASSERT_NO_FATAL_FAILURE(activateByHand(here));
        EXPECT_TRUE(here.service->isModelLoaded());
        EXPECT_TRUE(here.service->crashedModels().empty());
        EXPECT_EQ(rowOf(page, "ggml-base.bin").problem, "");
    }

    // Loaded by hand once, it is loaded at launch again.
    const LaunchRun after = launch(false);
    ASSERT_TRUE(after.ended && !after.killed) << after.output();
    EXPECT_TRUE(after.has("launch ended: loaded ggml-base.bin")) << after.output();
}

// Cut short, as an interrupted copy leaves it.
TEST_F(LaunchModelRestoreTest, ADamagedSavedModelIsNeitherLoadedNorOfferedAndSaysWhy) {
    const fs::path file = models / "ggml-base.bin";
    fs::resize_file(file, fs::file_size(file) - 100);
    testing::LogRecorder log;
    testing::ModelLaunch here(std::make_shared<platform::settings::QSettingsDefaults>(settingsFile),
                              models, log.sink());
    ASSERT_NO_FATAL_FAILURE(restore(here));
    EXPECT_FALSE(here.processor->is_model_loaded());

    // The core's reason, in the log and on the card, which offers a new download instead.
    const std::string prefix = "Saved model 'ggml-base.bin' is damaged: ";
    std::string reason;
    for (const auto& line : log.lines) {
        if (line.category == "Model" && line.message.rfind(prefix, 0) == 0)
            reason = line.message.substr(prefix.size());
    }
    EXPECT_EQ(reason.rfind("the file ends inside tensor ", 0), 0u) << reason;
    EXPECT_TRUE(log.has(LogSinkLevel::warning,
                        "Saved model 'ggml-base.bin' not found in available models"));
    ModelsViewModel page(pageOf(here));
    const ManagedModel row = rowOf(page, "ggml-base.bin");
    EXPECT_FALSE(row.isDownloaded);
    EXPECT_EQ(row.problem, "Damaged file: " + reason);
    EXPECT_EQ(ManagedModelRow::displayFor(row, false, false, false),
              ManagedModelRow::Display::damaged);

    // Activated by hand all the same: refused with the same reason, and nothing is noted as
    // having ended Parlowen.
    ASSERT_NO_FATAL_FAILURE(activateByHand(here));
    EXPECT_FALSE(here.processor->is_model_loaded());
    const auto failure = here.manager->lastActivationFailure().value_or("");
    EXPECT_NE(failure.find(reason), std::string::npos) << failure;
    EXPECT_TRUE(UnfinishedModelLoads(here.defaults).models().empty());
}

}  // namespace
}  // namespace parlowen
