/*
 * Drives the notch overlay through real windows. Each case expands a small panel at the top centre
 * of the primary screen, compacts it while a recording is transcribed, or hides it, then checks
 * visibility, log lines and screenshot pixels. Each manager is built with a log sink and optional
 * factory or screen overrides. Its requests finish only once the controller answers, so every
 * check waits on the event loop first. geometryOf maps the expanded content into panel coordinates
 * so that bars and dot can be sampled. Cases that show the panel hide it and wait before they end.
 */
#include "NotchOverlayManager.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "LogRecorder.hpp"
#include "NotchExpandedView.hpp"
#include "TestPaths.hpp"
#include "overlays/OverlayTestSupport.hpp"

namespace parlowen {
namespace {

using testing::LogRecorder;
using testing::near;
using testing::screenshot;
using testing::waitUntil;

const QColor kBlack(0, 0, 0);
// The dot's colour while the level is above the speaking threshold, as 0.125 is in the first case.
const QColor kGreenDot(52, 199, 89);
const QColor kRedDotOnBlack(178, 41, 34);  // red at opacity 0.7 over black

// Where the expanded content sits in the panel, and its bars and dot in panel coordinates.
struct Geometry {
    QPoint origin;
    int midY;
    int dotX;
    // Bars start 20 points in from the content's left edge, one every 9: bar 3 starts at
    // origin.x() + 47. The cases read +2 from that edge as inside the bar and +6 as the gap before
    // the next.
    int barLeft(int i) const { return origin.x() + 20 + i * 9; }
};

Geometry geometryOf(NotchOverlayManager& manager) {
    QWidget* view = manager.controller()->expandedContent();
    const QPoint origin = view->mapTo(manager.controller()->window(), QPoint(0, 0));
    // midY is the content's vertical middle: content 30 high at y 4 gives 19. dotX is 11 points in
    // from the content's left edge.
    return {origin, origin.y() + view->height() / 2, origin.x() + 8 + 3};
}

TEST(NotchOverlayManagerTest, RecordingBarsAtTheTopCentreOfThePrimaryScreen) {
    // A grey desktop behind the panel, so the panel's outline shows on the screen.
    QWidget desktop;
    desktop.setStyleSheet("background: #808080");
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    // The later screen grab needs the grey painted behind the panel.
    ASSERT_TRUE(waitUntil([&] { return desktop.windowHandle()->isExposed(); }));

    LogRecorder logs;
    NotchOverlayManager manager({logs.sink(), {}, {}});
    auto* view = qobject_cast<NotchExpandedView*>(manager.controller()->expandedContent());
    ASSERT_NE(view, nullptr);
    const double t = 0.9;
    // A frozen animation time lets barHeight(i, t, level) recompute the exact height of each bar
    // below.
    view->freezeAt(t);
    manager.audioState()->setLevel(0.125f);

    manager.expand();
    // expand() is asynchronous, so visibility must still be false on return.
    EXPECT_FALSE(manager.isVisible());  // only once the panel reports it is up
    ASSERT_TRUE(waitUntil([&] { return manager.isVisible(); }));
    EXPECT_TRUE(logs.has(LogSinkLevel::debug, "Notch expanded"));

    QWidget* panel = manager.controller()->window();
    ASSERT_TRUE(waitUntil([&] { return panel->windowHandle()->isExposed(); }));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(panel->frameGeometry().top(), screen.top());
    EXPECT_NEAR(panel->frameGeometry().center().x(), screen.center().x(), 1);
    EXPECT_LT(panel->width(), 200);
    EXPECT_LT(panel->height(), 100);
    // The panel must not take keyboard focus from the user's window.
    EXPECT_NE(QGuiApplication::focusWindow(), panel->windowHandle());

    const QImage shot = screenshot(panel, "notch-recording");
    const Geometry g = geometryOf(manager);
    // The corner at (2, 2) is the panel's black background, clear of the content.
    EXPECT_TRUE(near(shot.pixelColor(2, 2), kBlack));
    EXPECT_TRUE(near(shot.pixelColor(g.dotX, g.midY), kGreenDot))
        << shot.pixelColor(g.dotX, g.midY).name().toStdString();
    for (int i = 0; i < NotchExpandedView::barCount; ++i) {
        SCOPED_TRACE(i);
        const double h = NotchExpandedView::barHeight(i, t, 0.125f);
        const int x = g.barLeft(i) + 2;
        const QColor middle = shot.pixelColor(x, g.midY);
        EXPECT_GT(middle.green(), 150);
        EXPECT_LT(middle.red(), 100);
        // Green up to the bar's end, black beyond it, black between bars.
        EXPECT_GT(shot.pixelColor(x, g.midY - int(h / 2) + 2).green(), 120);
        EXPECT_TRUE(near(shot.pixelColor(x, g.midY - int(h / 2) - 2), kBlack));
        EXPECT_TRUE(near(shot.pixelColor(g.barLeft(i) + 6, g.midY), kBlack));
    }

    // On the screen itself: the bars sit at the top centre, flush with the top edge.
    QScreen* primary = QGuiApplication::primaryScreen();
    // Grabbing window 0 captures the composed screen, the top 120 rows, with the desktop behind
    // the panel.
    const QImage top = primary->grabWindow(0, 0, 0, screen.width(), 120).toImage();
    QDir().mkpath(::testsupport::screenshotDir());
    top.save(QString(::testsupport::screenshotDir()) + "/notch-on-screen.png");
    const QPoint middleBar = panel->mapToGlobal(QPoint(g.barLeft(3) + 2, g.midY));
    // Bar 3 must lie within 24 points of the screen's centre.
    EXPECT_NEAR(middleBar.x(), screen.center().x(), 24);
    EXPECT_GT(top.pixelColor(middleBar).green(), 150);
    const QRect frame = panel->frameGeometry();
    // Black in row 0 shows the panel is flush with the top edge. Grey just below and just left of
    // its frame shows it covers nothing beyond the frame.
    EXPECT_TRUE(near(top.pixelColor(frame.center().x(), 0), kBlack));
    EXPECT_TRUE(
        near(top.pixelColor(frame.center().x(), frame.bottom() + 3), QColor(128, 128, 128)));
    EXPECT_TRUE(near(top.pixelColor(frame.left() - 3, 5), QColor(128, 128, 128)));

    manager.hide();
    ASSERT_TRUE(waitUntil([&] { return !manager.isVisible(); }));
    EXPECT_FALSE(panel->isVisible());
    // Hiding resets the audio level to zero.
    EXPECT_EQ(manager.audioState()->level(), 0.0f);
    EXPECT_TRUE(logs.has(LogSinkLevel::debug, "Notch hidden"));
}

TEST(NotchOverlayManagerTest, SilenceShowsRestingBarsAndARedDot) {
    LogRecorder logs;
    NotchOverlayManager manager({logs.sink(), {}, {}});
    auto* view = qobject_cast<NotchExpandedView*>(manager.controller()->expandedContent());
    view->freezeAt(3.0);
    // Setting the level before expanding puts the dot in its silent state from the first frame.
    // Dropping the level to zero afterwards leaves only resting bars.
    manager.audioState()->setLevel(0.01f);  // below the speaking threshold: red
    manager.expand();
    ASSERT_TRUE(waitUntil([&] { return manager.isVisible(); }));
    manager.audioState()->setLevel(0.0f);
    const QImage shot = screenshot(manager.controller()->window(), "notch-silent");
    const Geometry g = geometryOf(manager);
    EXPECT_TRUE(near(shot.pixelColor(g.dotX, g.midY), kRedDotOnBlack))
        << shot.pixelColor(g.dotX, g.midY).name().toStdString();
    for (int i = 0; i < NotchExpandedView::barCount; ++i) {
        EXPECT_GT(shot.pixelColor(g.barLeft(i) + 2, g.midY).green(), 120);
        // Resting bars are green at midY but black 4 points above it, so each stays under 8 points
        // tall.
        EXPECT_TRUE(near(shot.pixelColor(g.barLeft(i) + 2, g.midY - 4), kBlack));
    }
    manager.hide();
    ASSERT_TRUE(waitUntil([&] { return !manager.isVisible(); }));
}

// While a recording is transcribed: the compact contents, a pulsing green dot at each end of a
// panel as wide as the recording one, nothing between them.
TEST(NotchOverlayManagerTest, TranscribingShowsTheCompactDotsInAPanelOfTheSameWidth) {
    LogRecorder logs;
    NotchOverlayManager manager({logs.sink(), {}, {}});
    manager.expand();
    ASSERT_TRUE(waitUntil([&] { return manager.isVisible(); }));
    QWidget* panel = manager.controller()->window();
    // The compact panel must keep this width.
    const QSize expandedSize = panel->size();

    manager.compact();
    // Completion of compact() is observed through its debug log line.
    ASSERT_TRUE(waitUntil([&] { return logs.has(LogSinkLevel::debug, "Notch compact"); }));
    EXPECT_EQ(manager.controller()->state(), platform::notch::NotchController::State::compact);
    EXPECT_TRUE(manager.isVisible());
    QWidget* compact = manager.controller()->compactContent();
    ASSERT_TRUE(compact->isVisible());
    EXPECT_FALSE(manager.controller()->expandedContent()->isVisible());
    EXPECT_EQ(panel->width(), expandedSize.width());
    EXPECT_LE(panel->height(), expandedSize.height());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(panel->frameGeometry().top(), screen.top());
    EXPECT_NEAR(panel->frameGeometry().center().x(), screen.center().x(), 1);

    const QImage shot = screenshot(panel, "notch-transcribing");
    const QPoint origin = compact->mapTo(panel, QPoint(0, 0));
    const int midY = origin.y() + compact->height() / 2;
    // Each dot is 8 points across, padded by 8: its centre 12 points in from its end.
    for (const int x : {origin.x() + 12, origin.x() + compact->width() - 12}) {
        const QColor dot = shot.pixelColor(x, midY);
        EXPECT_GT(dot.green(), dot.red() + 20) << x << " " << dot.name().toStdString();
    }
    // Between the two end dots the compact contents are empty black.
    EXPECT_TRUE(near(shot.pixelColor(origin.x() + compact->width() / 2, midY), kBlack));

    // Expanding again (the next recording) brings the bars back.
    manager.expand();
    // No pending requests means the controller has answered every queued expand, compact or hide.
    ASSERT_TRUE(waitUntil([&] { return manager.controller()->pendingRequests() == 0; }));
    EXPECT_TRUE(manager.controller()->expandedContent()->isVisible());
    EXPECT_FALSE(compact->isVisible());
    manager.hide();
    ASSERT_TRUE(waitUntil([&] { return !manager.isVisible(); }));
}

TEST(NotchOverlayManagerTest, RacingRequestsEndAsTheLastOneAsked) {
    LogRecorder logs;
    NotchOverlayManager manager({logs.sink(), {}, {}});
    auto settle = [&] {
        return waitUntil([&] { return manager.controller()->pendingRequests() == 0; });
    };
    // Both calls are queued before any event runs. The settled state must match the later call,
    // here hidden.
    manager.expand();
    manager.hide();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(manager.isVisible());
    EXPECT_FALSE(manager.controller()->window()->isVisible());

    manager.hide();
    manager.expand();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(manager.isVisible());
    EXPECT_TRUE(manager.controller()->window()->isVisible());

    manager.hide();
    ASSERT_TRUE(settle());
}

TEST(NotchOverlayManagerTest, WithoutPanelOrScreenNothingOpens) {
    LogRecorder logs;
    NotchOverlayManager noPanel(
        {logs.sink(),
         [](auto, auto, auto) { return std::unique_ptr<platform::notch::NotchController>(); },
         {}});
    noPanel.expand();
    noPanel.hide();
    EXPECT_TRUE(logs.has(LogSinkLevel::error, "Notch not initialized"));
    // Two calls produced exactly one log line, the error.
    EXPECT_EQ(logs.lines.size(), 1u);

    // A screen provider that returns null: expand() must warn and queue nothing.
    NotchOverlayManager noScreen({logs.sink(), {}, [] { return static_cast<QScreen*>(nullptr); }});
    noScreen.expand();
    // A single pass of the event loop is enough for the refused request to be handled.
    QCoreApplication::processEvents();
    EXPECT_FALSE(noScreen.isVisible());
    EXPECT_EQ(noScreen.controller()->pendingRequests(), 0u);
    EXPECT_TRUE(logs.has(LogSinkLevel::warning, "Notch not shown: no screen"));
}

}  // namespace
}  // namespace parlowen
