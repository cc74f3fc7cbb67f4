/*
 * Tests the small red field dot and the presenter that shows it together with the notch overlay,
 * by grabbing real screen pixels over a grey full-screen backdrop. The dot test checks that no
 * window exists until a frame is given, and that the window is a 12 px click-through square
 * centred on the field's top-left corner. It also checks that a later frame moves that same window
 * and that ordering it out hides it. The presenter test checks that a missing frame opens only the
 * notch, and that hide closes whatever was shown.
 */
#include "ui/overlays/ActivityPresenter.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "LogRecorder.hpp"
#include "TestPaths.hpp"
#include "overlays/OverlayTestSupport.hpp"
#include "ui/overlays/FieldIndicatorOverlay.hpp"
#include "ui/overlays/NotchOverlayManager.hpp"

namespace parlowen {
namespace {

using testing::near;
using testing::waitUntil;

const QColor kRed(255, 59, 48);

// What the screen shows around a point.
QImage screenAround(QPoint centre, int radius = 12) {
    // Window id 0 grabs the whole screen, so with the default radius pixel (12, 12) is the given
    // point. RGB32 drops alpha so colours compare directly.
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius)
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

TEST(FieldIndicatorOverlay, ARedClickThroughDotCentredOnTheFieldsTopLeftCorner) {
    // The grey full-screen widget gives a known backdrop, so anything the dot does not cover reads
    // as 0x80 grey.
    QWidget desktop;
    desktop.setStyleSheet("background: #808080");
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    ASSERT_TRUE(waitUntil([&] { return desktop.windowHandle()->isExposed(); }));

    FieldIndicatorOverlay dot;
    dot.show(std::nullopt);
    EXPECT_EQ(dot.window(), nullptr);

    dot.show(FieldFrame{100, 200, 300, 24});
    QWidget* window = dot.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitUntil([&] { return window->windowHandle()->isExposed(); }));
    // Worked example: 100 − 6 = 94 and 200 − 6 = 194, so the 12 × 12 square is centred on the
    // corner.
    EXPECT_EQ(window->geometry(), QRect(94, 194, 12, 12));
    const auto flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    // Waits because the compositor draws the shown window some time after show returns.
    ASSERT_TRUE(waitUntil([&] { return near(screenAround({100, 200}).pixelColor(12, 12), kRed); }));
    QImage shot = screenAround({100, 200});
    QDir().mkpath(::testsupport::screenshotDir());
    shot.scaled(shot.size() * 10)
        .save(QString(::testsupport::screenshotDir()) + "/field_indicator.png");
    // A disc: red in the middle, the desktop beyond its rim and in the square's corners.
    EXPECT_TRUE(near(shot.pixelColor(12 + 4, 12), kRed));
    // Eight pixels right of the centre lies past the 6 px radius.
    EXPECT_TRUE(near(shot.pixelColor(12 + 8, 12), QColor(0x80, 0x80, 0x80)));
    // This corner is about 8.5 px from the centre, so it sits inside the window square but outside
    // the disc.
    EXPECT_TRUE(near(shot.pixelColor(12 - 6, 12 - 6), QColor(0x80, 0x80, 0x80)));

    // Another field moves the same window.
    dot.show(FieldFrame{400, 300, 50, 20});
    EXPECT_EQ(dot.window(), window);
    EXPECT_EQ(window->geometry(), QRect(394, 294, 12, 12));

    dot.orderOut();
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(waitUntil([&] {
        return near(screenAround({400, 300}).pixelColor(12, 12), QColor(0x80, 0x80, 0x80));
    }));
}

TEST(ActivityPresenter, ShowsTheOverlayAndTheDotAndHidesBoth) {
    NotchOverlayManager::Dependencies quiet;
    // Discards log lines, so the test output stays quiet.
    quiet.log = [](LogSinkLevel, const std::string&, const std::string&) {};
    auto notch = std::make_shared<NotchOverlayManager>(std::move(quiet));
    auto dot = std::make_shared<FieldIndicatorOverlay>();
    ActivityPresenter presenter(notch, dot);

    // Hiding first leaves no dot window behind.
    presenter.hide();
    EXPECT_EQ(dot->window(), nullptr);

    // Without a frame only the overlay opens.
    presenter.show(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return notch->isVisible(); }));
    EXPECT_EQ(dot->window(), nullptr);
    presenter.hide();
    ASSERT_TRUE(waitUntil([&] { return !notch->isVisible(); }));

    presenter.show(FieldFrame{100, 200, 300, 24});
    ASSERT_NE(dot->window(), nullptr);
    EXPECT_TRUE(dot->window()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return notch->isVisible(); }));
    presenter.hide();
    // The dot is checked at once, while the notch is polled because it hides asynchronously.
    EXPECT_FALSE(dot->window()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !notch->isVisible(); }));
}

}  // namespace
}  // namespace parlowen
