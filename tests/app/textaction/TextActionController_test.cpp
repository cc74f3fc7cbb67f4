/*
 * Drives TextActionController through a real GlobalHotkeyManager over a fake key tap; emitting
 * hotkeyEvent and then processing events stands in for a key press. The doubles script each
 * capture, hold each transform request until the test answers it, and record presenter calls, so a
 * test can check what happens between capture, transform, write-back and hide. The fixture's
 * recording flag is read through a lambda, so a test can switch dictation on. Log lines are
 * compared verbatim through LogRecorder.
 */
#include "textaction/TextActionController.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <deque>

#include "LogRecorder.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "input/FakeKeyEventTap.hpp"
#include "textaction/TranslateTransform.hpp"
#include "translation/SystemTranslationService.hpp"

namespace parlowen {
namespace {

using testing::LogRecorder;

// Gives the scripted captures in turn and records the write-backs.
class ScriptedAccessor final : public FocusedTextAccessing {
  public:
    // When next is unset, capture returns nothing; captures counts every call, so tests can tell a
    // dropped trigger from a capture.
    std::function<std::optional<CapturedText>()> next;
    // Write-back succeeds by default; tests swap in false or a throwing lambda.
    std::function<bool()> writeResult = [] { return true; };
    int captures = 0;
    std::vector<std::string> written;

    std::optional<CapturedText> capture() override {
        ++captures;
        return next ? next() : std::nullopt;
    }
    bool writeBack(const CapturedText&, const std::string& text) override {
        written.push_back(text);
        return writeResult();
    }
};

// Keeps each request until the test answers it.
class HeldTransform final : public TextTransform {
  public:
    std::vector<std::string> received;
    // Completions wait in arrival order; answer resolves the oldest one and must only be called
    // while one is pending.
    std::deque<std::function<void(Outcome<std::string>)>> pending;

    std::string id() const override { return "held"; }
    void apply(const std::string& text, std::function<void(Outcome<std::string>)> done) override {
        received.push_back(text);
        pending.push_back(std::move(done));
    }
    void answer(Outcome<std::string> outcome) {
        auto done = std::move(pending.front());
        pending.pop_front();
        // The completion is moved out and popped before it runs, so a completion that triggers a
        // new request does not disturb the queue.
        done(std::move(outcome));
    }
};

class RecordingPresenter final : public ActivityPresenting {
  public:
    std::vector<std::string> calls;
    // Records "show x,y" with the coordinates truncated to int, or plain "show" when the capture
    // had no frame.
    void show(const std::optional<FieldFrame>& frame) override {
        calls.push_back(frame ? "show " + std::to_string(int(frame->x)) + "," +
                                    std::to_string(int(frame->y))
                              : "show");
    }
    void hide() override { calls.push_back("hide"); }
};

// Builds a capture with only its text and optional frame set; every other field keeps its default.
CapturedText captured(std::string text, std::optional<FieldFrame> frame = std::nullopt) {
    CapturedText c;
    c.text = std::move(text);
    c.fieldFrame = frame;
    return c;
}

struct Fixture {
    std::shared_ptr<platform::input::FakeKeyEventTap> tap =
        std::make_shared<platform::input::FakeKeyEventTap>();
    GlobalHotkeyManager hotkeys{GlobalHotkeyManager::Dependencies{tap, {}, {}}};
    std::shared_ptr<ScriptedAccessor> accessor = std::make_shared<ScriptedAccessor>();
    std::shared_ptr<HeldTransform> transform = std::make_shared<HeldTransform>();
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    bool recording = false;
    LogRecorder logs;
    // Declared last, so the accessor, transform, presenter, hotkeys and log sink it is given
    // already exist; the recording lambda reads the fixture's current flag on each call.
    TextActionController controller{
        accessor, transform, presenter, &hotkeys, [this] { return recording; }, logs.sink()};

    // processEvents lets any work the controller queued in response to the signal run before the
    // caller checks results.
    void trigger(HotkeyEvent event = HotkeyEvent::runTextAction) {
        emit hotkeys.hotkeyEvent(event);
        QCoreApplication::processEvents();
    }
};

// Other hotkey events must not capture; runTextAction passes the text on untrimmed, shows at the
// field's corner, drops a second trigger while running, and after the answer writes back, hides,
// and accepts the next trigger.
TEST(TextActionController, TranslatesTheFocusedTextWhileShowingTheActivityAndDropsExtraTriggers) {
    Fixture f;
    f.accessor->next = [] { return captured("Guten Morgen\n", FieldFrame{100, 200, 300, 24}); };
    f.trigger(HotkeyEvent::startRecording);
    f.trigger(HotkeyEvent::toggleMenu);
    EXPECT_EQ(f.accessor->captures, 0);

    f.trigger();
    ASSERT_EQ(f.transform->received, std::vector<std::string>{"Guten Morgen\n"});  // untrimmed
    EXPECT_TRUE(f.controller.isRunning());
    EXPECT_EQ(f.presenter->calls, std::vector<std::string>{"show 100,200"});

    f.trigger();  // while the transform runs
    EXPECT_EQ(f.accessor->captures, 1);
    EXPECT_TRUE(f.logs.has(LogSinkLevel::debug, "TextAction: ignoring trigger — already running"));

    f.transform->answer(Outcome<std::string>::success("Good morning\n"));
    EXPECT_EQ(f.accessor->written, std::vector<std::string>{"Good morning\n"});
    EXPECT_EQ(f.presenter->calls, (std::vector<std::string>{"show 100,200", "hide"}));
    EXPECT_FALSE(f.controller.isRunning());

    // Ready for the next trigger.
    f.trigger();
    EXPECT_EQ(f.accessor->captures, 2);
}

TEST(TextActionController, IgnoresTriggersWhileDictating) {
    Fixture f;
    f.recording = true;
    f.trigger();
    EXPECT_EQ(f.accessor->captures, 0);
    EXPECT_TRUE(
        f.logs.has(LogSinkLevel::debug, "TextAction: ignoring trigger — recording in progress"));
    EXPECT_TRUE(f.presenter->calls.empty());
}

// Text made only of Unicode white space or line breaks is treated like no text: nothing reaches
// the transform, a warning is logged and nothing is shown. U+200B and a word between spaces are
// not blank.
TEST(TextActionController, FieldsOfUnicodeWhiteSpaceAndLineBreaksOnlyAreBlank) {
    struct Case {
        std::string name, text;
        bool blank;
    };
    const std::vector<Case> cases = {
        {"no-break space", "\u00A0", true},
        {"ideographic space", "\u3000", true},
        {"em space and line feed", "\u2003\n", true},
        {"next line", "\u0085", true},
        {"line and paragraph separators", "\u2028\u2029", true},
        {"narrow no-break and ogham spaces", "\u202F\u1680\u205F", true},
        {"ASCII mix", "\t\u00A0\r\n\v\f ", true},
        // Not white space: format characters and a letter between spaces.
        {"zero-width space", "\u200B", false},
        {"word between no-break spaces", "\u00A0Hallo\u3000", false},
    };
    for (const Case& c : cases) {
        Fixture f;
        const std::string text = c.text;
        // The text is captured by value so the lambda owns its copy.
        f.accessor->next = [text] { return captured(text); };
        f.trigger();
        if (c.blank) {
            EXPECT_TRUE(f.transform->received.empty()) << c.name;
            EXPECT_TRUE(
                f.logs.has(LogSinkLevel::warning, "TextAction: no focused text to transform"))
                << c.name;
            EXPECT_TRUE(f.presenter->calls.empty()) << c.name;
            EXPECT_FALSE(f.controller.isRunning()) << c.name;
        } else {
            // Handed over as captured, untrimmed.
            EXPECT_EQ(f.transform->received, std::vector<std::string>{text}) << c.name;
        }
    }
}

// Each case gives a capture, an optional transform answer, the write-back result, and the expected
// log level and line, presenter calls and writes. For example, in "write refused" the transform
// answers "Hello", writeBack records it and returns false, an error is logged, and show is still
// followed by hide.
TEST(TextActionController, EveryWayAnActionEndsIsLoggedAndLeavesItReady) {
    struct Case {
        std::string name;
        std::function<std::optional<CapturedText>()> capture;
        std::optional<Outcome<std::string>> answer;  // none: never reaches the transform
        bool writeSucceeds;
        LogSinkLevel level;
        std::string line;
        std::vector<std::string> presenter;
        std::vector<std::string> written;
    };
    const std::string linuxError =
        "No on-device translator from German (de) to English (en) is installed on this system";
    const std::vector<Case> cases = {
        {"nothing captured",
         [] { return std::nullopt; },
         std::nullopt,
         true,
         LogSinkLevel::warning,
         "TextAction: no focused text to transform",
         {},
         {}},
        {"blank",
         [] { return captured("  \n\t "); },
         std::nullopt,
         true,
         LogSinkLevel::warning,
         "TextAction: no focused text to transform",
         {},
         {}},
        {"terminal",
         []() -> std::optional<CapturedText> {
             // The controller must log this error's text after "capture refused: ".
             throw FocusedTextError(FocusedTextError::Kind::terminalRefused);
         },
         std::nullopt,
         true,
         LogSinkLevel::error,
         "TextAction: capture refused: The focused window is a terminal: its text is not "
         "copied, since Control+C would interrupt the program running in it",
         {},
         {}},
        {"no session",
         [] { return captured("Hallo"); },
         Outcome<std::string>::failure(std::make_exception_ptr(
             TranslationHostError(TranslationHostError::Kind::sessionNeverStarted))),
         true,
         LogSinkLevel::error,
         "TextAction: transform failed: sessionNeverStarted",
         {"show", "hide"},
         {}},
        {"empty output",
         [] { return captured("Hallo"); },
         Outcome<std::string>::success(""),
         true,
         LogSinkLevel::warning,
         "TextAction: transform produced empty output",
         {"show", "hide"},
         {}},
        {"write refused",
         [] { return captured("Hallo"); },
         Outcome<std::string>::success("Hello"),
         false,
         LogSinkLevel::error,
         "TextAction: write-back failed",
         {"show", "hide"},
         {"Hello"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.accessor->next = c.capture;
        const bool writes = c.writeSucceeds;
        f.accessor->writeResult = [writes] { return writes; };
        f.trigger();
        if (c.answer) {
            // Exactly one request must be waiting before it is answered.
            ASSERT_EQ(f.transform->pending.size(), 1u) << c.name;
            f.transform->answer(*c.answer);
        } else {
            EXPECT_TRUE(f.transform->received.empty()) << c.name;
        }
        EXPECT_TRUE(f.logs.has(c.level, c.line)) << c.name;
        EXPECT_EQ(f.presenter->calls, c.presenter) << c.name;
        EXPECT_EQ(f.accessor->written, c.written) << c.name;
        EXPECT_FALSE(f.controller.isRunning()) << c.name;
    }

    // The focus moved before the write: the refusal is logged with its reason.
    Fixture moved;
    moved.accessor->next = [] { return captured("Hallo"); };
    moved.accessor->writeResult = []() -> bool {
        throw FocusedTextError(FocusedTextError::Kind::focusMoved);
    };
    moved.trigger();
    moved.transform->answer(Outcome<std::string>::success("Hello"));
    EXPECT_TRUE(moved.logs.has(LogSinkLevel::error,
                               "TextAction: write-back failed: The focus moved away from the "
                               "field that was read; nothing was typed"));
    EXPECT_FALSE(moved.controller.isRunning());

    // Without an installed translator the system's own error is logged as it stands.
    Fixture system;
    system.accessor->next = [] {
        return captured("Ich habe heute Morgen den Zug verpasst und musste lange warten.");
    };
    auto translate = std::make_shared<TranslateTransform>(
        std::make_shared<platform::translation::SystemTranslationService>());
    TextActionController controller(
        system.accessor, translate, system.presenter, nullptr, [] { return false; },
        system.logs.sink());
    controller.runAction();
    // The system translation completes asynchronously; the test polls for up to 20 seconds until
    // the action ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.isRunning(); }, 20000));
    // The expected text is the system's error for a machine without a German-to-English
    // translator, logged unchanged after the prefix.
    EXPECT_TRUE(
        system.logs.has(LogSinkLevel::error, "TextAction: transform failed: " + linuxError));
    EXPECT_EQ(system.presenter->calls, (std::vector<std::string>{"show", "hide"}));
}

}  // namespace
}  // namespace parlowen
