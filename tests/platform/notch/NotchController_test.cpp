/*
 * Tests NotchController, which shows a panel at the top centre of a screen, filled by factories
 * for expanded, leading and trailing content. Expand and hide requests complete later, through
 * callbacks run from the Qt event loop, and settle pumps events until none are pending, so each
 * test calls it before checking results. The cases cover the panel's window flags and position,
 * the order of overlapping requests, a null screen and the placement arithmetic; main forces the
 * offscreen platform so no display is needed.
 */
#include "notch/NotchController.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWindow>

namespace platform::notch {
namespace {

// Each factory returns a new label, whose text tells the three content slots apart.
std::unique_ptr<NotchController> makeController() {
    return std::make_unique<NotchController>(
        HoverBehavior::all, NotchStyle::automatic,
        NotchContents{[] { return std::make_unique<QLabel>("expanded"); },
                      [] { return std::make_unique<QLabel>("leading"); },
                      [] { return std::make_unique<QLabel>("trailing"); }});
}

// No turn limit: it returns only once every pending request has completed.
void settle(const NotchController& controller) {
    while (controller.pendingRequests() > 0) QCoreApplication::processEvents();
}

TEST(NotchControllerTest, ShowsExpandedContentAtTopCentreAsAFramelessClickThroughPanel) {
    auto controller = makeController();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    bool completed = false;
    controller->expand(screen, [&](bool shown) { completed = shown; });
    EXPECT_FALSE(completed);  // completes later, on the event loop
    settle(*controller);
    EXPECT_TRUE(completed);

    QWidget* panel = controller->window();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(controller->expandedContent()->isVisible());
    const QRect screenRect = screen->geometry();
    EXPECT_EQ(panel->geometry().top(), screenRect.top());
    // Within one pixel, since an odd difference between screen and panel width is rounded down, as
    // PlacementIsTopCentre shows.
    EXPECT_NEAR(panel->geometry().center().x(), screenRect.center().x(), 1);
    // Flags are read from the native window: the panel takes no focus, passes clicks to what lies
    // below, stays above other windows and has no frame.
    const Qt::WindowFlags flags = panel->windowHandle()->flags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
}

// All requests are issued before any event is processed, so they overlap; each callback must run
// in the order its request was made, and the final state follows the last request.
TEST(NotchControllerTest, RequestsCompleteInOrderAndTheLastOneWins) {
    struct Case {
        const char* name;
        std::vector<bool> requests;  // true: expand, false: hide
    };
    const std::vector<Case> cases{
        {"expand racing a hide", {true, false}},
        {"hide racing an expand", {false, true}},
        {"expand, hide, expand", {true, false, true}},
        {"expand twice", {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = makeController();
        std::vector<int> completions;
        bool visibleFlag = false;  // what an owner setting a flag on completion ends with
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            const int index = static_cast<int>(i);
            if (c.requests[i]) {
                // The index is captured by value because i moves on; the rest is captured by
                // reference, which stays valid since settle runs before the loop body ends.
                controller->expand(QGuiApplication::primaryScreen(), [&, index](bool) {
                    completions.push_back(index);
                    visibleFlag = true;
                });
            } else {
                controller->hide([&, index] {
                    completions.push_back(index);
                    visibleFlag = false;
                });
            }
        }
        settle(*controller);
        std::vector<int> expected(c.requests.size());
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
        EXPECT_EQ(completions, expected);
        // The kind of the last request decides visibility, state and the owner's flag: for expand,
        // hide, expand all three end expanded.
        const bool last = c.requests.back();
        EXPECT_EQ(controller->window()->isVisible(), last);
        EXPECT_EQ(controller->state() == NotchController::State::expanded, last);
        EXPECT_EQ(visibleFlag, last);
    }
}

// Even the failure is reported through the event loop, so settle is needed before the false result
// can be seen.
TEST(NotchControllerTest, ExpandWithoutScreenFailsAndChangesNothing) {
    auto controller = makeController();
    std::optional<bool> result;
    controller->expand(nullptr, [&](bool shown) { result = shown; });
    settle(*controller);
    EXPECT_EQ(result, false);
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(controller->state(), NotchController::State::hidden);
}

TEST(NotchControllerTest, PlacementIsTopCentre) {
    // (1280 − 120) / 2 = 580 from the left, top 0. For the second screen, 1920 + (1000 − 101) / 2
    // = 1920 + 449 = 2369, the half pixel dropped, with the top following the screen's y of 100.
    EXPECT_EQ(NotchController::placement(QRect(0, 0, 1280, 800), QSize(120, 70)),
              QRect(580, 0, 120, 70));
    EXPECT_EQ(NotchController::placement(QRect(1920, 100, 1000, 600), QSize(101, 40)),
              QRect(2369, 100, 101, 40));
}

}  // namespace
}  // namespace platform::notch

int main(int argc, char** argv) {
    // Headless: no display needed, also when the tests are only listed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must exist before any controller creates widgets; the platform variable has to be set before
    // this line, since the platform is chosen while this object is built.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
