// The Debug Log page in the main window, opened by a click in the sidebar as a user opens it:
// its rows keep their places once the list is scrolled by the wheel, and the page fits the
// window's least size without raising it, while it is shown or after.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QTreeWidget>

#include "ScreenshotSupport.hpp"
#include "UserHands.hpp"
#include "ViewModelTestSupport.hpp"
#include "logging/DebugLogger.hpp"
#include "settings/UserDefaults.hpp"
#include "ui/ContentView.hpp"
#include "ui/MainWindow.hpp"
#include "ui/pages/DebugLogView.hpp"

namespace parlowen {
namespace {

using testing::UserHands;
using testing::ViewModelRig;

bool settled(const std::function<bool()>& condition) {
    return QTest::qWaitFor(
        [&] {
            ViewModelRig::settle();
            return condition();
        },
        10000);
}

// The application's font at a larger size while it lives, as a desktop set to large text has it.
class LargerFont {
  public:
    explicit LargerFont(qreal factor) : before_(QApplication::font()) {
        QFont font = before_;
        font.setPointSizeF(font.pointSizeF() * factor);
        QApplication::setFont(font);
    }
    ~LargerFont() { QApplication::setFont(before_); }

  private:
    QFont before_;
};

class DebugLogInWindowTest : public ::testing::Test {
  protected:
    // The main window as it opens after onboarding, on the Transcribe page, and active.
    void start() {
        rig.defaults->setBool(MainWindow::hasCompletedOnboardingKey, true);
        vm = rig.make();
        window = std::make_unique<MainWindow>(*vm, *rig.activeModels, rig.defaults);
        ASSERT_TRUE(hands.ok());
        ASSERT_TRUE(UserHands::bringUp(window.get()));
        ViewModelRig::settle();
    }
    void TearDown() override {
        platform::settings::UserDefaults::standard()->setBool(DebugLogger::kEnabledKey, false);
        DebugLogger::shared().clear();
    }

    // A click on the page's row in the sidebar.
    ::testing::AssertionResult open(NavigationItem item) {
        QTreeWidget* sidebar = window->contentView()->sidebar();
        const auto rows = sidebar->findItems(QString::fromStdString(toRawValue(item)),
                                             Qt::MatchExactly | Qt::MatchRecursive);
        if (rows.size() != 1) return ::testing::AssertionFailure() << "no row for the page";
        auto clicked = hands.click(sidebar->viewport(), sidebar->visualItemRect(rows[0]).center());
        if (!clicked) return clicked;
        if (!settled([&] { return window->contentView()->selectedItem() == item; }))
            return ::testing::AssertionFailure() << "the page was not selected";
        return ::testing::AssertionSuccess();
    }
    DebugLogView* page() const {
        return qobject_cast<DebugLogView*>(window->contentView()->currentPage());
    }

    ViewModelRig rig;
    std::unique_ptr<TranscriptionViewModel> vm;
    std::unique_ptr<MainWindow> window;
    UserHands hands;
};

// Rows of lengths about one line at the page's width in a window of the usual size. The first
// few fit the list without a scroll bar; the rest arrive with a refresh, and the scroll bar the
// list then needs takes room from every row, so that some take a second line. Scrolled up by
// the wheel, each row shown ends before the next begins, and no text runs into the next row.
TEST_F(DebugLogInWindowTest, WrappedRowsKeepApartOnceScrolled) {
    platform::settings::UserDefaults::standard()->setBool(DebugLogger::kEnabledKey, true);
    const auto logRows = [](int from, int to) {
        const std::string words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet ";
        for (int i = from; i < to; ++i) {
            // 50 to 80 characters, round and round: about where a message takes a second line.
            const auto length = static_cast<std::size_t>(50 + 2 * (i % 16));
            std::string message = "entry " + std::to_string(i) + " ";
            while (message.size() < length) message += words;
            message.resize(length);
            DebugLogger::shared().log(DebugLogLevel::info, "Audio", message);
        }
    };
    // As many digits in both counts, so the header above the list keeps its lines.
    constexpr std::size_t kFirst = 10;
    constexpr std::size_t kAll = 99;
    logRows(0, kFirst);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(open(NavigationItem::debugLog));
    DebugLogView* log = page();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(settled([&] { return log->viewModel().entries().size() == kFirst; }));
    QListView* list = log->list();
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_EQ(bar->maximum(), 0);
    logRows(kFirst, kAll);
    log->viewModel().loadEntries();
    ASSERT_TRUE(settled([&] { return log->viewModel().entries().size() == kAll; }));
    // The list follows the newest entries, at its end.
    ASSERT_TRUE(settled([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
    const int atEnd = bar->value();
    ASSERT_TRUE(hands.wheel(list->viewport(), 3, /*down=*/false));
    ASSERT_TRUE(settled([&] { return bar->value() < atEnd; }));
    ViewModelRig::settle();
    const QImage shot = testing::saveShot(window.get(), "debug-log-in-window-scrolled");
    // The rows are as wide as the list shows them: no text lies under the scroll bar.
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);

    const QColor background = list->palette().color(QPalette::Base);
    const QRect seen = list->viewport()->rect();
    for (int row = 0; row + 1 < list->model()->rowCount(); ++row) {
        const QRect above = list->visualRect(list->model()->index(row, 0));
        const QRect below = list->visualRect(list->model()->index(row + 1, 0));
        if (!above.intersects(seen) || !below.intersects(seen)) continue;
        EXPECT_LT(above.bottom(), below.top())
            << "row " << row << " reaches y = " << above.bottom() << ", row " << row + 1
            << " begins at y = " << below.top();
        // The lower row's top edge, above its own first line, is free of ink.
        const QRect edge(below.left() + 4, below.top(), below.width() - 8, 3);
        if (!seen.contains(edge)) continue;
        int ink = 0;
        for (int y = edge.top(); y <= edge.bottom(); ++y) {
            for (int x = edge.left(); x <= edge.right(); ++x) {
                const QPoint at = list->viewport()->mapTo(window.get(), QPoint(x, y));
                ink += std::abs(shot.pixelColor(at).lightness() - background.lightness()) > 80;
            }
        }
        EXPECT_EQ(ink, 0) << "text of row " << row << " runs into row " << row + 1;
    }
}

// Opening the Debug Log by a click leaves the window's least width as it was: the page's
// controls fit the window at that width, each apart from the others. Back on another page the
// window keeps that width, and its least width is still the same.
TEST_F(DebugLogInWindowTest, TheLogFitsTheWindowsLeastWidth) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int least = window->minimumWidth();
    EXPECT_EQ(least, ContentView::minimumWidth);
    ASSERT_TRUE(open(NavigationItem::debugLog));
    ViewModelRig::settle();
    EXPECT_EQ(window->minimumWidth(), least);
    window->resize(least, window->height());
    ASSERT_TRUE(settled([&] { return window->width() == least; }));
    DebugLogView* log = page();
    ASSERT_NE(log, nullptr);
    testing::saveShot(window.get(), "debug-log-in-window-least-width");
    // The controls above the list: inside the page and apart.
    std::vector<QWidget*> controls;
    for (QWidget* w : log->findChildren<QWidget*>()) {
        if (!w->isVisible() || log->list()->isAncestorOf(w) || w == log->list()) continue;
        if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
            qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w)) {
            // The search field's own clear button lies inside it.
            if (qobject_cast<QLineEdit*>(w->parentWidget())) continue;
            controls.push_back(w);
        }
    }
    const auto where = [&](QWidget* w) { return QRect(w->mapTo(log, QPoint()), w->size()); };
    const auto name = [](QWidget* w) {
        return w->metaObject()->className() + std::string(" ") + w->objectName().toStdString();
    };
    for (std::size_t i = 0; i < controls.size(); ++i) {
        EXPECT_TRUE(log->rect().contains(where(controls[i])))
            << name(controls[i]) << " lies outside the page";
        for (std::size_t j = i + 1; j < controls.size(); ++j)
            EXPECT_FALSE(where(controls[i]).intersects(where(controls[j])))
                << name(controls[i]) << " overlaps " << name(controls[j]);
    }

    ASSERT_TRUE(open(NavigationItem::transcribe));
    ViewModelRig::settle();
    EXPECT_EQ(window->minimumWidth(), least);
    EXPECT_EQ(window->width(), least);
}

// In a large font the Transcribe page needs more than the window's least width, and the window
// grows to it. Once the Debug Log, which needs less, is opened, the window goes back down to
// its least width: what a page needs counts only while it is shown.
TEST_F(DebugLogInWindowTest, AWidePageWidensTheWindowOnlyWhileShown) {
    const LargerFont large(1.5);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_GT(window->minimumWidth(), ContentView::minimumWidth);
    ASSERT_TRUE(open(NavigationItem::debugLog));
    ViewModelRig::settle();
    EXPECT_EQ(window->minimumWidth(), ContentView::minimumWidth);
    window->resize(ContentView::minimumWidth, window->height());
    EXPECT_TRUE(settled([&] { return window->width() == ContentView::minimumWidth; }));
    testing::saveShot(window.get(), "debug-log-in-window-large-font");
}

}  // namespace
}  // namespace parlowen
