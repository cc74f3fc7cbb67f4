/*
 * Starts a FieldApp helper holding one focused field and works on that field through
 * AtspiAccessibility. It reads and replaces the whole text of a line edit, and reads and replaces
 * only the selected line of a multi-line field. Each check first waits for the field to show up as
 * the focused element. The field's final text comes back from FieldApp::finish and confirms the
 * edit. main runs the tests under runTestsWithPrivateAccessibility, with a QCoreApplication alive
 * during RUN_ALL_TESTS.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AccessibilityTestMain.hpp"
#include "accessibility/AtspiAccessibility.hpp"

namespace {

using namespace platform::accessibility;
using parlowen::testing::FieldApp;

// The application registers with the accessibility registry shortly after it shows.
std::shared_ptr<AccessibleElement> waitForFocusedElement(AtspiAccessibility& accessibility) {
    // Polls every 50 ms for up to 20 s, then returns nullptr so the caller's ASSERT_NE fails
    // instead of hanging.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        if (auto element = accessibility.focusedElement()) return element;
        QThread::msleep(50);
    }
    return nullptr;
}

TEST(AtspiAccessibility, ReadsAndReplacesTheWholeTextOfAFocusedLineEdit) {
    FieldApp app("line", "Ich habe den Zug verpasst.");
    ASSERT_TRUE(app.ready());
    AtspiAccessibility accessibility;
    auto element = waitForFocusedElement(accessibility);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(), std::optional<std::string>("Ich habe den Zug verpasst."));
    // A line edit with nothing selected reports nullopt, not an empty string.
    EXPECT_EQ(element->selectedText(), std::nullopt);
    EXPECT_FALSE(element->isTerminal());
    const auto frame = element->extents();
    ASSERT_TRUE(frame.has_value());
    EXPECT_GE(frame->x, 100);
    EXPECT_GE(frame->y, 120);
    EXPECT_GT(frame->width, 0);
    auto again = accessibility.focusedElement();
    ASSERT_NE(again, nullptr);
    // A second lookup of the focus must describe the same field.
    EXPECT_TRUE(element->isSameElement(*again));

    EXPECT_TRUE(element->setText("I missed the train."));
    // finish hands back the field's text, so this confirms the replacement reached the
    // application.
    EXPECT_EQ(app.finish(), "I missed the train.");
}

TEST(AtspiAccessibility, ReplacesOnlyTheSelectionOfAMultiLineField) {
    FieldApp app("multi", "erste Zeile\nzweite Zeile, grün\ndritte Zeile");
    ASSERT_TRUE(app.ready());
    AtspiAccessibility accessibility;
    auto element = waitForFocusedElement(accessibility);
    ASSERT_NE(element, nullptr);
    // Only the second line is selected, so only it is read and replaced; the first and third lines
    // must come back unchanged.
    EXPECT_EQ(element->selectedText(), std::optional<std::string>("zweite Zeile, grün"));
    EXPECT_TRUE(element->setSelectedText("second line, green ✓"));
    EXPECT_EQ(app.finish(), "erste Zeile\nsecond line, green ✓\ndritte Zeile");
}

}  // namespace

int main(int argc, char** argv) {
    // The QCoreApplication is created inside the callback, so it lives only while the tests run
    // under the runner's setup.
    return parlowen::testing::runTestsWithPrivateAccessibility(argc, argv, [&] {
        QCoreApplication app(argc, argv);
        return RUN_ALL_TESTS();
    });
}
