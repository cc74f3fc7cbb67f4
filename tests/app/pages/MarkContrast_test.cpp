// The marks a user must see besides text: the keyboard focus ring, around every Tab stop of
// every page, and the sidebar's page symbols. Shown on a real X server under the default light
// palette and two dark ones, and measured in the screenshot as TextContrast_test measures text:
// each stands out at 3:1 from what it is drawn on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTreeWidget>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "ContrastSupport.hpp"
#include "ScreenshotSupport.hpp"
#include "ViewModelTestSupport.hpp"
#include "ui/ContentView.hpp"
#include "ui/FocusRing.hpp"
#include "ui/settings/UpdaterKey.hpp"
#include "update/Updater.hpp"

namespace parlowen {
namespace {

using testing::ViewModelRig;

constexpr NavigationItem kPages[] = {NavigationItem::transcribe, NavigationItem::history,
                                     NavigationItem::debugLog, NavigationItem::models,
                                     NavigationItem::general};

// The palette of each run: the desktop style's own light one, Breeze Dark, and the darker
// scheme whose highlight sank the ring into the window.
QPalette paletteNamed(std::string_view name) {
    if (name == "dark") return testing::darkPalette();
    if (name == "darker") return testing::darkerPalette();
    return QApplication::style()->standardPalette();
}

class MarkContrastTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        saved_ = QApplication::palette();
        QApplication::setPalette(paletteNamed(GetParam()));
        rig.models->setLoaded(true, "ggml-base.bin");
        vm = rig.make();
        rig.history->setRows({testing::transcriptRow(1, "Send the numbers to Anna."),
                              testing::transcriptRow(2, "Call the plumber tomorrow.")});
        rig.prompts->addPrompt("Mail", "Short sentences.");
        ViewModelRig::settle();
        view = std::make_unique<ContentView>(*vm, *rig.activeModels);
        setEnvironmentUpdater(view.get(), &updater);
        // The pointer away from the window: no row is drawn hovered.
        const QRect screen = QApplication::primaryScreen()->geometry();
        QCursor::setPos(screen.bottomRight() - QPoint(2, 2));
        view->resize(900, 640);
        view->show();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->isActiveWindow(); }, 10000));
        ViewModelRig::settle();
    }
    void TearDown() override {
        view.reset();
        vm.reset();
        QApplication::setPalette(saved_);
    }

    // Records a measurement and checks it: `ink` on `background` at 3:1 or more.
    bool expectStandsOut(const std::string& what, const QColor& ink, const QColor& background) {
        const double ratio = testing::contrastRatio(ink, background);
        figures_ << what << ": " << ink.name().toStdString() << " on "
                 << background.name().toStdString() << " " << ratio << "\n";
        EXPECT_GE(ratio, 3.0) << what << ": " << ink.name().toStdString() << " on "
                              << background.name().toStdString();
        return ratio >= 3.0;
    }

    QString shotName(const QString& what) const {
        return QString("marks-%1-%2").arg(GetParam(), what);
    }

    ViewModelRig rig;
    std::unique_ptr<TranscriptionViewModel> vm;
    platform::update::Updater updater{rig.defaults, [](const std::string&, const std::string&) {}};
    std::unique_ptr<ContentView> view;
    std::ostringstream figures_;

  private:
    QPalette saved_;
};

// Tab through every page. At each stop the window is grabbed without the ring and with it:
// each side of the ring, against what it covers.
TEST_P(MarkContrastTest, TheFocusRingStandsOutFromWhatItIsDrawnOn) {
    int measured = 0;
    for (NavigationItem item : kPages) {
        const std::string page = toRawValue(item);
        SCOPED_TRACE(page);
        view->setSelectedItem(item);
        ViewModelRig::settle();
        view->sidebar()->setFocus(Qt::OtherFocusReason);
        QWidget* first = nullptr;
        for (int stop = 0; stop < 40; ++stop) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ViewModelRig::settle();
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            if (focused == first) break;
            if (!first) first = focused;
            ui::FocusRing* ring = ui::FocusRing::current();
            ASSERT_NE(ring, nullptr) << focused->objectName().toStdString();
            ring->hide();
            const QImage under = view->grab().toImage();
            ring->show();
            const QImage over = view->grab().toImage();
            const QRect r(ring->mapTo(view.get(), QPoint()), ring->size());
            // The straight part of each side (the corners are rounded), and the band of two
            // pixels outside it and the gap inside it: the surface the ring is drawn on. A
            // rule of one pixel that the line covers is no surface.
            const int line = ui::FocusRing::kLine;
            const int gap = ui::FocusRing::kGap;
            struct Side {
                const char* name;
                QRect line;
                QRect band;
            };
            const QRect top(r.left() + 8, r.top(), r.width() - 16, line);
            const QRect bottom(r.left() + 8, r.bottom() - line + 1, r.width() - 16, line);
            const QRect left(r.left(), r.top() + 8, line, r.height() - 16);
            const QRect right(r.right() - line + 1, r.top() + 8, line, r.height() - 16);
            const Side sides[] = {
                {"top", top, top.adjusted(0, -2, 0, gap)},
                {"bottom", bottom, bottom.adjusted(0, -gap, 0, 2)},
                {"left", left, left.adjusted(-2, 0, gap, 0)},
                {"right", right, right.adjusted(-gap, 0, 2, 0)},
            };
            const std::string target = page + " " + focused->metaObject()->className() + " " +
                                       focused->objectName().toStdString();
            bool standsOut = true;
            for (const Side& side : sides) {
                const QRect shown = side.line.intersected(under.rect());
                if (shown.isEmpty()) continue;
                const QColor background = testing::backgroundOf(under, side.band);
                standsOut &= expectStandsOut(target + ", " + side.name,
                                             testing::inkIn(over, shown, background), background);
                ++measured;
            }
            // The first stops of each page to look at, and every stop that falls short.
            if (stop < 2 || !standsOut) {
                QDir().mkpath(::testsupport::screenshotDir());
                over.save(
                    QString(::testsupport::screenshotDir()) + "/" +
                    shotName(QString("ring-%1-%2").arg(QString::fromStdString(page)).arg(stop))
                        .replace(' ', '-') +
                    ".png");
            }
        }
    }
    EXPECT_GE(measured, 20);
    std::cout << figures_.str();
}

// Each page's symbol in the sidebar, on its row as drawn with each page selected in turn: on
// the sidebar and on the selected row's highlight.
TEST_P(MarkContrastTest, EverySidebarSymbolStandsOutFromItsRow) {
    QTreeWidget* sidebar = view->sidebar();
    const int icon = sidebar->iconSize().width();
    for (NavigationItem selected : kPages) {
        view->setSelectedItem(selected);
        ViewModelRig::settle();
        const QImage shot = testing::saveShot(
            view.get(), shotName("sidebar-" + QString::fromStdString(toRawValue(selected))));
        for (int s = 0; s < sidebar->topLevelItemCount(); ++s) {
            QTreeWidgetItem* section = sidebar->topLevelItem(s);
            for (int i = 0; i < section->childCount(); ++i) {
                QTreeWidgetItem* row = section->child(i);
                const QRect rect = sidebar->visualItemRect(row);
                // The symbol at the row's start, before its name; the edges of the highlight
                // left out.
                const QRect symbol(sidebar->viewport()->mapTo(view.get(), rect.topLeft()),
                                   QSize(icon + 4, rect.height()));
                const QRect area = symbol.adjusted(0, 2, 0, -2);
                const QColor background = testing::backgroundOf(shot, area);
                expectStandsOut(
                    row->text(0).toStdString() + (row->isSelected() ? " (selected)" : ""),
                    testing::inkIn(shot, area, background), background);
            }
        }
    }
    std::cout << figures_.str();
}

INSTANTIATE_TEST_SUITE_P(Palettes, MarkContrastTest, ::testing::Values("light", "dark", "darker"));

}  // namespace
}  // namespace parlowen
