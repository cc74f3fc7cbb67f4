// The quit tests run themselves again as the application: started with "--app", this
// executable is Parlowen over the user's folders (XDG_*), wired as main() wires it (the launch
// socket, the tray, the quit), with a recorder that hands over a second of tone and a typist
// that prints what it would type. It prints each log line as "Category: message", and where its
// controls are on the screen ("record at X Y", "tray at X Y", "quit item at X Y") for the test's
// pointer. With "--hold-load" or "--hold-transcription", the Whisper model load or the
// transcription waits until the test writes a line to the file named by "--release=PATH" (a
// FIFO); a held transcription then gives "hello". "--quit-wait-ms=N" sets how long a quit waits
// for a transcription.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "ServiceTestSupport.hpp"
#include "dictation/AudioRecording.hpp"
#include "dictation/TextInserting.hpp"
#include "input/FakeKeyEventTap.hpp"
#include "instance/SingleInstance.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "settings/UserDefaults.hpp"
#include "shell/BackgroundWorkEnd.hpp"
#include "shell/QuorvaleApp.hpp"
#include "shell/ServiceContainer.hpp"
#include "ui/MainWindow.hpp"
#include "ui/MenuBarView.hpp"
#include "ui/TrayItem.hpp"
#include "update/Updater.hpp"

namespace {

using namespace parlowen;

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Says when the process destroys its statics, which it must not do under a load still running.
struct StaticsWatch {
    ~StaticsWatch() { print("statics destroyed"); }
} staticsWatch;

void printAt(const char* what, QPoint at) {
    print(std::string(what) + " at " + std::to_string(at.x()) + " " + std::to_string(at.y()));
}

// Blocks until the test writes a line to the FIFO.
void waitForRelease(const std::string& path, const char* what) {
    print(std::string(what) + " held");
    std::ifstream fifo(path);
    std::string line;
    std::getline(fifo, line);
}

// Records a second of tone, and says when it starts and stops as the microphone's recorder does.
class ToneRecorder final : public AudioRecording {
  public:
    bool isRecording() const override { return recording_; }
    float audioLevel() const override { return 0.0f; }
    bool hasPermission() const override { return true; }
    MicrophonePermissionStatus permissionStatus() const override {
        return MicrophonePermissionStatus::authorized;
    }
    std::optional<std::string> error() const override { return std::nullopt; }
    void setError(std::optional<std::string>) override {}
    void startRecording() override {
        recording_ = true;
        emit isRecordingChanged(true);
    }
    std::vector<float> stopRecording() override {
        if (!recording_) return {};
        recording_ = false;
        emit isRecordingChanged(false);
        return parlowen::testing::toneSamples();
    }
    void checkPermission() override {}
    void requestPermission() override {}

  private:
    bool recording_ = false;
};

class PrintingInserter final : public TextInserting {
  public:
    void insert(const std::string& text) override { print("typed: " + text); }
};

int runApp(int argc, char** argv) {
    QApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName("Parlowen");
    QApplication::setOrganizationName("quorvale");
    QApplication::setDesktopFileName("parlowen");
    bool holdLoad = false, holdTranscription = false;
    std::string release;
    std::chrono::milliseconds quitWait = AppDelegateOptions{}.quitWaitLimit;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--hold-load") holdLoad = true;
        if (arg == "--hold-transcription") holdTranscription = true;
        if (arg.starts_with("--release=")) release = arg.substr(10);
        if (arg.starts_with("--quit-wait-ms="))
            quitWait = std::chrono::milliseconds(std::stoi(std::string(arg.substr(15))));
    }

    using platform::instance::SingleInstance;
    SingleInstance instance("parlowen");
    if (instance.claim() != SingleInstance::Role::primary) {
        print("not the first copy");
        return 2;
    }

    const LogSink log = [](LogSinkLevel, const std::string& category, const std::string& message) {
        print(category + ": " + message);
    };
    auto defaults = std::make_shared<platform::settings::QSettingsDefaults>();
    platform::settings::UserDefaults::setStandard(defaults);
    ServiceContainer::Options options;
    options.dictation.defaults = defaults;
    options.dictation.log = log;
    options.dictation.makeAudioRecorder = [] { return std::make_shared<ToneRecorder>(); };
    options.dictation.makeTextInserter = [] { return std::make_shared<PrintingInserter>(); };
    if (holdLoad) {
        options.dictation.loadWhisperModel = [release](quorvale::core::AudioProcessor& processor,
                                                       const std::string& path) {
            waitForRelease(release, "load");
            processor.load_whisper_model(path);
        };
    }
    if (holdTranscription) {
        options.dictation.transcribeWhisper = [release](quorvale::core::AudioProcessor&,
                                                        const std::vector<float>&) {
            waitForRelease(release, "transcription");
            return std::string("hello");
        };
    }
    options.keyEventTap = std::make_shared<platform::input::FakeKeyEventTap>();
    // Never destroyed, as the application's own: a held load may outlive main().
    auto* container = new ServiceContainer(std::move(options));

    AppDelegateOptions delegate;
    delegate.container = container;
    delegate.updaterController = std::make_shared<platform::update::UpdaterController>(
        true, defaults, [](const std::string&, const std::string&) {});
    delegate.log = log;
    delegate.initCoreLogging = [] {};
    delegate.quitWaitLimit = quitWait;
    QuorvaleApp app(std::move(delegate), defaults);
    QObject::connect(&instance, &SingleInstance::showRequested, &app,
                     &QuorvaleApp::showMainWindowForAnotherLaunch);
    QObject::connect(&app, &QuorvaleApp::endingStarted, &instance, &SingleInstance::setEnding);
    app.start();

    // Where the pointer goes, once each control is on the screen.
    bool recordSaid = false, traySaid = false, menuSaid = false, activeSaid = false;
    QTimer where;
    QObject::connect(&where, &QTimer::timeout, [&] {
        if (MainWindow* window = app.mainWindow(); window && !recordSaid) {
            for (auto* button : window->findChildren<QPushButton*>()) {
                if (button->text() == "Start Recording" && button->isVisible() &&
                    button->isEnabled()) {
                    printAt("record", button->mapToGlobal(button->rect().center()));
                    recordSaid = true;
                }
            }
        }
        if (!activeSaid && QApplication::activeWindow() != nullptr) {
            print("window active");
            activeSaid = true;
        }
        auto* tray = app.trayItem();
        // Until the tray host has embedded it, the icon stands at the screen's corner; the
        // test's host sits at the top right.
        if (!traySaid && tray && tray->isShown() && !tray->geometry().isEmpty() &&
            tray->geometry().topLeft() != QPoint(0, 0)) {
            printAt("tray", tray->geometry().center());
            traySaid = true;
        }
        QMenu* menu = app.menuBarView().menu();
        if (!menuSaid && menu->isVisible()) {
            const QRect row = menu->actionGeometry(app.menuBarView().quitAction());
            printAt("quit item", menu->mapToGlobal(row.center()));
            menuSaid = true;
        }
    });
    where.start(50);

    const int status = QApplication::exec();
    waitForBackgroundWork(status, std::chrono::seconds(10));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--app") return runApp(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
