// Parlowen as a user meets it: the real binary on a private X server and PulseAudio, a tiny
// Whisper model as the selected "ggml-base.bin", and a text field with the focus. Holding
// Left Super + Left Alt while the microphone plays types the model's word into the field and
// saves it; Right Super + Right Alt, Down, Return switch the active prompt. The terminal gets
// nothing of the audio libraries' device probing nor of whisper.cpp's model loading. It runs
// under a German locale (decimal comma), as on such a desktop: whisper.cpp's own log lines
// still write their numbers with a decimal point.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "DecimalCommaLocale.hpp"
#include "ScopedEnv.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "TextFieldProcess.hpp"
#include "VirtualMicrophone.hpp"
#include "XvfbServer.hpp"
#include "prompts/NamedPromptStore.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "settings/UserDefaults.hpp"

// Xlib's macros (Bool, Status, None ...) clash with Qt's names: after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include "AppProcessSupport.hpp"
#include "TestPaths.hpp"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keycodes of the default Xvfb keymap.
constexpr unsigned kSuperL = 133, kAltL = 64, kSuperR = 134, kAltR = 108, kDown = 116, kReturn = 36;

using testing::readFile;
using testing::waitUntil;

class X11Session {
  public:
    explicit X11Session(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        testing::tolerateVanishedWindows();
    }
    ~X11Session() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    void key(unsigned code, bool down) {
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void tap(unsigned code) {
        key(code, true);
        std::this_thread::sleep_for(30ms);
        key(code, false);
        std::this_thread::sleep_for(60ms);
    }

    // A mapped top-level window centred on the screen's top edge: the recording overlay.
    bool overlayOnScreen() {
        const int screenWidth = DisplayWidth(display_, DefaultScreen(display_));
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return false;
        bool found = false;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(display_, children[i], &a)) continue;
            if (a.map_state != IsViewable || a.width < 20 || a.width > screenWidth / 2) continue;
            found = std::abs(a.x + a.width / 2 - screenWidth / 2) <= 2 && a.y < 60;
        }
        if (children) XFree(children);
        return found;
    }

  private:
    Display* display_;
};

TEST(ParlowenEndToEndTest, PushToTalkTypesAndSavesAndPromptMenuSwitchesPrompt) {
    ::testsupport::VirtualMicrophone microphone;
    if (!microphone.unavailableReason().empty())
        GTEST_SKIP() << "no virtual microphone: " << microphone.unavailableReason();
    testing::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.use()) << "Xvfb could not be started";
    X11Session x(*xvfb.display());
    ASSERT_TRUE(x.ok());

    ::testsupport::DecimalCommaLocale german;
    ASSERT_EQ(german.problem(), "");
    ::testsupport::ScopedEnv locale("LC_ALL", ::testsupport::DecimalCommaLocale::name);

    ::testsupport::TempDir temp;
    const fs::path data = temp.path() / "data", config = temp.path() / "config";
    const fs::path support = data / "quorvale";
    fs::create_directories(config);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CACHE_HOME", (temp.path() / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
    testing::addTinyCatalogueModel(support / "models", "ggml-base.bin", " hello");

    // What a user who finished onboarding, chose the model and keeps two prompts has stored.
    QString secondPromptName = "Meeting notes";
    {
        auto defaults = std::make_shared<platform::settings::QSettingsDefaults>();
        defaults->setBool("hasCompletedOnboarding", true);
        defaults->setBool("com.quorvale.debugLoggingEnabled", true);
        defaults->setString("com.quorvale.activeEngine", "whisper");
        defaults->setString("com.quorvale.selectedModel", "ggml-base.bin");
        NamedPromptStore store(defaults);
        store.addPrompt(secondPromptName.toStdString(), "Agenda, action items");
        ASSERT_EQ(store.prompts().size(), 2u);
        ASSERT_EQ(store.activePromptID(), store.prompts()[0].id);
        defaults->sync();
    }

    QProcess app;
    // Standard error is kept to be read at the end.
    app.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    app.start(::testsupport::parlowenBinary(), {});
    ASSERT_TRUE(app.waitForStarted(60000));
    const fs::path logFile = support / "debug.log";
    auto logText = [&] { return readFile(logFile); };
    // An app that ends before its model is loaded fails the test at once, with what it printed.
    const bool loaded = waitUntil(
        [&] {
            return logText().find("Model loading complete") != std::string::npos ||
                   app.waitForFinished(0);
        },
        60s);
    ASSERT_TRUE(loaded && app.state() == QProcess::Running)
        << logText() << app.readAllStandardError().toStdString();
    ASSERT_NE(logText().find("Hotkey listener started"), std::string::npos) << logText();

    // The launch lines, in the order of the launch.
    {
        const std::string log = logText();
        std::size_t at = 0;
        for (const char* line : {"App launch started", "Core logging initialized (minLevel: info)",
                                 "QuorvaleCore version: ", "Accessibility status: authorized",
                                 "Hotkey listener started", "CPU monitoring started",
                                 "Setting up VAD model...", "Model loading complete"}) {
            const auto found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                                << log;
            at = found;
        }
        // Sizes in whisper.cpp's model loading lines ("CPU total size = 0.01 MB").
        const std::regex size(R"(\d+([.,])\d+ MB)");
        int sizes = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), size);
             it != std::sregex_iterator(); ++it, ++sizes)
            EXPECT_EQ((*it)[1].str(), ".") << it->str();
        EXPECT_GT(sizes, 0) << log;
    }

    // The field takes the focus from the main window.
    testing::TextFieldProcess field;
    ASSERT_TRUE(field.start()) << field.error();

    EXPECT_FALSE(x.overlayOnScreen());
    // JFK's inaugural sample when set-up kept it, else a tone (the model reads its word either
    // way; the speech makes the run what a user does). Held silent until the recording runs,
    // so a slow start misses none of it.
    microphone.hold();
    if (const auto jfk = ::testsupport::speechSample("jfk.mp3"))
        microphone.playSamples(::testsupport::VirtualMicrophone::loadSamples(*jfk), 0.0, 2.0);
    else
        microphone.play(0.0, 220.0, 6.0, 0.4, 2.0);
    x.key(kSuperL, true);
    x.key(kAltL, true);
    EXPECT_TRUE(waitUntil([&] { return x.overlayOnScreen(); }, 60s)) << "overlay never shown";
    ASSERT_TRUE(waitUntil(
        [&] { return logText().find("Recording started (hardware: ") != std::string::npos; }, 60s))
        << logText();
    microphone.release();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(x.overlayOnScreen());
    x.key(kAltL, false);
    x.key(kSuperL, false);
    EXPECT_TRUE(waitUntil([&] { return !x.overlayOnScreen(); }, 60s)) << "overlay stayed";

    // The newest history row holds the word.
    const auto dbPath = (support / "transcripts.db").string();
    std::string saved;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (logText().find("Transcription result: ") == std::string::npos) return false;
            auto store = quorvale::core::TranscriptStore::create(dbPath);
            const auto rows = store->get_history(1, 0);
            if (rows.empty()) return false;
            saved = rows.front().text;
            return true;
        },
        60s))
        << logText();
    EXPECT_EQ(saved, "hello");
    EXPECT_FALSE(x.overlayOnScreen());

    EXPECT_EQ(field.waitForText("hello"), "hello");
    field.quit();

    // The recording started after the overlay was asked for and ended before it went.
    {
        const std::string log = logText();
        const auto started = log.find("Hotkey: Recording started");
        const auto hidden = log.find("Notch hidden");
        const auto released = log.find("stopRecordingFromHotkey() called");
        ASSERT_NE(started, std::string::npos) << log;
        ASSERT_NE(released, std::string::npos) << log;
        EXPECT_LT(started, released);
        if (hidden != std::string::npos) {
            EXPECT_GT(hidden, released);
        }
    }

    // The prompt menu: open, one row down, select.
    x.key(kSuperR, true);
    x.key(kAltR, true);
    x.key(kAltR, false);
    x.key(kSuperR, false);
    ASSERT_TRUE(waitUntil(
        [&] { return logText().find("Menu overlay opened via hotkey") != std::string::npos; }, 60s))
        << logText();
    std::this_thread::sleep_for(300ms);
    x.tap(kDown);
    x.tap(kReturn);
    const std::string switched = "Switched to prompt: " + secondPromptName.toStdString();
    ASSERT_TRUE(waitUntil([&] { return logText().find(switched) != std::string::npos; }, 60s))
        << logText();
    EXPECT_NE(logText().find("Active prompt '" + secondPromptName.toStdString() +
                             "' applied: \"Agenda, action items\""),
              std::string::npos);

    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(5000);
    }
    microphone.stopWriter();
    // A launch, a model load and a recording: none of it reached the terminal.
    const QString errors = QString::fromUtf8(app.readAllStandardError());
    EXPECT_EQ(testing::libraryNoise(errors), "");
}

}  // namespace
}  // namespace parlowen
