// The application at a later launch (onboarding completed) on a desktop: openbox frames its
// windows and a tray panel keeps the top of the screen for itself. At every show of the main
// window (the first at launch, back from the tray icon, brought forward by another launch)
// the whole window with its frame lies on the screen's free area, at 800x600 where that fits
// and no smaller than the free area allows, and History's "Load More" and its last card,
// focused, are on the screen. Positions are the X server's, where the user sees them. The test
// runs once on an 800x600 screen and once on a larger one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include <functional>
#include <string>

#include "LaterLaunchTest.hpp"
#include "UserHands.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "shell/QuorvaleApp.hpp"
#include "ui/ContentView.hpp"
#include "ui/MainWindow.hpp"
#include "ui/TrayItem.hpp"
#include "ui/pages/HistoryCard.hpp"
#include "ui/pages/HistoryView.hpp"

// Xlib's macros clash with Qt's names: after every Qt header.
#include <X11/Xatom.h>
#include "TestPaths.hpp"
#include "TrayHost.hpp"
#include "WindowManager.hpp"

namespace parlowen {
namespace {

using testing::UserHands;

std::string text(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " +
           std::to_string(r.x()) + "," + std::to_string(r.y());
}

// The screen shows `widget` at `at` as the widget draws itself, but for the corners a rounded
// shape leaves to what lies behind.
::testing::AssertionResult drawnOnScreen(const QImage& shot, QWidget* widget, const QRect& at) {
    if (!shot.rect().contains(at))
        return ::testing::AssertionFailure() << text(at) << " is not all on the screen";
    const QImage own = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage seen = shot.copy(at).convertToFormat(QImage::Format_RGB32);
    if (own.size() != seen.size()) return ::testing::AssertionFailure() << "drawn at another size";
    constexpr int corner = 3;
    int differ = 0;
    for (int y = 0; y < own.height(); ++y) {
        const bool edgeRow = y < corner || y >= own.height() - corner;
        for (int x = 0; x < own.width(); ++x) {
            if (edgeRow && (x < corner || x >= own.width() - corner)) continue;
            if (own.pixel(x, y) != seen.pixel(x, y)) ++differ;
        }
    }
    if (differ == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differ << " pixels differ";
}

// A window as the X server has it on the screen: its own area and the window manager's frame
// around it (the same area while nothing frames it).
struct Placement {
    bool shown = false;
    bool framed = false;
    QRect content;
    QRect frame;
};

// The X server's view of the screen.
class Desktop {
  public:
    explicit Desktop(const char* display) : x_(XOpenDisplay(display)) {}
    ~Desktop() {
        if (x_) XCloseDisplay(x_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    bool ok() const { return x_ != nullptr; }

    // The free area the window manager announces: the screen less the panels' strips.
    QRect freeArea() {
        QRect area;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_WORKAREA", False),
                               0, 4, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && format == 32 && items == 4) {
            const auto* v = reinterpret_cast<const long*>(data);
            area = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
        }
        if (data) XFree(data);
        return area;
    }

    Placement placementOf(WId id) {
        Placement p;
        const auto client = static_cast<Window>(id);
        XWindowAttributes a;
        if (!XGetWindowAttributes(x_, client, &a) || a.map_state != IsViewable) return p;
        p.shown = true;
        const Window root = DefaultRootWindow(x_);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(x_, client, root, 0, 0, &x, &y, &child);
        p.content = p.frame = QRect(x, y, a.width, a.height);
        // The frame is the client's ancestor right below the root; a window manager nests a
        // few windows at most.
        Window top = client;
        for (int depth = 0; depth < 8; ++depth) {
            Window rootOut = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(x_, top, &rootOut, &parent, &children, &count)) return p;
            if (children) XFree(children);
            if (parent == root || parent == 0) break;
            top = parent;
        }
        XWindowAttributes f;
        if (top == client || !XGetWindowAttributes(x_, top, &f)) return p;
        // An X window's position is the outer corner of its border.
        p.frame = QRect(f.x, f.y, f.width + 2 * f.border_width, f.height + 2 * f.border_width);
        p.framed = true;
        return p;
    }

  private:
    Display* x_;
};

class WindowFitTest : public testing::LaterLaunchTest {
  protected:
    void SetUp() override {
        // A history longer than its first page, so History ends in "Load More".
        {
            auto store = quorvale::core::TranscriptStore::create(
                (support.path() / "transcripts.db").string());
            for (int i = 1; i <= 30; ++i)
                store->add_transcript("Note " + std::to_string(i) + " of the week.", std::nullopt,
                                      "ggml-base.bin");
        }
        LaterLaunchTest::SetUp();
    }

    // Waits until the window manager has framed the main window, the window has settled
    // within the free area and the application knows where it is (openbox animates a window
    // back from the minimised state: it passes other places first); the last placement seen.
    Placement settled(Desktop& desktop, MainWindow* window, const QRect& free) {
        Placement p;
        const auto fits = [&] {
            p = desktop.placementOf(window->winId());
            return p.framed && free.contains(p.frame) && p.content.size() == wanted(p, free) &&
                   window->geometry() == p.content && window->frameGeometry() == p.frame;
        };
        (void)QTest::qWaitFor(fits, 30000);
        return p;
    }

    // 800x600, or as much as the free area holds with the frame.
    static QSize wanted(const Placement& p, const QRect& free) {
        return QSize(800, 600).boundedTo(free.size() - (p.frame.size() - p.content.size()));
    }

    // History opened by a click in the sidebar, then Shift+Tab from the sidebar to "Load More"
    // and on to the last card: each lies on the free area of the screen, where the user sees
    // it.
    void expectHistoryOnScreen(MainWindow* window, const Placement& at, const QRect& free,
                               const QString& shotName) {
        ASSERT_TRUE(UserHands::bringUp(window));
        ContentView* content = window->contentView();
        ASSERT_NE(content, nullptr);
        QTreeWidget* sidebar = content->sidebar();
        const QRect row = sidebar->visualItemRect(sidebar->topLevelItem(0)->child(1));
        ASSERT_TRUE(hands.click(sidebar->viewport(), row.center()));
        auto* page = qobject_cast<HistoryView*>(content->currentPage());
        ASSERT_NE(page, nullptr);
        QPushButton* more = page->loadMoreButton();
        ASSERT_TRUE(QTest::qWaitFor([&] { return more->isVisible(); }, 10000))
            << "History lists no further page";
        const auto onScreen = [&](QWidget* widget) {
            return QRect(at.content.topLeft() + widget->mapTo(window, QPoint()), widget->size());
        };

        ASSERT_TRUE(hands.tabTo(more, true));
        ASSERT_TRUE(testing::focusComesIntoSight(window));
        const QRect button = onScreen(more);
        EXPECT_TRUE(free.contains(button)) << "\"Load More\" at " << text(button);
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        QDir().mkpath(::testsupport::screenshotDir());
        shot.save(QString(::testsupport::screenshotDir()) + "/" + shotName + ".png");
        EXPECT_TRUE(drawnOnScreen(shot, more, button)) << "\"Load More\" as the screen shows it";

        ASSERT_TRUE(hands.key("Tab", {"Shift_L"}));
        ASSERT_TRUE(testing::focusComesIntoSight(window));
        ASSERT_FALSE(page->cards().empty());
        HistoryCard* last = page->cards().back();
        EXPECT_TRUE(last->isAncestorOf(QApplication::focusWidget()))
            << "the focus is not on the last card";
        EXPECT_TRUE(free.contains(onScreen(last))) << "the last card at " << text(onScreen(last));
    }

    UserHands hands;
};

TEST_F(WindowFitTest, EveryShowPutsTheWholeWindowOnTheFreeArea) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    testing::WindowManager manager(display);
    ASSERT_TRUE(manager.ready()) << "openbox is not installed or did not start";
    testing::TrayHost tray(display, testing::TrayHost::Kind::panel);
    ASSERT_TRUE(tray.ready()) << "trayer is not installed or did not start";
    Desktop desktop(display);
    ASSERT_TRUE(desktop.ok());
    ASSERT_TRUE(hands.ok());
    // The application reads the free area as the window manager announces it.
    QScreen* qscreen = QGuiApplication::primaryScreen();
    QRect free;
    // The panel's strip leaves the free area once the window manager has taken the panel in.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            free = desktop.freeArea();
            return free.isValid() && free != qscreen->geometry() &&
                   qscreen->availableGeometry() == free;
        },
        30000))
        << "free area " << text(free) << ", the application's "
        << text(qscreen->availableGeometry());
    const std::string size =
        std::to_string(qscreen->size().width()) + "x" + std::to_string(qscreen->size().height());

    auto app = makeApp();
    testing::Pointer pointer;
    const struct {
        const char* name;
        std::function<void()> show;
    } shows[] = {
        {"launch", [&] { app->start(); }},
        // The window closed, then back by a click on the tray icon.
        {"tray",
         [&] {
             app->mainWindow()->close();
             ASSERT_TRUE(QTest::qWaitFor([&] { return app->mainWindow() == nullptr; }, 60000));
             platform::ui::TrayItem* item = app->trayItem();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !item->geometry().isEmpty(); }, 10000));
             const QPoint icon = item->geometry().center();
             pointer.moveTo(icon.x(), icon.y());
             pointer.press(1);
             pointer.release(1);
             ASSERT_TRUE(QTest::qWaitFor([&] { return app->mainWindow() != nullptr; }, 10000))
                 << "a click on the tray icon did not bring the window back";
         }},
        // The window minimised, then brought forward by another launch.
        {"another-launch",
         [&] {
             MainWindow* window = app->mainWindow();
             window->showMinimized();
             ASSERT_TRUE(QTest::qWaitFor(
                 [&] { return !desktop.placementOf(window->winId()).shown; }, 10000));
             app->showMainWindowForAnotherLaunch();
         }},
    };
    for (const auto& [name, show] : shows) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(show());
        MainWindow* window = app->mainWindow();
        ASSERT_NE(window, nullptr);
        const Placement at = settled(desktop, window, free);
        ASSERT_TRUE(at.framed) << "the window manager never framed the window";
        EXPECT_TRUE(free.contains(at.frame))
            << "the frame " << text(at.frame) << " reaches past the free area " << text(free);
        EXPECT_EQ(text(at.content), text(QRect(at.content.topLeft(), wanted(at, free))))
            << "the window's size";
        EXPECT_EQ(text(window->geometry()), text(at.content))
            << "the application places its window elsewhere than the screen has it";
        ASSERT_NO_FATAL_FAILURE(expectHistoryOnScreen(
            window, at, free, QString::fromStdString("window-fit-" + size + "-" + name)));
    }

    app->delegate().applicationWillTerminate();
    if (app->mainWindow()) app->mainWindow()->close();
}

}  // namespace
}  // namespace parlowen
