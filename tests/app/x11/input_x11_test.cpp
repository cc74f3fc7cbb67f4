// The keyboard layer on a real X server: keys injected through XTest reach the hotkey
// manager through XInput2, the menu keys are held back only while the menu is open, and
// text typed by the inserter arrives intact in a Qt text field.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

#include "HotkeyEventPrinting.hpp"
#include "LogRecorder.hpp"
#include "TestPaths.hpp"
#include "TextFieldProcess.hpp"
#include "X11TestSupport.hpp"
#include "XvfbServer.hpp"
#include "dictation/TextInserter.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "input/KeyShortcut.hpp"

#include <X11/Xlib.h>

namespace parlowen {
namespace {

using E = HotkeyEvent;
using testing::FocusedWindow;
using testing::Keyboard;
using testing::LogRecorder;
using testing::TextFieldProcess;
using testing::XvfbServer;

bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Every key code's symbols, as the server has them now.
std::vector<unsigned long> keyboardMap() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return {};
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode),
                                       maxCode - minCode + 1, &perCode);
    std::vector<unsigned long> map;
    if (syms != nullptr) {
        map.assign(syms, syms + (maxCode - minCode + 1) * perCode);
        XFree(syms);
    }
    XCloseDisplay(display);
    return map;
}

// Fills the keyboard map's empty key codes with private characters but the last `leave` of
// them, for as long as it lives.
class FilledKeyCodes {
  public:
    explicit FilledKeyCodes(int leave) : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display_, &minCode, &maxCode);
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode),
                                           maxCode - minCode + 1, &perCode);
        std::vector<int> empty;
        for (int code = minCode; syms != nullptr && code <= maxCode; ++code) {
            const KeySym* row = syms + (code - minCode) * perCode;
            if (std::all_of(row, row + perCode, [](KeySym s) { return s == NoSymbol; }))
                empty.push_back(code);
        }
        if (syms != nullptr) XFree(syms);
        for (std::size_t i = 0; i + leave < empty.size(); ++i) {
            KeySym own[2] = {0x0100E000 + i, 0x0100E000 + i};
            XChangeKeyboardMapping(display_, empty[i], 2, own, 1);
            codes_.push_back(empty[i]);
        }
        XSync(display_, False);
        left_ = static_cast<int>(empty.size() - codes_.size());
    }
    ~FilledKeyCodes() {
        if (display_ == nullptr) return;
        for (int code : codes_) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display_, code, 2, none, 1);
        }
        XCloseDisplay(display_);
    }
    FilledKeyCodes(const FilledKeyCodes&) = delete;
    FilledKeyCodes& operator=(const FilledKeyCodes&) = delete;
    int left() const { return left_; }

  private:
    Display* display_;
    std::vector<int> codes_;
    int left_ = 0;
};

bool mapHolds(unsigned long keysym) {
    const auto map = keyboardMap();
    return std::find(map.begin(), map.end(), keysym) != map.end();
}

void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

class X11InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!server_.use()) GTEST_SKIP() << "Xvfb could not be started";
        app_ = std::make_unique<QCoreApplication>(argc_, argv_);
        keyboard_ = std::make_unique<Keyboard>();
        ASSERT_TRUE(keyboard_->ok());
    }
    void TearDown() override {
        manager_.reset();
        keyboard_.reset();
        app_.reset();
    }

    void startManager() {
        manager_ = std::make_unique<GlobalHotkeyManager>(
            GlobalHotkeyManager::Dependencies{nullptr, logs_.sink(), {}});
        QObject::connect(manager_.get(), &GlobalHotkeyManager::hotkeyEvent,
                         [this](HotkeyEvent e) { events_.push_back(e); });
        ASSERT_EQ(manager_->accessibilityStatus(), AccessibilityPermissionStatus::authorized);
        manager_->startListening();
        ASSERT_TRUE(pumpUntil([this] { return manager_->isListening(); }));
    }
    // Starts the test text field and waits until it has the keyboard focus.
    static void startTextField(TextFieldProcess& field) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        ASSERT_TRUE(field.start(env)) << field.error();
    }
    bool waitForEvents(std::size_t count) {
        return pumpUntil([&] { return events_.size() >= count; });
    }

    XvfbServer server_;
    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
    std::unique_ptr<Keyboard> keyboard_;
    LogRecorder logs_;
    std::vector<HotkeyEvent> events_;
    std::unique_ptr<GlobalHotkeyManager> manager_;
};

TEST_F(X11InputTest, InjectedKeysReachTheHotkeyManager) {
    startManager();
    auto& kb = *keyboard_;

    kb.down("Super_L");
    kb.down("Alt_L");
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_TRUE(manager_->isHotkeyActive());
    kb.up("Alt_L");
    kb.up("Super_L");
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events_, (std::vector{E::startRecording, E::stopRecording}));

    // Both Command keys held: releasing the left one ends the recording, and afterwards the
    // left key is not thought to be down any more.
    kb.down("Super_R");
    kb.down("Super_L");
    kb.down("Alt_L");
    ASSERT_TRUE(waitForEvents(3));
    kb.up("Super_L");
    ASSERT_TRUE(waitForEvents(4));
    kb.up("Super_R");
    kb.up("Alt_L");
    kb.tap("Alt_L");

    // Right Command + Right Option toggles the menu.
    kb.down("Super_R");
    kb.down("Alt_R");
    kb.up("Alt_R");
    kb.up("Super_R");
    ASSERT_TRUE(waitForEvents(5));
    pumpFor(200);
    EXPECT_EQ(events_, (std::vector{E::startRecording, E::stopRecording, E::startRecording,
                                    E::stopRecording, E::toggleMenu}));

    manager_->stopListening();
    EXPECT_TRUE(logs_.has(LogSinkLevel::info, "Stopped listening"));
}

TEST_F(X11InputTest, MenuKeysAreHeldBackOnlyWhileTheMenuIsOpen) {
    startManager();
    FocusedWindow window;
    auto& kb = *keyboard_;

    manager_->setMenuOpen(true);
    kb.tap("Down");
    kb.tap("Escape");
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events_, (std::vector{E::menuNavigateDown, E::menuSelect}));
    EXPECT_TRUE(window.takeKeyPresses().empty());

    manager_->setMenuOpen(false);
    kb.tap("Return");
    kb.tap("Up");
    std::vector<std::string> presses;
    EXPECT_TRUE(pumpUntil([&] {
        for (auto& key : window.takeKeyPresses()) presses.push_back(std::move(key));
        return presses.size() >= 2;
    }));
    EXPECT_EQ(presses, (std::vector<std::string>{"Return", "Up"}));
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(X11InputTest, TypedTextArrivesIntactWhileHotkeysAreHeld) {
    startManager();
    TextFieldProcess field;
    ASSERT_NO_FATAL_FAILURE(startTextField(field));

    // The user still holds the push-to-talk keys (and a Shift) while the text is typed.
    auto& kb = *keyboard_;
    kb.down("Super_L");
    kb.down("Alt_L");
    kb.down("Shift_R");
    ASSERT_TRUE(waitForEvents(1));

    // 19 letters then an emoji across the first chunk boundary, then text off the keyboard.
    const std::string text =
        "Lorem ipsum dolor s\xF0\x9F\x98\x80 Grüße aus Köln — 10 € für Ærø, Привет! ok";
    LogRecorder typingLogs;
    TextInserter inserter(nullptr, typingLogs.sink());
    inserter.insert(text);
    EXPECT_TRUE(typingLogs.has(LogSinkLevel::info, "Text insertion complete"));
    const std::string started = "target pid " + std::to_string(field.processId());
    EXPECT_TRUE(std::any_of(typingLogs.lines.begin(), typingLogs.lines.end(), [&](auto& line) {
        return line.message.find(started) != std::string::npos;
    })) << typingLogs.lines.front().message;

    // Our own typing lifted and restored the held keys; the manager saw none of it.
    pumpFor(300);
    EXPECT_EQ(events_, std::vector{E::startRecording});
    kb.up("Alt_L");
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events_.back(), E::stopRecording);
    kb.up("Super_L");
    kb.up("Shift_R");

    EXPECT_EQ(field.waitForText(text), text);
}

TEST_F(X11InputTest, AFieldThatReadsItsKeysLateStillGetsEveryCharacter) {
    TextFieldProcess field;
    ASSERT_NO_FATAL_FAILURE(startTextField(field));

    // The field is busy for the whole typing run and handles the keys and the keyboard map
    // changes only afterwards, as a field on a loaded machine may.
    ASSERT_EQ(::kill(static_cast<pid_t>(field.processId()), SIGSTOP), 0);
    const auto mapBefore = keyboardMap();
    {
        const std::string text = "10 € für Ærø, Привет! ok";
        LogRecorder typingLogs;
        TextInserter inserter(nullptr, typingLogs.sink());
        inserter.insert(text);
        EXPECT_TRUE(typingLogs.has(LogSinkLevel::info, "Text insertion complete"));
        ASSERT_EQ(::kill(static_cast<pid_t>(field.processId()), SIGCONT), 0);
        EXPECT_EQ(field.waitForText(text), text);
        EXPECT_NE(keyboardMap(), mapBefore);
    }
    // The characters' key codes are empty again once the typer goes.
    EXPECT_EQ(keyboardMap(), mapBefore);
}

TEST_F(X11InputTest, WithoutSpareKeyCodesTheOneUsedLongestAgoChangesHands) {
    TextFieldProcess field;
    ASSERT_NO_FATAL_FAILURE(startTextField(field));
    // Two codes to lend; the last empty one stays libxdo's own.
    const FilledKeyCodes filled(3);
    ASSERT_EQ(filled.left(), 3);
    const auto mapBefore = keyboardMap();
    constexpr unsigned long euro = 0x010020AC, uUmlaut = 0xFC, ae = 0xC6;
    {
        TextInserter inserter(nullptr, {});
        inserter.insert("€ü");
        ASSERT_EQ(field.waitForText("€ü"), "€ü");
        const auto lent = keyboardMap();
        inserter.insert("€");  // still has its code
        ASSERT_EQ(field.waitForText("€ü€"), "€ü€");
        EXPECT_EQ(keyboardMap(), lent);

        // ü was used longest ago when Æ needs a code.
        inserter.insert("Æ");
        ASSERT_EQ(field.waitForText("€ü€Æ"), "€ü€Æ");
        EXPECT_TRUE(mapHolds(euro));
        EXPECT_TRUE(mapHolds(ae));
        EXPECT_FALSE(mapHolds(uUmlaut));
        // Now €, as Æ is needed alongside ü.
        inserter.insert("üÆ");
        EXPECT_EQ(field.waitForText("€ü€ÆüÆ"), "€ü€ÆüÆ");
        EXPECT_FALSE(mapHolds(euro));
        EXPECT_TRUE(mapHolds(ae));
    }
    // Only the lent codes are emptied; the others keep what they held.
    EXPECT_EQ(keyboardMap(), mapBefore);
}

TEST_F(X11InputTest, ControlShortcutSelectsAllEvenWithTheActionKeysHeld) {
    TextFieldProcess field;
    ASSERT_NO_FATAL_FAILURE(startTextField(field));
    LogRecorder typingLogs;
    TextInserter inserter(nullptr, typingLogs.sink());
    inserter.insert("Guten Morgen");

    keyboard_->down("Super_L");
    keyboard_->down("Shift_L");
    EXPECT_TRUE(platform::input::sendControlShortcut('a'));
    keyboard_->up("Shift_L");
    keyboard_->up("Super_L");
    inserter.insert("Good morning");
    EXPECT_EQ(field.waitForText("Good morning"), "Good morning");

    EXPECT_FALSE(platform::input::sendControlShortcut('+'));
}

TEST(NoX11SessionTest, PermissionIsDeniedAndNothingIsTyped) {
    // A Wayland session without X: no display to reach.
    const char* saved = std::getenv("DISPLAY");
    const std::string savedDisplay = saved != nullptr ? saved : "";
    unsetenv("DISPLAY");

    LogRecorder logs;
    GlobalHotkeyManager manager(GlobalHotkeyManager::Dependencies{nullptr, logs.sink(), {}});
    EXPECT_EQ(manager.accessibilityStatus(), AccessibilityPermissionStatus::denied);
    manager.startListening();
    EXPECT_TRUE(logs.has(LogSinkLevel::warning, "Cannot start — accessibility not authorized"));
    EXPECT_FALSE(manager.isListening());

    TextInserter inserter(nullptr, logs.sink());
    inserter.insert("hello");
    EXPECT_TRUE(logs.has(LogSinkLevel::info, "Inserting text: 1 chunks, 5 chars, target pid none"));
    EXPECT_TRUE(logs.has(LogSinkLevel::warning, "Text insertion completed with 1 failed chunks"));

    if (saved != nullptr) setenv("DISPLAY", savedDisplay.c_str(), 1);
}

}  // namespace
}  // namespace parlowen
