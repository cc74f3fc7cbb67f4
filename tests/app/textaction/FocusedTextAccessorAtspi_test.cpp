// The focused-field access against a real accessible application: reading and writing
// through AT-SPI, copying through the real clipboard and typing through XTest.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

#include "AccessibleFieldApp.hpp"
#include "TextActionDoubles.hpp"
#include "accessibility/AtspiAccessibility.hpp"
#include "dictation/TextInserter.hpp"
#include "textaction/FocusedTextAccessor.hpp"

namespace parlowen {
namespace {

using namespace parlowen::testing;

// Polls for up to 20 seconds until accessibility reports a focused element, and returns null on a
// timeout so the callers' assertions fail cleanly.
std::shared_ptr<platform::accessibility::AccessibleElement> waitForFocus(
    platform::accessibility::Accessibility& accessibility) {
    std::shared_ptr<platform::accessibility::AccessibleElement> element;
    (void)QTest::qWaitFor([&] { return (element = accessibility.focusedElement()) != nullptr; },
                          20000);
    return element;
}

struct RealAccessor {
    std::shared_ptr<platform::accessibility::AtspiAccessibility> accessibility =
        std::make_shared<platform::accessibility::AtspiAccessibility>();
    // The dependencies come from a lambda called at once; it reads the accessibility member, which
    // is declared earlier and so is already built.
    FocusedTextAccessor accessor{[this] {
        FocusedTextAccessor::Dependencies d;
        d.textInserter = std::make_shared<TextInserter>();
        d.accessibility = accessibility;
        // The copy usually arrives within milliseconds; a loaded machine may take longer.
        d.copyWait = std::chrono::milliseconds(5000);
        return d;
    }()};
};

TEST(FocusedTextAccessorAtspi, ReadsAndReplacesALineEditThroughAccessibility) {
    // The helper application shows one field of the given kind filled with the text; finish
    // returns the field's final text.
    FieldApp app("line", "Ich habe den Zug verpasst.");
    ASSERT_TRUE(app.ready());
    RealAccessor real;
    ASSERT_NE(waitForFocus(*real.accessibility), nullptr);
    const auto captured = real.accessor.capture();
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->text, "Ich habe den Zug verpasst.");
    // A field with readable text is captured whole and written back through accessibility instead
    // of the clipboard.
    EXPECT_EQ(captured->scope, CaptureScope::wholeField);
    EXPECT_EQ(captured->strategy.kind, WriteBackStrategy::Kind::ax);
    ASSERT_TRUE(captured->fieldFrame.has_value());
    EXPECT_GE(captured->fieldFrame->x, 100);
    EXPECT_TRUE(real.accessor.writeBack(*captured, "I missed the train."));
    EXPECT_EQ(app.finish(), "I missed the train.");
}

TEST(FocusedTextAccessorAtspi, CopiesAFieldWithoutAccessibleTextAndTypesTheNewTextOverIt) {
    FieldApp app("copyonly", "Hallo Welt");
    ASSERT_TRUE(app.ready());
    RealAccessor real;
    ASSERT_NE(waitForFocus(*real.accessibility), nullptr);
    // The clipboard holds text and an image beforehand, so the check after capture shows the copy
    // path puts both back.
    putTextAndImageOnClipboard();

    const auto captured = real.accessor.capture();
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->text, "Hallo Welt");
    EXPECT_EQ(captured->strategy.kind, WriteBackStrategy::Kind::clipboard);
    // The copy path reports no field frame.
    EXPECT_FALSE(captured->fieldFrame.has_value());
    EXPECT_TRUE(clipboardHoldsTextAndImage());

    EXPECT_TRUE(real.accessor.writeBack(*captured, "Hello world"));
    EXPECT_TRUE(app.waitForTyped("Hello world"));
    EXPECT_EQ(app.finish(), "Hello world");
}

TEST(FocusedTextAccessorAtspi, NeverSendsControlCToATerminal) {
    FieldApp app("terminal", "sleep 100");
    ASSERT_TRUE(app.ready());
    RealAccessor real;
    auto element = waitForFocus(*real.accessibility);
    ASSERT_NE(element, nullptr);
    EXPECT_TRUE(element->isTerminal());
    // For a terminal, capture throws instead of copying, so no Control-C reaches the running
    // command and the field keeps "sleep 100".
    EXPECT_THROW(real.accessor.capture(), FocusedTextError);
    EXPECT_EQ(app.finish(), "sleep 100");  // no "^C"
}

}  // namespace
}  // namespace parlowen
