// The History page over a real history service and transcript store, headless: paging, search
// as the user types with answers out of order, the empty states, the clear dialog, deleting,
// copying and the card dates.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <cstdlib>
#include <ctime>

#include "HistoryPageSupport.hpp"
#include "dictation/HistoryService.hpp"
#include "PageRunner.hpp"
#include "TempDir.hpp"
#include "ViewModelTestSupport.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "ui/pages/HistoryCard.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/HistoryView.hpp"
#include "workspace/Workspace.hpp"

namespace parlowen {
namespace {

using testing::ViewModelRig;

class HistoryViewTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }

    // Rows "dictation 1" ... "dictation N", newest last; the odd ones also say "apple".
    void fill(int rows) {
        for (int i = 1; i <= rows; ++i) {
            store->add_transcript("dictation " + std::to_string(i) + (i % 2 ? " apple" : ""),
                                  std::nullopt,
                                  i == rows ? std::nullopt : std::optional("ggml-base.bin"));
        }
    }
    // The view model and page, over a service that runs the store on the thread pool, or on
    // the test's command when a runner is given.
    void make(HistoryService::PageRunner runner = {}) {
        service = std::make_shared<HistoryService>(store, nullptr, std::move(runner));
        vm = testing::viewModelOver(rig, service);
        page = std::make_unique<HistoryView>(*vm);
        page->resize(700, 600);
    }
    static bool waitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, 10000);
    }
    bool shown(const char* name) const {
        auto* w = page->findChild<QWidget*>(name);
        return w && w->isVisibleTo(page.get());
    }
    QString text(const char* name) const { return page->findChild<QLabel*>(name)->text(); }
    bool waitForRows(std::size_t rows) {
        return waitFor([&] {
            ViewModelRig::settle();
            return vm->history().size() == rows && !vm->isLoadingHistory();
        });
    }

    ::testsupport::TempDir dir;
    std::shared_ptr<quorvale::core::TranscriptStore> store =
        quorvale::core::TranscriptStore::create((dir.path() / "transcripts.db").string());
    ViewModelRig rig;
    std::shared_ptr<HistoryService> service;
    std::unique_ptr<TranscriptionViewModel> vm;
    std::unique_ptr<HistoryView> page;
};

TEST_F(HistoryViewTest, PagesOf20UntilAll45AreListed) {
    fill(45);
    make();
    ASSERT_TRUE(waitForRows(20));
    EXPECT_EQ(text("historyCount"), "(45)");
    EXPECT_TRUE(shown("clearAllButton"));
    EXPECT_TRUE(shown("cardScroll"));
    ASSERT_FALSE(page->cards().empty());
    EXPECT_LE(page->cards().size(), 20u);  // built as they come into view
    EXPECT_EQ(page->cards().front()->transcript().text, "dictation 45 apple");
    for (std::size_t rows : {40u, 45u}) {
        ASSERT_TRUE(shown("loadMoreButton"));
        page->loadMoreButton()->click();
        ASSERT_TRUE(waitForRows(rows));
    }
    EXPECT_FALSE(shown("loadMoreButton"));
    EXPECT_EQ(vm->history().back().text, "dictation 1 apple");
}

TEST_F(HistoryViewTest, SearchAsTypedShowsTheNewestAnswerAndLoadMoreKeepsSearching) {
    fill(45);
    testing::ManualPageRunner runner;
    make(runner.runner());
    runner.finishAll();
    ASSERT_TRUE(waitForRows(20));

    auto* field = page->findChild<QLineEdit*>("searchField");
    QTest::keyClicks(field, "apple");  // five searches, one per key
    ASSERT_EQ(runner.pending(), 5u);
    EXPECT_FALSE(shown("clearAllButton"));  // hidden while a search is entered
    runner.finishLast();
    for (int i = 0; i < 4; ++i) runner.finish(0);  // "a" ... "appl" answer late
    ASSERT_TRUE(waitForRows(20));
    EXPECT_EQ(vm->historyCount(), 23);
    EXPECT_EQ(text("historyCount"), "(23)");
    EXPECT_FALSE(shown("clearAllButton"));

    // "Load More" asks for further matches, and two quick clicks append one page.
    page->loadMore();
    page->loadMore();
    runner.finishAll();
    ASSERT_TRUE(waitForRows(23));
    for (const auto& t : vm->history()) EXPECT_NE(t.text.find("apple"), std::string::npos);
    EXPECT_FALSE(shown("loadMoreButton"));

    // No match: the search's empty state and a count of 0.
    field->setText("banana");
    runner.finishAll();
    ASSERT_TRUE(waitForRows(0));
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_EQ(text("emptyTitle"), "No results found");
    EXPECT_EQ(text("emptySubtitle"), "Try a different search term");
    EXPECT_EQ(text("historyCount"), "(0)");

    // The clear button empties the field and searches twice: the change and the button.
    page->findChild<QToolButton*>("clearSearchButton")->click();
    EXPECT_EQ(runner.pending(), 2u);
    runner.finishAll();
    ASSERT_TRUE(waitForRows(20));
    EXPECT_EQ(text("historyCount"), "(45)");
    EXPECT_TRUE(shown("clearAllButton"));
    EXPECT_FALSE(shown("clearSearchButton"));
}

TEST_F(HistoryViewTest, EmptyHistoryClearDialogDeleteAndCopy) {
    make();
    ASSERT_TRUE(waitForRows(0));
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_EQ(text("emptyTitle"), "No transcriptions yet");
    EXPECT_EQ(text("emptySubtitle"), "Your transcription history will appear here");
    EXPECT_FALSE(shown("clearAllButton"));

    fill(3);
    vm->loadHistory(0);
    ASSERT_TRUE(waitForRows(3));

    // Copy puts the card's text on the clipboard; delete asks nothing.
    auto cards = page->cards();
    ASSERT_EQ(cards.size(), 3u);
    cards[1]->findChild<QToolButton*>("copyButton")->click();
    EXPECT_EQ(platform::workspace::clipboardString(), "dictation 2");
    cards[1]->findChild<QToolButton*>("deleteButton")->click();
    EXPECT_EQ(page->clearConfirmation(), nullptr);
    ASSERT_TRUE(waitForRows(2));
    EXPECT_EQ(text("historyCount"), "(2)");
    EXPECT_EQ(store->get_count(), 2);

    // "Cancel" changes nothing; "Clear All" empties the store and the list.
    page->findChild<QPushButton*>("clearAllButton")->click();
    QMessageBox* dialog = page->clearConfirmation();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), "Clear History");
    EXPECT_EQ(dialog->informativeText(),
              "This will delete all 2 transcriptions. This cannot be undone.");
    // Wide enough for its title in the window manager's title bar.
    // (Qt sizes a message box from layout requests it handles once the box shows.)
    EXPECT_EQ(dialog->windowTitle(), "Clear History");
    ASSERT_TRUE(waitFor(
        [&] { return dialog->isVisible() && dialog->width() >= ui::titleFitWidth(dialog); }))
        << dialog->width() << " < " << ui::titleFitWidth(dialog);
    dialog->findChild<QPushButton*>("cancelClear")->click();
    ViewModelRig::settle();
    EXPECT_EQ(store->get_count(), 2);
    EXPECT_EQ(vm->history().size(), 2u);

    page->findChild<QPushButton*>("clearAllButton")->click();
    ASSERT_NE(page->clearConfirmation(), nullptr);
    page->clearConfirmation()->findChild<QPushButton*>("confirmClear")->click();
    ASSERT_TRUE(waitForRows(0));
    EXPECT_EQ(store->get_count(), 0);
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_EQ(text("historyCount"), "(0)");
}

// A store that cannot write (a read-only folder): the failed delete is shown on the page,
// the card stays, and "Dismiss" takes the banner away. Other errors are not the page's.
TEST_F(HistoryViewTest, AFailedDeleteIsShownOnThePage) {
    auto history = rig.history;
    history->setRows({testing::transcriptRow(1, "kept"), testing::transcriptRow(2, "also kept")});
    vm = rig.make();
    page = std::make_unique<HistoryView>(*vm);
    page->resize(700, 600);
    ViewModelRig::settle();
    vm->setError("Hotkey: Activate a model first");
    ViewModelRig::settle();
    EXPECT_FALSE(shown("errorBanner"));

    history->failure = std::make_exception_ptr(
        quorvale::core::CoreError::databaseError("attempt to write a readonly database"));
    ASSERT_EQ(page->cards().size(), 2u);
    page->cards()[0]->findChild<QToolButton*>("deleteButton")->click();
    ASSERT_TRUE(waitFor([&] {
        ViewModelRig::settle();
        return shown("errorBanner");
    }));
    EXPECT_EQ(text("errorMessage"), "Failed to delete: Database error");
    EXPECT_EQ(page->cards().size(), 2u);

    page->findChild<QPushButton*>("dismissButton")->click();
    ViewModelRig::settle();
    EXPECT_FALSE(shown("errorBanner"));
    EXPECT_EQ(vm->error(), std::nullopt);
}

// A history file with a row the page cannot read (a text stored as a blob by another writer)
// failed every load of the page. The load moves it aside and copies the rows that still read
// into a new history: the page lists them, its notice (and the Transcribe page's) says where the
// old file went and how many entries were kept, and the page goes on working over the new file.
TEST_F(HistoryViewTest, AHistoryThePageCannotReadIsMovedAsideAndWhatStillReadsShown) {
    fill(3);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "transcripts.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "INSERT INTO transcripts (text, created_at, word_count) VALUES"
                           " (CAST('stored as a blob' AS BLOB), '2100-01-01T00:00:00Z', 4)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    make();
    ASSERT_TRUE(waitFor([&] {
        ViewModelRig::settle();
        return vm->error().has_value() && vm->error()->find("kept") != std::string::npos &&
               !vm->isLoadingHistory();
    }));
    const auto moved = service->movedAsidePath();
    ASSERT_TRUE(moved.has_value());
    const std::string notice = "The transcript history could not be read. It was moved to " +
                               *moved +
                               " and a new history was started. 3 entries were kept; 1 could "
                               "not be read.";
    EXPECT_EQ(*vm->error(), notice);
    EXPECT_FALSE(shown("emptyState"));
    ASSERT_TRUE(waitForRows(3));
    EXPECT_EQ(page->cards().at(0)->transcript().text, "dictation 3 apple");
    EXPECT_TRUE(shown("errorBanner"));
    EXPECT_EQ(text("errorMessage").toStdString(), notice);

    page->findChild<QLineEdit*>("searchField")->setText("dictation");
    ASSERT_TRUE(waitForRows(3));
    store->add_transcript("dictation after the move", std::nullopt, std::nullopt);
    page->findChild<QLineEdit*>("searchField")->setText("dictation after");
    ASSERT_TRUE(waitForRows(1));
    EXPECT_EQ(page->cards().at(0)->transcript().text, "dictation after the move");
    EXPECT_EQ(service->movedAsidePath(), moved);

    page->findChild<QPushButton*>("dismissButton")->click();
    ViewModelRig::settle();
    EXPECT_FALSE(shown("errorBanner"));
    EXPECT_EQ(vm->error(), std::nullopt);
}

TEST_F(HistoryViewTest, CardsShowDateWordsAndModelOnlyWhenKnown) {
    quorvale::core::Transcript row = testing::transcriptRow(1, "hello there");
    row.word_count = 2;
    row.model_name = "ggml-base.bin";
    HistoryCard withModel(row, {}, {});
    EXPECT_EQ(withModel.findChild<QLabel*>("wordsLabelText")->text(), "2 words");
    EXPECT_EQ(withModel.findChild<QLabel*>("modelLabelText")->text(), "ggml-base.bin");
    EXPECT_EQ(withModel.findChild<QTextEdit*>("transcriptText")->toPlainText(), "hello there");
    row.model_name.reset();
    HistoryCard without(row, {}, {});
    EXPECT_EQ(without.findChild<QWidget*>("modelLabel"), nullptr);
    EXPECT_NE(without.findChild<QWidget*>("dateLabel"), nullptr);
}

TEST(HistoryCardDate, BothStoredFormsAsMediumDateAndShortTimeElseAsStored) {
    // A date far from midnight reads the same day in every time zone of the test machines.
    const QString plain = HistoryCard::formattedDate("2025-01-31T12:05:09Z");
    const QString fractional = HistoryCard::formattedDate("2025-01-31T12:05:09.250Z");
    const QString offset = HistoryCard::formattedDate("2025-01-31T14:05:09.250+02:00");
    EXPECT_TRUE(plain.contains("2025")) << plain.toStdString();
    EXPECT_TRUE(plain.contains(":05")) << plain.toStdString();
    EXPECT_NE(plain, "2025-01-31T12:05:09Z");
    EXPECT_EQ(fractional, plain);
    EXPECT_EQ(offset, plain);
    for (const char* stored : {"31/01/2025 12:05", "2025-01-31 12:05:09", "2025-01-31T12:05:09",
                               "2025-13-31T12:05:09Z", "", "yesterday"}) {
        EXPECT_EQ(HistoryCard::formattedDate(stored), QString(stored)) << stored;
    }
}

}  // namespace
}  // namespace parlowen
