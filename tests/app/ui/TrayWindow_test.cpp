// The application in this process with a real system tray (trayer) on the test's X server: its
// window, once closed, comes back from the tray icon, by a left click on the icon and by
// "Show Parlowen" in the icon's menu. Clicks go through the X server (XTest), as a user's do.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include <cstdlib>

#include "LaterLaunchTest.hpp"
#include "shell/QuorvaleApp.hpp"
#include "ui/MainWindow.hpp"
#include "ui/MenuBarView.hpp"
#include "ui/TrayItem.hpp"

// Xlib's macros clash with Qt's names: after every Qt header.
#include <X11/extensions/XTest.h>
#include "TestPaths.hpp"
#include "TrayHost.hpp"

namespace parlowen {
namespace {

// Clicks as the user's pointer, through the X server.
class Pointer {
  public:
    explicit Pointer(const char* display) : x_(XOpenDisplay(display)) {}
    ~Pointer() {
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }
    void click(QPoint at, unsigned button) {
        XTestFakeMotionEvent(x_, -1, at.x(), at.y(), CurrentTime);
        XSync(x_, False);
        QTest::qWait(50);
        XTestFakeButtonEvent(x_, button, True, CurrentTime);
        XSync(x_, False);
        QTest::qWait(30);
        XTestFakeButtonEvent(x_, button, False, CurrentTime);
        XSync(x_, False);
    }

  private:
    Display* x_;
};

// The shown main windows of the application.
int shownMainWindows() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<MainWindow*>(widget) && widget->isVisible()) ++count;
    return count;
}

class TrayWindowTest : public testing::LaterLaunchTest {};

TEST_F(TrayWindowTest, ClosedWindowComesBackByTheIconAndByShowParlowen) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    testing::TrayHost tray(display);
    if (!tray.ready()) GTEST_SKIP() << "no tray host: trayer is not installed or did not start";
    Pointer pointer(display);
    ASSERT_TRUE(pointer.ok());

    auto app = makeApp();
    app->start();
    ASSERT_NE(app->mainWindow(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->mainWindow()));
    platform::ui::TrayItem* item = app->trayItem();
    ASSERT_TRUE(item->isShown());
    // Embedded by the host: the icon has its place on the screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !item->geometry().isEmpty(); }, 10000));
    QTest::qWait(200);
    const QPoint icon = item->geometry().center();
    // With a tray, closing the window leaves the application running there.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());

    const auto closeWindow = [&] {
        app->mainWindow()->close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return app->mainWindow() == nullptr; }, 60000));
        EXPECT_EQ(shownMainWindows(), 0);
    };

    // A left click on the icon.
    closeWindow();
    pointer.click(icon, Button1);
    EXPECT_TRUE(QTest::qWaitFor([] { return shownMainWindows() == 1; }, 60000))
        << "a click on the tray icon did not bring the window back";
    ASSERT_NE(app->mainWindow(), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app->mainWindow()));

    // "Show Parlowen" in the icon's menu, opened by a right click.
    closeWindow();
    QMenu* menu = app->menuBarView().menu();
    pointer.click(icon, Button3);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu)) << "the tray menu did not open";
    QTest::qWait(100);
    {
        // The menu as it hangs from the tray.
        const QRect area = menu->geometry().united(item->geometry()).adjusted(-40, -4, 40, 40);
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
            0, area.x(), area.y(), area.width(), area.height());
        QDir().mkpath(::testsupport::screenshotDir());
        shot.save(QString(::testsupport::screenshotDir()) + "/tray-menu-from-tray.png");
    }
    const QRect row = menu->actionGeometry(app->menuBarView().showAction());
    ASSERT_FALSE(row.isEmpty());
    pointer.click(menu->mapToGlobal(row.center()), Button1);
    EXPECT_TRUE(QTest::qWaitFor([] { return shownMainWindows() == 1; }, 60000))
        << "\"Show Parlowen\" did not bring the window back";
    EXPECT_FALSE(menu->isVisible());

    // With the window open, the icon raises that one and opens no second one.
    pointer.click(icon, Button1);
    QTest::qWait(300);
    EXPECT_EQ(shownMainWindows(), 1);

    app->delegate().applicationWillTerminate();
    if (app->mainWindow()) app->mainWindow()->close();
}

}  // namespace
}  // namespace parlowen
