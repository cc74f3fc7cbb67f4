// The service container's wiring and the application delegate's launch and shutdown, over a
// temporary support folder, in-memory defaults and a fake key listener.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <regex>

#include "LogRecorder.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "ViewModelTestSupport.hpp"
#include "dictation/HistoryService.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "input/FakeKeyEventTap.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelServiceProtocol.hpp"
#include "prompts/NamedPromptStore.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/ServiceContainer.hpp"
#include "textaction/TranslateTransform.hpp"
#include "ui/TranscriptionViewModel.hpp"
#include "ui/overlays/MenuOverlayManager.hpp"
#include "update/Updater.hpp"

namespace parlowen {
namespace {

// Each test gets a fresh container over a temporary support folder, in-memory defaults and a fake
// key tap; members are destroyed in reverse order, so the container goes first while the folder,
// defaults, sink and GUI application still exist.
class AppDelegateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The in-memory store becomes the standard defaults before the container is built, so the
        // code under test and the assertions see the same store.
        platform::settings::UserDefaults::setStandard(defaults);
        ServiceContainer::Options options;
        options.dictation.supportDirectory = temp.path();
        options.dictation.defaults = defaults;
        options.dictation.log = sink;
        // The container is given factories rather than instances, so every recorder or inserter it
        // asks for is a fake and no audio device or key injection is touched.
        options.dictation.makeAudioRecorder = [] {
            return std::make_shared<testing::FakeRecorder>();
        };
        options.dictation.makeTextInserter = [] {
            return std::make_shared<testing::FakeInserter>();
        };
        options.keyEventTap = tap;
        // The options are moved into the container and are not read again by the fixture.
        container = std::make_unique<ServiceContainer>(std::move(options));
    }

    // Options are built per call, so a test can replace a field before handing them to the
    // delegate, as the logging-failure test does with initCoreLogging.
    AppDelegateOptions delegateOptions() {
        AppDelegateOptions options;
        options.container = container.get();
        options.updaterController = std::make_shared<platform::update::UpdaterController>(
            true, defaults, [](const std::string&, const std::string&) {});
        options.log = sink;
        // Core logging setup does nothing here, yet the launch test still expects "Core logging
        // initialized" in the log, so that line is written by the delegate after the call returns.
        options.initCoreLogging = [] {};
        return options;
    }

    // The messages of the log, in order, that are among `wanted`.
    std::vector<std::string> linesAmong(const std::vector<std::string>& wanted) const {
        std::vector<std::string> out;
        for (const auto& line : log.lines)
            for (const auto& w : wanted)
                if (line.message.rfind(w, 0) == 0) out.push_back(w);
        return out;
    }

    testing::GuiApplication app;
    ::testsupport::TempDir temp;
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults =
        std::make_shared<platform::settings::InMemoryDefaults>();
    std::shared_ptr<platform::input::FakeKeyEventTap> tap =
        std::make_shared<platform::input::FakeKeyEventTap>();
    std::shared_ptr<testing::LogRecorder> recorder = std::make_shared<testing::LogRecorder>();
    testing::LogRecorder& log = *recorder;
    // The sink captures its own shared_ptr to the recorder, so the recorder stays alive for as
    // long as any copy of the sink does.
    LogSink sink = [r = recorder](LogSinkLevel level, const std::string& category,
                                  const std::string& message) {
        r->lines.push_back({level, category, message});
    };
    std::unique_ptr<ServiceContainer> container;
};

TEST_F(AppDelegateTest, ContainerBuildsEachServiceOnceAndWiresTheViewModel) {
    // Two calls returning the same pointer show that each accessor hands out one shared instance
    // instead of building a new one per call.
    EXPECT_EQ(container->hotkeyManager(), container->hotkeyManager());
    EXPECT_EQ(container->notchOverlayManager(), container->notchOverlayManager());
    EXPECT_EQ(container->menuOverlayManager(), container->menuOverlayManager());
    EXPECT_EQ(container->namedPromptStore(), container->namedPromptStore());
    EXPECT_EQ(container->textActionController(), container->textActionController());
    EXPECT_EQ(container->fieldIndicatorOverlay(), container->fieldIndicatorOverlay());
    EXPECT_EQ(container->translateTransform()->id(), "translate.de-en");
    EXPECT_EQ(container->focusedTextAccessor(), container->focusedTextAccessor());
    EXPECT_EQ(container->activityPresenter(), container->activityPresenter());

    // The language is written before the view model exists, so it reaches the processor at
    // construction and not through a later change.
    defaults->setString(TranscriptionViewModel::whisperLanguageKey, "de");
    auto store = container->namedPromptStore();
    store->addPrompt("Names", "Parlowen, Quorvale");
    auto vm = container->makeTranscriptionViewModel();
    const auto& processor = container->dictation().audioProcessor();
    EXPECT_EQ(processor->get_language(), "de");
    // Adding a prompt does not make it active, so no initial prompt is set yet; index 1 is the
    // added prompt and index 0 the one the store already had.
    EXPECT_EQ(processor->get_initial_prompt(), std::nullopt);

    // The store's change reaches the processor through the view model.
    store->setActivePrompt(store->prompts()[1].id);
    EXPECT_EQ(processor->get_initial_prompt(), "Parlowen, Quorvale");

    EXPECT_NE(container->dictation().transcriptionService(), nullptr);
    // The first history page has been read before the container goes.
    auto history = container->dictation().historyService();
    // Waits up to a minute so the container is not torn down while the first history page is still
    // being read.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !history->isLoading(); }, 60000));
}

TEST_F(AppDelegateTest, TheSharedModelManagerNeverCallsIntoAContainerThatHasEnded) {
    std::shared_ptr<ModelServiceProtocol> fromContainer = container->dictation().modelService();
    EXPECT_EQ(ActiveModelManager::shared().modelService(), fromContainer);
    // The test's own reference is dropped first; once the container also ends, the manager
    // reporting null shows it does not keep the service alive by itself.
    fromContainer.reset();
    container.reset();
    // A download that finishes after its page's container has gone asks the manager again.
    EXPECT_EQ(ActiveModelManager::shared().modelService(), nullptr);
}

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrderAndShutdownStopsThem) {
    AppDelegate delegate(delegateOptions());
    bool loaded = false;
    // Connected before launch, so a model load that finishes quickly cannot emit the signal before
    // anyone listens.
    QObject::connect(&delegate, &AppDelegate::modelLoadingFinished, [&] { loaded = true; });
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(delegate.isMonitoring());
    EXPECT_TRUE(tap->isInstalled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 10000));

    const std::vector<std::string> order{
        "App launch started",      "Core logging initialized (minLevel: info)",
        "QuorvaleCore version: ",  "Accessibility status: authorized",
        "Hotkey listener started", "Text-action pipeline ready",
        "CPU monitoring started",  "Setting up VAD model...",
        "Model loading complete"};
    // Only the listed prefixes are compared, so other log lines may fall between them without
    // failing the order check.
    EXPECT_EQ(linesAmong(order), order);
    // Closing the last window must leave the application running.
    EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());

    delegate.applicationWillTerminate();
    EXPECT_FALSE(delegate.isMonitoring());
    EXPECT_FALSE(tap->isInstalled());
    EXPECT_TRUE(log.has(LogSinkLevel::info, "App terminating"));
}

TEST_F(AppDelegateTest, LaunchGoesOnWithoutCoreLoggingOrKeyboardAccess) {
    // An untrusted tap stands for missing keyboard access: the delegate logs "denied" and never
    // installs the listener.
    tap->trusted = false;
    auto options = delegateOptions();
    // The throwing logger setup shows that a failed core logging start is logged as an error and
    // launch continues.
    options.initCoreLogging = [] { throw std::runtime_error("Logging already initialized"); };
    AppDelegate delegate(std::move(options));
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(log.has(LogSinkLevel::error,
                        "Failed to initialize Core logging: Logging already initialized"));
    EXPECT_TRUE(log.has(LogSinkLevel::info, "Accessibility status: denied"));
    EXPECT_FALSE(log.has(LogSinkLevel::info, "Hotkey listener started"));
    EXPECT_FALSE(tap->isInstalled());
    // CPU monitoring still starts even though both earlier steps failed.
    EXPECT_TRUE(log.has(LogSinkLevel::info, "CPU monitoring started"));
}

TEST_F(AppDelegateTest, ResourceSampleHasOneDecimalForCpuAndNoneForMemory) {
    AppDelegate delegate(delegateOptions());
    delegate.startCPUMonitoring();
    delegate.logResourceUsage();
    ASSERT_FALSE(log.lines.empty());
    // The sample must be the last line and in the Performance category; e.g. "CPU: 3.5%, Memory:
    // 120 MB, Threads: 14" matches, while "CPU: 3%" or "Memory: 120.0 MB" does not.
    EXPECT_EQ(log.lines.back().category, "Performance");
    EXPECT_TRUE(std::regex_match(log.lines.back().message,
                                 std::regex(R"(CPU: \d+\.\d%, Memory: \d+ MB, Threads: \d+)")))
        << log.lines.back().message;
}

}  // namespace
}  // namespace parlowen
