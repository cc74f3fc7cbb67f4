// A first start of the application in this process, on its own X server: the main window shows
// the onboarding, the user goes through its five steps (the model step downloads a tiny
// "ggml-base.bin" from a loopback stand-in for the model host) and lands on the main window
// with "Transcribe" selected, at its usual size and all on the screen, and the finished
// onboarding is remembered. The last step is left by Return, and the keyboard goes on in the
// sidebar at once.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>

#include "LogRecorder.hpp"
#include "ScreenshotSupport.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "TestModels.hpp"
#include "UserHands.hpp"
#include "WhisperHostSupport.hpp"
#include "input/FakeKeyEventTap.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/QuorvaleApp.hpp"
#include "shell/ServiceContainer.hpp"
#include "ui/ContentView.hpp"
#include "ui/MainWindow.hpp"
#include "ui/onboarding/OnboardingView.hpp"
#include "ui/pages/ModelsViewModel.hpp"
#include "update/Updater.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;

// A microphone the system has not been asked about yet; asking grants it.
class UnaskedRecorder final : public AudioRecording {
  public:
    int requests = 0;
    bool isRecording() const override { return false; }
    float audioLevel() const override { return 0; }
    bool hasPermission() const override { return granted_; }
    MicrophonePermissionStatus permissionStatus() const override {
        return granted_ ? MicrophonePermissionStatus::authorized
                        : MicrophonePermissionStatus::notDetermined;
    }
    std::optional<std::string> error() const override { return std::nullopt; }
    void setError(std::optional<std::string>) override {}
    void startRecording() override {}
    std::vector<float> stopRecording() override { return {}; }
    void checkPermission() override {}
    void requestPermission() override {
        ++requests;
        QMetaObject::invokeMethod(
            this,
            [this] {
                granted_ = true;
                emit hasPermissionChanged(true);
                emit permissionStatusChanged(MicrophonePermissionStatus::authorized);
            },
            Qt::QueuedConnection);
    }

  private:
    bool granted_ = false;
};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FirstStartTest, ThroughTheFiveStepsToTheMainWindow) {
    ::testsupport::TempDir support;
    testing::LoopbackWhisperHost host;
    const fs::path model =
        parlowen::testsupport::makeTinyWhisperModel(support.path() / "served", {}, "tiny.bin");
    host.serveBase(model);
    const fs::path modelsDir = support.path() / "models";
    ModelsViewModelDependencies::setStandardDownloaderForTesting(
        [&] { return coreModelFiles(host.downloader(modelsDir)); });

    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    platform::settings::UserDefaults::setStandard(defaults);
    auto recorder = std::make_shared<UnaskedRecorder>();
    auto tap = std::make_shared<platform::input::FakeKeyEventTap>();
    testing::LogRecorder log;
    ServiceContainer::Options options;
    options.dictation.supportDirectory = support.path();
    options.dictation.defaults = defaults;
    options.dictation.log = log.sink();
    options.dictation.makeAudioRecorder = [recorder] { return recorder; };
    options.dictation.makeTextInserter = [] { return std::make_shared<testing::FakeInserter>(); };
    options.keyEventTap = tap;
    ServiceContainer container(std::move(options));
    AppDelegateOptions delegate;
    delegate.container = &container;
    delegate.updaterController = std::make_shared<platform::update::UpdaterController>(
        true, defaults, [](const std::string&, const std::string&) {});
    delegate.log = log.sink();
    delegate.initCoreLogging = [] {};

    QuorvaleApp app(std::move(delegate), defaults);
    app.start();
    MainWindow* window = app.mainWindow();
    ASSERT_NE(window, nullptr);
    testing::UserHands hands;
    ASSERT_TRUE(hands.ok());
    ASSERT_TRUE(testing::UserHands::bringUp(window));
    OnboardingView* onboarding = window->onboarding();
    ASSERT_NE(onboarding, nullptr);
    EXPECT_EQ(window->contentView(), nullptr);

    const auto wait = [](const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, 20000);
    };
    // Presses the named button of the step shown, once the step offers it.
    const auto press = [&](const char* name) {
        QPushButton* button = nullptr;
        EXPECT_TRUE(wait([&] {
            button = onboarding->stepView()->findChild<QPushButton*>(name);
            return button && button->isVisible();
        })) << name;
        if (button) QTest::mouseClick(button, Qt::LeftButton);
    };
    const auto onStep = [&](int step, const char* view) {
        return wait([&] {
            return onboarding->currentStep() == step &&
                   onboarding->stepView()->objectName() == view;
        });
    };

    ASSERT_TRUE(onStep(0, "welcomeStep"));
    press("getStarted");
    ASSERT_TRUE(onStep(1, "microphoneStep"));
    press("allowMicrophone");
    press("continue");
    EXPECT_EQ(recorder->requests, 1);
    ASSERT_TRUE(onStep(2, "accessibilityStep"));
    press("continue");
    ASSERT_TRUE(onStep(3, "modelDownloadStep"));
    press("downloadButton");
    // Downloaded: the step says so and offers "Continue".
    press("continue");
    EXPECT_EQ(readAll(modelsDir / "ggml-base.bin"), readAll(model));
    ASSERT_TRUE(onStep(4, "completionStep"));
    // Past the step's fade-in, which takes its effect off the step when it ends.
    ASSERT_TRUE(wait([&] {
        const auto* flow = window->onboarding();
        return !flow || !flow->stepView() || !flow->stepView()->graphicsEffect();
    }));
    parlowen::testing::saveShot(window, "first-start-completion");
    ASSERT_TRUE(wait([&] {
        auto* focus = QApplication::focusWidget();
        return focus && focus->objectName() == "startUsing";
    }));
    // The user has put the onboarding's window, smaller than the main window, down at the
    // bottom of the screen.
    const QRect free = window->screen()->availableGeometry();
    window->move(window->x(), free.bottom() + 1 - window->frameGeometry().height());
    ASSERT_TRUE(wait([&] { return window->frameGeometry().bottom() == free.bottom(); }));
    ASSERT_TRUE(hands.key("Return"));

    ASSERT_TRUE(wait([&] { return window->contentView() != nullptr; }));
    EXPECT_EQ(window->onboarding(), nullptr);
    EXPECT_EQ(window->contentView()->selectedItem(), NavigationItem::transcribe);
    // The main window at its usual size, all of it on the screen's free area.
    const auto where = [](const QRect& r) {
        return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " +
               std::to_string(r.x()) + "," + std::to_string(r.y());
    };
    EXPECT_TRUE(window->size() == QSize(800, 600)) << where(window->geometry());
    EXPECT_TRUE(free.contains(window->frameGeometry()))
        << where(window->frameGeometry()) << " on a free area of " << where(free);
    // Down moves to the next page at once, with no Tab first.
    ASSERT_TRUE(hands.key("Down"));
    EXPECT_TRUE(wait([&] {
        return window->contentView()->selectedItem() == NavigationItem::history;
    })) << "focus on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                        : "nothing");
    EXPECT_TRUE(window->contentView()->sidebar()->hasFocus());
    ASSERT_TRUE(hands.key("Up"));
    EXPECT_TRUE(
        wait([&] { return window->contentView()->selectedItem() == NavigationItem::transcribe; }));
    EXPECT_TRUE(defaults->boolForKey(MainWindow::hasCompletedOnboardingKey));
    QTest::qWait(50);
    parlowen::testing::saveShot(window, "first-start-main-window");
    // Each request for the model went to the loopback host.
    const auto requests = host.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(),
                         std::string(testing::LoopbackWhisperHost::repo) + "ggml-base.bin"),
              1);

    // A later start opens the main window as it is now.
    MainWindow* later = app.openMainWindow();
    EXPECT_TRUE(later->size() == QSize(800, 600)) << where(later->geometry());
    EXPECT_TRUE(free.contains(later->frameGeometry())) << where(later->frameGeometry());
    later->close();

    ModelsViewModelDependencies::setStandardDownloaderForTesting({});
    app.delegate().applicationWillTerminate();
    window->close();
}

}  // namespace
}  // namespace parlowen
