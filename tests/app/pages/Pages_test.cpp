// Screenshots of the History page (cards, one without a model name, and both empty states) and
// of the Debug Log page (the notice, the filter bar and a row of each level) on a real X
// server, checked for their texts and for colours at known places.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include "ScreenshotSupport.hpp"
#include "DebugLogger.hpp"
#include "HistoryPageSupport.hpp"
#include "HistoryService.hpp"
#include "TempDir.hpp"
#include "ViewModelTestSupport.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/DebugLogView.hpp"
#include "ui/pages/HistoryCard.hpp"
#include "ui/pages/HistoryView.hpp"

namespace parlowen {
namespace {

using testing::ViewModelRig;

using testing::saveShot;

QPoint inShot(QWidget* root, QWidget* child, QPoint at) { return child->mapTo(root, at); }

bool waitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(
        [&] {
            ViewModelRig::settle();
            return condition();
        },
        10000);
}

void show(QWidget* widget, QSize size) {
    widget->resize(size);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    ViewModelRig::settle();
}

// Counts pixels close to `colour` inside `area` of the shot.
int pixelsNear(const QImage& shot, const QRect& area, const QColor& colour, int tolerance = 40) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <
                tolerance)
                ++count;
        }
    }
    return count;
}

class PagesTest : public ::testing::Test {
  protected:
    ::testsupport::TempDir dir;
    ViewModelRig rig;
};

TEST_F(PagesTest, HistoryWithCardsAndBothEmptyStates) {
    auto store = quorvale::core::TranscriptStore::create((dir.path() / "t.db").string());
    auto service = std::make_shared<HistoryService>(store);
    auto owned = testing::viewModelOver(rig, service);
    TranscriptionViewModel& vm = *owned;
    {
        HistoryView empty(vm);
        show(&empty, {760, 560});
        ASSERT_TRUE(waitFor([&] { return !vm.isLoadingHistory(); }));
        saveShot(&empty, "history-empty");
        EXPECT_EQ(empty.findChild<QLabel*>("emptyTitle")->text(), "No transcriptions yet");
        EXPECT_FALSE(empty.findChild<QWidget*>("clearAllButton")->isVisible());
    }

    store->add_transcript("Please send the quarterly numbers to Anna before Friday.", std::nullopt,
                          std::nullopt);
    store->add_transcript(
        "Meeting notes: the release moves to next week, the installer needs a new icon and the "
        "translations are still missing for two languages.",
        std::nullopt, "ggml-base.bin");
    vm.loadHistory(0);
    ASSERT_TRUE(waitFor([&] { return vm.history().size() == 2; }));
    HistoryView page(vm);
    show(&page, {760, 560});
    ViewModelRig::settle();
    QImage shot = saveShot(&page, "history-cards");
    auto cards = page.cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(page.findChild<QLabel*>("title")->text(), "History");
    EXPECT_EQ(page.findChild<QLabel*>("historyCount")->text(), "(2)");
    EXPECT_TRUE(page.findChild<QWidget*>("clearAllButton")->isVisible());
    EXPECT_EQ(page.findChild<QLineEdit*>("searchField")->placeholderText(),
              "Search transcriptions...");
    EXPECT_NE(cards[0]->findChild<QWidget*>("modelLabel"), nullptr);
    EXPECT_EQ(cards[1]->findChild<QWidget*>("modelLabel"), nullptr);
    for (auto* card : cards) {
        EXPECT_TRUE(card->isVisible());
        EXPECT_GE(card->width(), page.width() - 60);  // spans the page
        // The card is filled with the base colour, not the window's.
        const QPoint inside = inShot(&page, card, QPoint(card->width() / 2, 4));
        EXPECT_EQ(shot.pixelColor(inside), page.palette().color(QPalette::Base))
            << shot.pixelColor(inside).name().toStdString();
        // The delete button's trash is red.
        auto* remove = card->findChild<QWidget*>("deleteButton");
        const QRect area(inShot(&page, remove, QPoint(0, 0)), remove->size());
        EXPECT_GT(pixelsNear(shot, area, ui::kRed, 90), 3);
    }
    // Clear All is drawn in red.
    auto* clearAll = page.findChild<QWidget*>("clearAllButton");
    EXPECT_GT(
        pixelsNear(shot, QRect(inShot(&page, clearAll, {0, 0}), clearAll->size()), ui::kRed, 120),
        3);

    page.setSearchText("nothing like this");
    ASSERT_TRUE(waitFor([&] { return vm.history().empty() && !vm.isLoadingHistory(); }));
    ViewModelRig::settle();
    saveShot(&page, "history-no-results");
    EXPECT_EQ(page.findChild<QLabel*>("emptyTitle")->text(), "No results found");
    EXPECT_EQ(page.findChild<QLabel*>("historyCount")->text(), "(0)");
    EXPECT_TRUE(page.findChild<QWidget*>("clearSearchButton")->isVisible());
}

TEST_F(PagesTest, DebugLogWithNoticeFilterBarAndEachLevel) {
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    defaults->setBool(DebugLogger::kEnabledKey, true);
    DebugLogger logger(dir.path(), defaults);
    logger.log(DebugLogLevel::debug, "Hotkey", "Key state: left Super down");
    logger.log(DebugLogLevel::info, "Audio", "Recording started at 16000 Hz");
    logger.log(DebugLogLevel::warning, "Model", "Model load took longer than expected");
    logger.log(DebugLogLevel::error, "Transcription",
               "Transcription failed: the engine stopped before the recording was finished, "
               "and the partial result was dropped so that nothing half-typed reaches the "
               "focused field");
    defaults->setBool(DebugLogger::kEnabledKey, false);  // the notice shows, the lines stay

    DebugLogViewModel::Log log;
    log.readLines = [&] { return logger.readLines(); };
    log.clear = [&] { logger.clear(); };
    log.logFilePath = QString::fromStdString(logger.logFileURL().string());
    DebugLogView page(std::make_unique<DebugLogViewModel>(log, defaults));
    show(&page, {900, 520});
    ASSERT_TRUE(waitFor([&] { return page.viewModel().entries().size() == 4; }));
    ViewModelRig::settle();
    page.list()->selectionModel()->select(page.list()->model()->index(1, 0),
                                          QItemSelectionModel::Select);
    ViewModelRig::settle();
    const QImage shot = saveShot(&page, "debug-log");

    EXPECT_EQ(page.findChild<QLabel*>("title")->text(), "Debug Log");
    EXPECT_EQ(page.findChild<QLabel*>("entryCount")->text(), "4 entries");
    EXPECT_EQ(page.findChild<QPushButton*>("copyButton")->text(), "Copy (1)");
    EXPECT_TRUE(page.findChild<QWidget*>("loggingNotice")->isVisible());
    EXPECT_TRUE(page.findChild<QLabel*>("noticeText")->text().startsWith("Logging is off"));
    EXPECT_EQ(page.findChild<QComboBox*>("levelPicker")->currentText(), "All Levels");
    EXPECT_EQ(page.findChild<QComboBox*>("categoryPicker")->currentText(), "All Categories");
    EXPECT_GE(page.findChild<QComboBox*>("levelPicker")->width(), 150);
    EXPECT_EQ(page.findChild<QLineEdit*>("searchField")->placeholderText(), "Search...");

    // Each row's level mark is drawn in its colour, in the mark's column.
    auto* list = page.list();
    const std::pair<int, QColor> marks[] = {
        {0, QColor(142, 142, 147)}, {1, ui::kBlue}, {2, ui::kOrange}, {3, ui::kRed}};
    for (const auto& [row, colour] : marks) {
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        const QRect mark(inShot(&page, list->viewport(), rect.topLeft() + QPoint(4 + 90 + 8, 0)),
                         QSize(16, rect.height()));
        EXPECT_GT(pixelsNear(shot, mark, colour, 60), 5) << row;
    }
    // The long error message wraps onto more lines than a one-line row.
    EXPECT_GT(list->visualRect(list->model()->index(3, 0)).height(),
              list->visualRect(list->model()->index(2, 0)).height());
    // The selected row is painted in the highlight colour.
    const QRect selected = list->visualRect(list->model()->index(1, 0));
    const QPoint inRow =
        inShot(&page, list->viewport(), QPoint(selected.right() - 6, selected.top() + 2));
    EXPECT_EQ(shot.pixelColor(inRow), list->palette().color(QPalette::Active, QPalette::Highlight));
}

}  // namespace
}  // namespace parlowen
