/*
 * Exercises FocusedTextAccessor against doubles: a fake focused element, a fake desktop that
 * records shortcuts and answers Control+C by setting the clipboard, and an inserter that records
 * typing into the same event list. Each fixture builds the accessor over those doubles. Capture is
 * expected to take the selection first, then the whole accessible text, and otherwise select-all
 * and copy. Write-back is judged by the writes the element records and by the ordered desktop
 * events. Refusals for terminals and for a moved focus are checked by comparing the thrown error's
 * text word for word.
 */
#include "textaction/FocusedTextAccessor.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "TextActionDoubles.hpp"

namespace parlowen {
namespace {

using namespace parlowen::testing;
using Events = std::vector<std::string>;

struct Fixture {
    FakeDesktop desktop;
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
    // The accessor is built by a lambda that runs at once, so its dependencies can point at the
    // fixture's own desktop and accessibility; those members are declared above it and are
    // therefore constructed first.
    FocusedTextAccessor accessor{[this] {
        FocusedTextAccessor::Dependencies d;
        // The inserter appends to desktop.events, so typed text and shortcuts land in one ordered
        // list, for example "ctrl+a" then "type:NEW".
        d.textInserter = std::make_shared<RecordingInserter>(desktop.events);
        d.accessibility = accessibility;
        d.sendControlShortcut = desktop.shortcut();
        d.frontmostWindow = desktop.frontmost();
        d.selectWait = std::chrono::milliseconds(0);
        d.copyWait = std::chrono::milliseconds(2000);
        return d;
    }()};

    // Replaces the focused element with a new one; the identity is what isSameElement compares, so
    // calling this again with another name simulates the focus moving.
    std::shared_ptr<FakeElement> focus(const std::string& identity) {
        auto element = std::make_shared<FakeElement>(identity);
        accessibility->focused = element;
        return element;
    }
};

std::string refusal(const std::function<void()>& work) {
    try {
        work();
    } catch (const FocusedTextError& e) {
        return e.what();
    }
    return "<none>";
}

// Each case gives the element's selection, value and whether it accepts writes, then the expected
// scope, captured text, element writes and keys. For example, an empty selection over "Guten
// Morgen" counts as none: the whole text is taken and written back with setText as "text:NEW".
TEST(FocusedTextAccessor, ReadsTheSelectionElseTheWholeTextAndWritesBackTheSameWay) {
    struct Case {
        std::optional<std::string> selection, value;
        bool acceptsWrites;
        CaptureScope scope;
        std::string captured;
        Events elementWrites, keys;
    };
    const std::vector<Case> cases = {
        {"zweite Zeile",
         "erste\nzweite Zeile",
         true,
         CaptureScope::selection,
         "zweite Zeile",
         {"selection:NEW"},
         {}},
        {std::nullopt,
         "Guten Morgen",
         true,
         CaptureScope::wholeField,
         "Guten Morgen",
         {"text:NEW"},
         {}},
        {"", "Guten Morgen", true, CaptureScope::wholeField, "Guten Morgen", {"text:NEW"}, {}},
        // A blank selection still counts as a selection.
        {" ", "a b", true, CaptureScope::selection, " ", {"selection:NEW"}, {}},
        // A refused write is typed instead: over the selection still in place, or over
        // the whole text after select-all.
        {"zweite", "erste zweite", false, CaptureScope::selection, "zweite", {}, {"type:NEW"}},
        {std::nullopt,
         "Hallo",
         false,
         CaptureScope::wholeField,
         "Hallo",
         {},
         {"ctrl+a", "type:NEW"}},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case, so events and writes from one case never leak into the next.
        Fixture f;
        auto field = f.focus("field");
        field->selection = c.selection;
        field->value = c.value;
        field->acceptsWrites = c.acceptsWrites;
        // The element's frame must come back as the capture's fieldFrame; x 100 and height 24 are
        // the two values spot-checked.
        field->frame = ScreenRect{100, 200, 300, 24};
        const auto captured = f.accessor.capture();
        ASSERT_TRUE(captured.has_value()) << c.captured;
        EXPECT_EQ(captured->text, c.captured);
        EXPECT_EQ(captured->scope, c.scope);
        EXPECT_EQ(captured->strategy.kind, WriteBackStrategy::Kind::ax);
        ASSERT_TRUE(captured->fieldFrame.has_value());
        EXPECT_EQ(captured->fieldFrame->x, 100);
        EXPECT_EQ(captured->fieldFrame->height, 24);
        // writeBack reports success in every case, whether the element took the attribute write or
        // the text was typed instead.
        EXPECT_TRUE(f.accessor.writeBack(*captured, "NEW"));
        EXPECT_EQ(field->writes, c.elementWrites) << c.captured;
        EXPECT_EQ(f.desktop.events, c.keys) << c.captured;
    }
}

// The element has no value and no selection, so capture must select all and copy; afterwards the
// clipboard must again hold both the text and the image it had before, and write-back uses the
// clipboard strategy.
TEST(FocusedTextAccessor, FallsBackToCopyingAndPutsEveryClipboardFormatBack) {
    Fixture f;
    f.focus("field");  // no accessible text
    f.desktop.copies = "Ich habe den Zug verpasst.";
    putTextAndImageOnClipboard();

    const auto captured = f.accessor.capture();
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->text, "Ich habe den Zug verpasst.");
    EXPECT_EQ(captured->scope, CaptureScope::wholeField);
    EXPECT_EQ(captured->strategy.kind, WriteBackStrategy::Kind::clipboard);
    // The element's frame is unset, so no field frame is reported.
    EXPECT_FALSE(captured->fieldFrame.has_value());
    EXPECT_EQ(f.desktop.events, (Events{"ctrl+a", "ctrl+c"}));

    EXPECT_TRUE(clipboardHoldsTextAndImage());

    // Events are cleared so the write-back's keys are checked on their own: select-all, then
    // typing.
    f.desktop.events.clear();
    EXPECT_TRUE(f.accessor.writeBack(*captured, "I missed the train."));
    EXPECT_EQ(f.desktop.events, (Events{"ctrl+a", "type:I missed the train."}));
}

// With no focused element and nothing set to copy, Control+C leaves the clipboard alone; capture
// must return nothing and the clipboard must still read "unchanged".
TEST(FocusedTextAccessor, AnApplicationThatDoesNotCopyGivesNothing) {
    Fixture f;
    f.accessibility->focused = nullptr;
    QGuiApplication::clipboard()->setText("unchanged");
    EXPECT_FALSE(f.accessor.capture().has_value());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "unchanged");
    // A copy of an empty field gives nothing either.
    f.desktop.copies = "";
    // An empty copy also yields nothing rather than an empty capture.
    EXPECT_FALSE(f.accessor.capture().has_value());
}

// Three routes to a terminal: an element reporting itself as a terminal is refused before any key
// is sent; a terminal whose text can be read is captured but refuses the typed fallback; and with
// no accessible element, known terminal window classes are refused with the same message.
TEST(FocusedTextAccessor, RefusesToCopyFromATerminal) {
    const std::string expected =
        "The focused window is a terminal: its text is not copied, since Control+C would "
        "interrupt the program running in it";
    {
        Fixture f;
        f.focus("terminal")->terminal = true;
        f.desktop.copies = "ls -l";
        EXPECT_EQ(refusal([&] { f.accessor.capture(); }), expected);
        EXPECT_TRUE(f.desktop.events.empty());
    }
    {  // a terminal whose text can be read but not set: its program would get the typing
        Fixture f;
        auto terminal = f.focus("terminal");
        terminal->terminal = true;
        terminal->value = "$ ls\nDokumente  Bilder";
        terminal->acceptsWrites = false;
        const auto captured = f.accessor.capture();
        ASSERT_TRUE(captured.has_value());
        EXPECT_EQ(refusal([&] { f.accessor.writeBack(*captured, "$ ls\nDocuments  Pictures"); }),
                  "The focused field is a terminal: the new text is not typed into it, since its "
                  "program would take it as input");
        EXPECT_TRUE(f.desktop.events.empty());
    }
    for (const char* windowClass : {"XTerm", "URxvt", "konsole", "Gnome-terminal", "kitty"}) {
        Fixture f;
        f.accessibility->focused = nullptr;
        // The desktop's default window has id 42 and class "editor"; only the class is swapped
        // here.
        f.desktop.window->className = windowClass;
        f.desktop.copies = "ls -l";
        EXPECT_EQ(refusal([&] { f.accessor.capture(); }), expected) << windowClass;
        EXPECT_TRUE(f.desktop.events.empty()) << windowClass;
    }
    // isTerminalWindowClass is static, so it can be checked without a fixture; these two classes
    // must not be taken for terminals.
    EXPECT_FALSE(FocusedTextAccessor::isTerminalWindowClass("Firefox"));
    EXPECT_FALSE(FocusedTextAccessor::isTerminalWindowClass("Stellarium"));
}

// Write-back must refuse and type nothing once the focus differs from what capture saw: another
// element, another window id, or no element at all.
TEST(FocusedTextAccessor, TypesNothingOnceTheFocusHasLeftTheFieldThatWasRead) {
    const std::string expected =
        "The focus moved away from the field that was read; nothing was typed";
    {  // copied from an element without text, then another element got the focus
        Fixture f;
        f.focus("field");
        f.desktop.copies = "Hallo";
        const auto captured = f.accessor.capture();
        ASSERT_TRUE(captured.has_value());
        f.focus("elsewhere");
        f.desktop.events.clear();
        EXPECT_EQ(refusal([&] { f.accessor.writeBack(*captured, "Hello"); }), expected);
        EXPECT_TRUE(f.desktop.events.empty());
    }
    {  // copied from an application without accessible elements, then another window
        Fixture f;
        f.accessibility->focused = nullptr;
        f.desktop.copies = "Hallo";
        const auto captured = f.accessor.capture();
        ASSERT_TRUE(captured.has_value());
        // The frontmost window's id changes from 42 to 43 after capture, which counts as the focus
        // moving.
        f.desktop.window->window = 43;
        f.desktop.events.clear();
        EXPECT_EQ(refusal([&] { f.accessor.writeBack(*captured, "Hello"); }), expected);
        EXPECT_TRUE(f.desktop.events.empty());
        // Restoring id 42 makes the same capture writable again, so the check compares against the
        // window seen at capture time.
        f.desktop.window->window = 42;  // back to the same window: typed
        EXPECT_TRUE(f.accessor.writeBack(*captured, "Hello"));
        EXPECT_EQ(f.desktop.events, (Events{"ctrl+a", "type:Hello"}));
    }
    {  // a refused attribute write would be typed, but the focus is elsewhere now
        Fixture f;
        auto field = f.focus("field");
        field->value = "Hallo";
        field->acceptsWrites = false;
        const auto captured = f.accessor.capture();
        ASSERT_TRUE(captured.has_value());
        // The attribute write is refused, so typing would follow, but with no focused element the
        // typing is refused too.
        f.accessibility->focused = nullptr;
        EXPECT_EQ(refusal([&] { f.accessor.writeBack(*captured, "Hello"); }), expected);
        EXPECT_TRUE(f.desktop.events.empty());
    }
}

}  // namespace
}  // namespace parlowen
