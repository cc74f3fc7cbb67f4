// The pages driven by hand through the X server, as a user drives them: the focus is put on a
// control by a real click or by Tab, then the control is pressed by a click, Space or Return.
// What a page does then (a card removed, a list rebuilt, a button disabled) moves the focus
// and scrolls the page, which a widget's click() never sets off. After every action the test
// is still running (the page did not end the process), the page shows what it should, and the
// focus is on a control the user can see.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

#include "DownloadGate.hpp"
#include "HistoryPageSupport.hpp"
#include "PageRunner.hpp"
#include "ScreenshotSupport.hpp"
#include "TempDir.hpp"
#include "UserHands.hpp"
#include "ViewModelTestSupport.hpp"
#include "dictation/HistoryService.hpp"
#include "logging/DebugLogger.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "ui/ContentView.hpp"
#include "ui/onboarding/OnboardingView.hpp"
#include "ui/pages/DebugLogView.hpp"
#include "ui/pages/HistoryCard.hpp"
#include "ui/pages/HistoryView.hpp"
#include "ui/pages/ManagedModelRow.hpp"
#include "ui/pages/ModelsView.hpp"
#include "ui/settings/NamedPromptRow.hpp"
#include "ui/settings/NamedPromptsListView.hpp"

namespace parlowen {
namespace {

using testing::focusComesIntoSight;
using testing::UserHands;
using testing::ViewModelRig;

bool eventually(const std::function<bool()>& condition) {
    return QTest::qWaitFor(
        [&] {
            ViewModelRig::settle();
            return condition();
        },
        10000);
}

// A history service that notes the ids it is asked to delete.
class NotingHistoryService : public HistoryService {
  public:
    using HistoryService::HistoryService;
    void deleteTranscript(std::int64_t id, Completion<void> done) override {
        asked.push_back(id);
        HistoryService::deleteTranscript(id, std::move(done));
    }
    std::vector<std::int64_t> asked;
};

// The main window's content over a real history of `rows` entries (by default "entry 1 of the
// week" the oldest), in a window as small as the application allows unless `windowSize` says
// otherwise, History opened by a click in the sidebar.
class HistoryByHandTest : public ::testing::Test {
  protected:
    void open(int rows, HistoryService::PageRunner runner = {}) {
        for (int i = 1; i <= rows; ++i)
            store->add_transcript(entryText(i), std::nullopt, "ggml-base.bin");
        service = std::make_shared<NotingHistoryService>(store, nullptr, std::move(runner));
        vm = testing::viewModelOver(rig, service);
        view = std::make_unique<ContentView>(*vm, *rig.activeModels);
        view->resize(windowSize);
        ASSERT_TRUE(hands.ok());
        ASSERT_TRUE(UserHands::bringUp(view.get()));
        QTreeWidget* sidebar = view->sidebar();
        const QRect row = sidebar->visualItemRect(sidebar->topLevelItem(0)->child(1));
        ASSERT_TRUE(hands.click(sidebar->viewport(), row.center()));
        page = qobject_cast<HistoryView*>(view->currentPage());
        ASSERT_NE(page, nullptr);
        scroll = page->findChild<QScrollArea*>("cardScroll");
    }
    bool listed(std::size_t rows) {
        return eventually([&] { return vm->history().size() == rows && !vm->isLoadingHistory(); });
    }
    // Scrolls down as the user does with the bar until "Load More" is in view.
    bool scrollToLoadMore() {
        QPushButton* more = page->loadMoreButton();
        return eventually([&] {
            QScrollBar* bar = scroll->verticalScrollBar();
            // Each step down builds more cards, which take their place only after it.
            if (bar->value() != bar->maximum()) {
                bar->setValue(bar->maximum());
                return false;
            }
            const QRect at(more->mapTo(scroll->viewport(), QPoint()), more->size());
            return more->isVisible() && scroll->viewport()->rect().contains(at);
        });
    }
    QWidget* cardControl(std::size_t card, const char* name) {
        return page->cards().at(card)->findChild<QWidget*>(name);
    }

    std::function<std::string(int)> entryText = [](int i) {
        return "entry " + std::to_string(i) + " of the week";
    };
    QSize windowSize{ContentView::minimumWidth, ContentView::minimumHeight};
    ::testsupport::TempDir dir;
    std::shared_ptr<quorvale::core::TranscriptStore> store =
        quorvale::core::TranscriptStore::create((dir.path() / "transcripts.db").string());
    ViewModelRig rig;
    std::shared_ptr<NotingHistoryService> service;
    std::unique_ptr<TranscriptionViewModel> vm;
    std::unique_ptr<ContentView> view;
    HistoryView* page = nullptr;
    QScrollArea* scroll = nullptr;
    UserHands hands;
};

// "Load More" by a click and then by Space: each time the next page is listed, and the focus
// goes to the first entry it brought, in view.
TEST_F(HistoryByHandTest, LoadMoreTwiceByClickAndBySpace) {
    ASSERT_NO_FATAL_FAILURE(open(60));
    ASSERT_TRUE(listed(20));
    ASSERT_TRUE(scrollToLoadMore());
    ASSERT_TRUE(hands.click(page->loadMoreButton()));
    ASSERT_TRUE(listed(40));
    EXPECT_TRUE(focusComesIntoSight(view.get()));
    EXPECT_TRUE(page->cards().at(20)->isAncestorOf(QApplication::focusWidget()));
    testing::saveShot(view.get(), "history-by-hand-load-more-click");

    ASSERT_TRUE(hands.tabTo(page->loadMoreButton()));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(listed(60));
    EXPECT_TRUE(focusComesIntoSight(view.get()));
    EXPECT_TRUE(page->cards().at(40)->isAncestorOf(QApplication::focusWidget()));
    EXPECT_FALSE(page->loadMoreButton()->isVisible());
    testing::saveShot(view.get(), "history-by-hand-load-more-space");
}

// A card's delete button pressed by Space after Tab: the entry goes, the focus moves to the
// card that took its place, or to the one before when it was the last; with none left, to the
// search field.
TEST_F(HistoryByHandTest, DeleteTheFocusedCardAndTheLastCard) {
    ASSERT_NO_FATAL_FAILURE(open(3));
    ASSERT_TRUE(listed(3));
    ASSERT_TRUE(hands.click(cardControl(0, "transcriptText")));
    ASSERT_TRUE(hands.tabTo(cardControl(0, "deleteButton")));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(listed(2));
    ASSERT_TRUE(focusComesIntoSight(view.get()));
    EXPECT_EQ(QApplication::focusWidget(), cardControl(0, "deleteButton"));
    EXPECT_EQ(page->cards().at(0)->transcript().text, "entry 2 of the week");

    // The last card: the one before it takes the focus.
    ASSERT_TRUE(hands.tabTo(cardControl(1, "deleteButton")));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(listed(1));
    ASSERT_TRUE(focusComesIntoSight(view.get()));
    EXPECT_EQ(QApplication::focusWidget(), cardControl(0, "deleteButton"));

    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(listed(0));
    ASSERT_TRUE(focusComesIntoSight(view.get()));
    EXPECT_EQ(QApplication::focusWidget(), page->findChild<QLineEdit*>("searchField"));
    testing::saveShot(view.get(), "history-by-hand-all-deleted");
}

// "Clear All" by Tab and Space, confirmed by Tab and Space in the question: the list empties
// and the focus is on the search field.
TEST_F(HistoryByHandTest, ClearAllByTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(open(25));
    ASSERT_TRUE(listed(20));
    auto* clearAll = page->findChild<QPushButton*>("clearAllButton");
    ASSERT_TRUE(hands.click(cardControl(0, "transcriptText")));
    ASSERT_TRUE(hands.tabTo(clearAll, true));
    ASSERT_TRUE(hands.key("space"));
    QMessageBox* question = page->clearConfirmation();
    ASSERT_NE(question, nullptr);
    ASSERT_TRUE(eventually([&] { return question->isActiveWindow(); }));
    ASSERT_TRUE(hands.tabTo(question->findChild<QPushButton*>("confirmClear")));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(listed(0));
    // The window manager's part: the window is active again once the question is gone.
    ASSERT_TRUE(UserHands::bringUp(view.get()));
    EXPECT_EQ(store->get_count(), 0);
    EXPECT_TRUE(focusComesIntoSight(view.get()));
    testing::saveShot(view.get(), "history-by-hand-cleared");
}

// A search typed, and Tab pressed into the old list before the answer comes: the answer
// replaces the card that has the focus, which goes on to the first match.
TEST_F(HistoryByHandTest, SearchAnsweredWhileACardHasTheFocus) {
    testing::ManualPageRunner runner;
    ASSERT_NO_FATAL_FAILURE(open(30, runner.runner()));
    runner.finishAll();
    ASSERT_TRUE(listed(20));
    auto* field = page->findChild<QLineEdit*>("searchField");
    ASSERT_TRUE(hands.click(field));
    for (const char* key : {"1", "2"}) ASSERT_TRUE(hands.key(key));
    ASSERT_EQ(field->text(), "12");
    ASSERT_TRUE(hands.tabTo(cardControl(1, "copyButton")));
    runner.finishAll();
    ASSERT_TRUE(listed(1));
    EXPECT_EQ(page->cards().at(0)->transcript().text, "entry 12 of the week");
    ASSERT_TRUE(focusComesIntoSight(view.get()));
    EXPECT_EQ(QApplication::focusWidget(), cardControl(0, "copyButton"));

    // And back: the field emptied by its clear button, pressed while the card has the focus.
    ASSERT_TRUE(hands.click(page->findChild<QToolButton*>("clearSearchButton")));
    runner.finishAll();
    ASSERT_TRUE(listed(20));
    EXPECT_TRUE(focusComesIntoSight(view.get()));
}

// The first Shift+Tab from the sidebar goes to the page's last control, "Load More" below the
// cards: the page scrolls down to it, though reaching it builds more cards above it.
TEST_F(HistoryByHandTest, ShiftTabFromTheSidebarShowsLoadMore) {
    ASSERT_NO_FATAL_FAILURE(open(26));
    ASSERT_TRUE(listed(20));
    ASSERT_TRUE(hands.click(view->sidebar()->viewport(),
                            view->sidebar()
                                ->visualItemRect(view->sidebar()->topLevelItem(0)->child(1))
                                .center()));
    ASSERT_TRUE(view->sidebar()->hasFocus());
    ASSERT_TRUE(hands.key("Tab", {"Shift_L"}));
    ASSERT_EQ(QApplication::focusWidget(), page->loadMoreButton());
    EXPECT_TRUE(focusComesIntoSight(view.get()));
    testing::saveShot(view.get(), "history-by-hand-shift-tab");
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(listed(26));
    EXPECT_TRUE(focusComesIntoSight(view.get()));
}

// A double-click on a card's trash deletes that entry alone, however long the page takes. The
// first click deletes it and the next card moves up under the pointer; the second press comes
// within the double-click interval of the first by the X server's clock, after the list has
// changed, and deletes nothing. A press once the interval is over deletes the next entry.
TEST_F(HistoryByHandTest, ADoubleClickOnATrashDeletesOneEntry) {
    // Long enough for the list to change between the two presses on a busy machine.
    const int interval = 2000;
    const int systemInterval = QApplication::doubleClickInterval();
    QApplication::setDoubleClickInterval(interval);
    const auto restore = qScopeGuard([&] { QApplication::setDoubleClickInterval(systemInterval); });
    ASSERT_NO_FATAL_FAILURE(open(5));
    ASSERT_TRUE(listed(5));
    const std::int64_t first = page->cards().at(0)->transcript().id;
    const std::int64_t second = page->cards().at(1)->transcript().id;
    QWidget* trash = cardControl(0, "deleteButton");
    const QPoint spot = trash->mapToGlobal(trash->rect().center());
    const std::size_t firstPress = hands.pressTimes().size();
    const auto sinceFirst = [&] {
        return hands.pressTimes().back() - hands.pressTimes().at(firstPress);
    };

    ASSERT_TRUE(hands.click(trash));
    ASSERT_EQ(service->asked, std::vector<std::int64_t>{first});
    ASSERT_TRUE(eventually([&] { return page->cards().at(0)->transcript().id == second; }));
    trash = cardControl(0, "deleteButton");
    ASSERT_TRUE(QRect(trash->mapToGlobal(QPoint()), trash->size()).contains(spot));
    // The pointer stays where it pressed.
    ASSERT_TRUE(hands.click(trash, trash->mapFromGlobal(spot)));
    ASSERT_LT(sinceFirst(), static_cast<std::uint64_t>(interval))
        << "the list changed after the interval";
    EXPECT_EQ(service->asked, std::vector<std::int64_t>{first});

    // The X server holds the press back until the interval is over: a click is a click again.
    ASSERT_TRUE(hands.click(trash, trash->mapFromGlobal(spot), interval));
    ASSERT_GE(sinceFirst(), static_cast<std::uint64_t>(interval));
    EXPECT_EQ(service->asked, (std::vector<std::int64_t>{first, second}));
    ASSERT_TRUE(listed(3));
    EXPECT_EQ(store->get_count(), 3);
    EXPECT_EQ(vm->error(), std::nullopt);
    EXPECT_TRUE(focusComesIntoSight(view.get()));
    testing::saveShot(view.get(), "history-by-hand-double-click-delete");
}

// A double-click on a control that stays is the control's own: a word of the search selected.
TEST_F(HistoryByHandTest, ADoubleClickInTheSearchFieldSelectsAWord) {
    ASSERT_NO_FATAL_FAILURE(open(3));
    ASSERT_TRUE(listed(3));
    auto* field = page->findChild<QLineEdit*>("searchField");
    field->setText("entry of");
    ASSERT_TRUE(hands.click(field));
    field->setCursorPosition(field->text().size());
    const QPoint inFirstWord(field->fontMetrics().horizontalAdvance("en") + 4, field->height() / 2);
    ASSERT_TRUE(hands.doubleClick(field, 200, inFirstWord));
    EXPECT_EQ(field->selectedText().toStdString(), "entry");
}

// An entry deleted behind the page's back (another program on the same history): its trash
// takes it off the list as a delete does, with no error.
TEST_F(HistoryByHandTest, AnEntryAlreadyGoneLeavesTheListWithoutAnError) {
    ASSERT_NO_FATAL_FAILURE(open(3));
    ASSERT_TRUE(listed(3));
    quorvale::core::TranscriptStore::create((dir.path() / "transcripts.db").string())
        ->delete_transcript(page->cards().at(0)->transcript().id);
    ASSERT_TRUE(hands.click(cardControl(0, "deleteButton")));
    ASSERT_TRUE(eventually([&] { return vm->history().size() == 2 || vm->error(); }));
    EXPECT_EQ(vm->error(), std::nullopt);
    EXPECT_EQ(page->findChild<QLabel*>("historyCount")->text().toStdString(), "(2)");
    EXPECT_FALSE(page->findChild<QWidget*>("errorBanner")->isVisible());
    EXPECT_EQ(page->cards().at(0)->transcript().text, "entry 2 of the week");
}

// Sixty entries of mixed lengths ("Entry 1: ..." the oldest): most of one short line, every
// seventh of about three lines in a window 800 wide. In each window size, every entry is
// reached.
class HistoryReachTest : public HistoryByHandTest, public ::testing::WithParamInterface<QSize> {
  protected:
    void SetUp() override {
        windowSize = GetParam();
        entryText = [](int i) {
            const char* lines[] = {
                "call the plumber about the kitchen tap tomorrow morning before work",
                "send the quarterly numbers to Anna before Friday, with the notes",
                "buy oat milk, two lemons, rye bread and coffee beans on the way home"};
            std::string text = "Entry " + std::to_string(i) + ": ";
            if (i % 7 == 0)
                return text +
                       "the meeting moves to Thursday afternoon, the draft of the report goes "
                       "to Anna and Tom before then, the numbers for the second quarter still "
                       "need a last check against the invoices from the spring, and the "
                       "installer needs its new icon and the missing translations before the "
                       "release can be tagged";
            return text + lines[i % 3];
        };
        ASSERT_NO_FATAL_FAILURE(open(60));
        ASSERT_TRUE(listed(20));
    }
    // The text of the last card that shows in the view, or nothing.
    std::string lastCardInView() const {
        std::string last;
        for (HistoryCard* card : page->cards()) {
            const QRect at(card->mapTo(scroll->viewport(), QPoint()), card->size());
            if (card->isVisible() && scroll->viewport()->rect().intersects(at))
                last = card->transcript().text;
        }
        return last;
    }
    bool inView(QWidget* widget) const {
        const QRect at(widget->mapTo(scroll->viewport(), QPoint()), widget->size());
        return widget->isVisible() && scroll->viewport()->rect().contains(at);
    }
    // Turns the wheel down until two turns in a row leave the list at the end of its range.
    ::testing::AssertionResult wheelToTheEnd() {
        QScrollBar* bar = scroll->verticalScrollBar();
        for (int turns = 0, still = 0; turns < 500; ++turns) {
            const int before = bar->value();
            if (auto turned = hands.wheel(scroll->viewport(), 3); !turned) return turned;
            ViewModelRig::settle();
            still = bar->value() == before && bar->value() == bar->maximum() ? still + 1 : 0;
            if (still == 2) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the wheel never reached the end";
    }
};

// The wheel down to the end, and "Load More" clicked there while entries remain, until all are
// listed: the last card in view is then "Entry 1".
TEST_P(HistoryReachTest, TheWheelAndLoadMoreReachTheOldestEntry) {
    for (std::size_t listedRows = 20;; listedRows += 20) {
        ASSERT_TRUE(wheelToTheEnd());
        if (listedRows == 60) break;
        ASSERT_TRUE(inView(page->loadMoreButton()))
            << listedRows << " listed, the last card in view is " << lastCardInView();
        ASSERT_TRUE(hands.click(page->loadMoreButton()));
        ASSERT_TRUE(listed(listedRows + 20));
    }
    EXPECT_EQ(lastCardInView(), entryText(1));
    EXPECT_FALSE(page->loadMoreButton()->isVisible());
    testing::saveShot(view.get(), QStringLiteral("history-by-hand-wheel-to-entry-1-%1x%2")
                                      .arg(windowSize.width())
                                      .arg(windowSize.height()));
}

// Tab from the first card through every card, Space on "Load More" where it comes: the focus
// reaches "Entry 1"'s last control, always in view.
TEST_P(HistoryReachTest, TabReachesTheOldestEntry) {
    ASSERT_TRUE(hands.click(cardControl(0, "transcriptText")));
    std::string reached;
    for (int presses = 0; presses < 500; ++presses) {
        QWidget* focus = QApplication::focusWidget();
        if (focus == page->loadMoreButton()) {
            const std::size_t rows = vm->history().size();
            ASSERT_TRUE(hands.key("space"));
            ASSERT_TRUE(listed(rows + 20));
            continue;
        }
        const auto cards = page->cards();
        const auto card = std::find_if(cards.begin(), cards.end(),
                                       [&](HistoryCard* c) { return c->isAncestorOf(focus); });
        ASSERT_TRUE(card != cards.end())
            << "Tab left the list after " << reached << ", with " << cards.size() << " of "
            << vm->history().size() << " cards built";
        reached = (*card)->transcript().text;
        ASSERT_TRUE(focusComesIntoSight(view.get())) << reached;
        if (reached == entryText(1) && focus->objectName() == "deleteButton") break;
        ASSERT_TRUE(hands.key("Tab"));
    }
    EXPECT_EQ(reached, entryText(1));
    EXPECT_EQ(QApplication::focusWidget(),
              page->cards().back()->findChild<QWidget*>("deleteButton"));
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, HistoryReachTest,
                         ::testing::Values(QSize(800, 600), QSize(600, 500), QSize(1024, 700)),
                         [](const ::testing::TestParamInfo<QSize>& size) {
                             return std::to_string(size.param.width()) + "x" +
                                    std::to_string(size.param.height());
                         });

// Two Whisper models: "ggml-base.bin" on disk, "ggml-small.bin" downloaded through the gate.
class GatedModelFiles : public WhisperModelFiles {
  public:
    explicit GatedModelFiles(std::shared_ptr<testing::Gate> gate, bool smallOnDisk = false)
        : gate_(std::move(gate)), smallOnDisk_(smallOnDisk) {}
    std::vector<quorvale::core::ModelInfoWithStatus> availableModels() override {
        std::lock_guard lock(mutex_);
        return {{"ggml-base.bin", "", 142000000, "Base model", baseOnDisk_},
                {"ggml-small.bin", "", 660000000, "Small model", smallOnDisk_}};
    }
    void download(const std::string&,
                  std::shared_ptr<quorvale::core::DownloadProgressCallback> callback,
                  std::stop_token stop) override {
        gate_->run(stop, [&](const testing::Report& r) {
            callback->on_progress(quorvale::core::DownloadProgress::downloading(
                static_cast<std::uint64_t>(r.downloaded), static_cast<std::uint64_t>(r.total)));
        });
        std::lock_guard lock(mutex_);
        smallOnDisk_ = true;
    }
    void remove(const std::string& name) override {
        std::lock_guard lock(mutex_);
        (name == "ggml-base.bin" ? baseOnDisk_ : smallOnDisk_) = false;
    }

  private:
    std::shared_ptr<testing::Gate> gate_;
    std::mutex mutex_;
    bool baseOnDisk_ = true;
    bool smallOnDisk_;
};

// Models over gated files, as the Models page and the onboarding have them.
struct GatedModels {
    explicit GatedModels(bool smallOnDisk)
        : files(std::make_shared<GatedModelFiles>(gate, smallOnDisk)) {
        deps.makeDownloader = [f = files] { return f; };
        deps.parakeetFolder = dir.path() / "parakeet";
        deps.parakeetComplete = [](const std::filesystem::path&) { return false; };
        deps.downloadParakeet = [](bool, const std::function<void(double)>&, std::stop_token) {};
        deps.isActivating = [](const std::string&) { return false; };
        deps.registry = &registry;
    }
    ::testsupport::TempDir dir;
    std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
    std::shared_ptr<GatedModelFiles> files;
    ModelDownloadRegistry registry;
    ModelsViewModelDependencies deps;
};

// The Models page: "Activate" by a click, a download started by Tab and Space whose progress
// ticks and end rebuild the cards under the focus, and "Delete" by Tab and Space.
TEST(ModelsByHandTest, ActivateDownloadAndDelete) {
    ViewModelRig rig;
    auto vm = rig.make();
    GatedModels models(false);
    auto& gate = models.gate;
    ModelsView page(*vm, *rig.activeModels, std::make_unique<ModelsViewModel>(models.deps));
    page.resize(ContentView::minimumWidth, ContentView::minimumHeight);
    UserHands hands;
    ASSERT_TRUE(hands.ok());
    ASSERT_TRUE(UserHands::bringUp(&page));
    const auto card = [&](const char* id) { return page.findChild<ManagedModelRow*>(id); };
    const auto control = [&](const char* id, const char* name) -> QWidget* {
        ManagedModelRow* row = card(id);
        return row ? row->findChild<QWidget*>(name) : nullptr;
    };
    ASSERT_TRUE(eventually([&] { return control("whisper:ggml-base.bin", "activateButton"); }));

    ASSERT_TRUE(hands.click(control("whisper:ggml-base.bin", "activateButton")));
    ASSERT_TRUE(eventually([&] { return rig.activeModels->activeFilename() == "ggml-base.bin"; }));
    EXPECT_TRUE(focusComesIntoSight(&page));

    ASSERT_TRUE(eventually([&] { return control("whisper:ggml-small.bin", "downloadButton"); }));
    ASSERT_TRUE(hands.tabTo(control("whisper:ggml-small.bin", "downloadButton")));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(eventually([&] { return control("whisper:ggml-small.bin", "downloadBar"); }));
    EXPECT_TRUE(focusComesIntoSight(&page));
    QWidget* during = QApplication::focusWidget();
    for (const double part : {0.25, 0.5, 0.75}) {
        gate->push(testing::Report{part * 100, 100});
        ASSERT_TRUE(eventually([&] { return page.viewModel().downloadProgress == part; }));
        EXPECT_EQ(QApplication::focusWidget(), during) << part;
        EXPECT_TRUE(focusComesIntoSight(&page)) << part;
    }
    testing::saveShot(&page, "models-by-hand-downloading");
    gate->push(testing::Finish{});
    ASSERT_TRUE(eventually([&] { return control("whisper:ggml-small.bin", "activateButton"); }));
    EXPECT_TRUE(focusComesIntoSight(&page));
    EXPECT_EQ(QApplication::focusWidget(), control("whisper:ggml-small.bin", "activateButton"));

    ASSERT_TRUE(hands.tabTo(control("whisper:ggml-small.bin", "deleteButton")));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(eventually([&] { return control("whisper:ggml-small.bin", "downloadButton"); }));
    EXPECT_TRUE(focusComesIntoSight(&page));
    EXPECT_TRUE(card("whisper:ggml-small.bin")->isAncestorOf(QApplication::focusWidget()));
    testing::saveShot(&page, "models-by-hand-deleted");
}

// What a double-click lands on: a control whose first click puts another control in its place.
// On a busy page, the History list is rebuilt and the page is busy for longer than the
// double-click interval after, so that the second press is handled late.
enum class Replaced { modelsTrash, getStarted, historyTrash, historyTrashOnABusyPage };

// A double-click, its second press `gap` ms after the first by the X server's clock, acts once
// on the control it was aimed at: the second press never acts on what the first click put
// under the pointer.
class DoubleClickTest : public HistoryByHandTest,
                        public ::testing::WithParamInterface<std::tuple<Replaced, int>> {
  protected:
    // Double-clicks `target` and checks that the presses came as the case wants them.
    void doubleClick(QWidget* target) {
        const int gap = std::get<1>(GetParam());
        const int interval = QApplication::doubleClickInterval();
        ASSERT_GT(interval, 390) << "the system's interval is too short for the cases";
        ASSERT_TRUE(hands.doubleClick(target, static_cast<unsigned long>(gap)));
        const auto& presses = hands.pressTimes();
        ASSERT_GE(presses.size(), 2u);
        const auto apart = static_cast<std::int64_t>(presses.back() - presses[presses.size() - 2]);
        ASSERT_GE(apart, gap);
        // A loaded machine can hold the X server back past the interval: then the presses made
        // no double-click, and the case starts again.
        spacedPastTheInterval_ = apart >= interval;
        if (spacedPastTheInterval_)
            std::cout << "the X server spaced the presses " << apart
                      << " ms apart, no double-click: trying again\n";
    }

    // Everything a case made, gone, and the hands at rest again, for the case to start anew.
    void startAgain() {
        spacedPastTheInterval_ = false;
        view.reset();
        vm.reset();
        service.reset();
        store->clear_all();
        hands.comeToRest();
    }

    bool spacedPastTheInterval_ = false;

    // A downloaded Small that is not active: its trash deletes the file, and the card offers
    // "Download" where the trash was.
    void modelsTrash() {
        GatedModels models(true);
        auto dictation = rig.make();
        ModelsView page(*dictation, *rig.activeModels,
                        std::make_unique<ModelsViewModel>(models.deps));
        page.resize(ContentView::minimumWidth, ContentView::minimumHeight);
        ASSERT_TRUE(hands.ok());
        ASSERT_TRUE(UserHands::bringUp(&page));
        const auto control = [&](const char* name) -> QWidget* {
            auto* row = page.findChild<ManagedModelRow*>("whisper:ggml-small.bin");
            return row ? row->findChild<QWidget*>(name) : nullptr;
        };
        ASSERT_TRUE(eventually([&] { return control("deleteButton"); }));
        ASSERT_NO_FATAL_FAILURE(doubleClick(control("deleteButton")));
        if (spacedPastTheInterval_) return;
        EXPECT_EQ(page.viewModel().downloadingModel, std::nullopt);
        ASSERT_TRUE(eventually([&] { return control("downloadButton"); }));
        // The press that was dropped left nothing pressed.
        EXPECT_FALSE(static_cast<QAbstractButton*>(control("downloadButton"))->isDown());
        EXPECT_FALSE(models.files->availableModels()[1].is_downloaded);
        EXPECT_EQ(models.gate->started(), 0);
        EXPECT_EQ(page.viewModel().error, std::nullopt);
        EXPECT_FALSE(page.findChild<QWidget*>("errorBanner")->isVisible());
    }

    // The welcome step's "Get Started": the Microphone step's "Continue" comes in its place.
    void getStarted() {
        GatedModels models(false);
        auto dictation = rig.make();
        OnboardingView flow(
            *dictation, [] {}, std::make_unique<ModelsViewModel>(models.deps));
        flow.resize(600, 560);
        ASSERT_TRUE(hands.ok());
        ASSERT_TRUE(UserHands::bringUp(&flow));
        ASSERT_NO_FATAL_FAILURE(doubleClick(flow.stepView()->findChild<QWidget*>("getStarted")));
        if (spacedPastTheInterval_) return;
        EXPECT_EQ(flow.currentStep(), 1);
        EXPECT_EQ(flow.stepView()->objectName().toStdString(), "microphoneStep");
        auto* next = flow.stepView()->findChild<QAbstractButton*>("continue");
        ASSERT_NE(next, nullptr);
        EXPECT_FALSE(next->isDown());
    }

    // The first card's trash: the second card moves up in its place.
    void historyTrash(bool busy) {
        ASSERT_NO_FATAL_FAILURE(open(5));
        ASSERT_TRUE(listed(5));
        if (busy) {
            // Once, after the page's own rebuild: the list has changed when the second press
            // is handled, long after the press itself.
            QObject::connect(
                vm.get(), &TranscriptionViewModel::historyChanged, page, [done = false]() mutable {
                    if (std::exchange(done, true)) return;
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(QApplication::doubleClickInterval() + 100));
                });
        }
        const std::int64_t first = page->cards().at(0)->transcript().id;
        ASSERT_NO_FATAL_FAILURE(doubleClick(cardControl(0, "deleteButton")));
        if (spacedPastTheInterval_) return;
        // Asked again for the same entry when the second press came before the list changed.
        EXPECT_EQ(std::set<std::int64_t>(service->asked.begin(), service->asked.end()),
                  std::set<std::int64_t>{first});
        ASSERT_TRUE(listed(4));
        EXPECT_EQ(store->get_count(), 4);
        EXPECT_EQ(vm->error(), std::nullopt);
    }
};

TEST_P(DoubleClickTest, ActsOnceOnTheControlItWasAimedAt) {
    for (int attempt = 1;; ++attempt) {
        switch (std::get<0>(GetParam())) {
            case Replaced::modelsTrash:
                modelsTrash();
                break;
            case Replaced::getStarted:
                getStarted();
                break;
            case Replaced::historyTrash:
                historyTrash(false);
                break;
            case Replaced::historyTrashOnABusyPage:
                historyTrash(true);
                break;
        }
        if (HasFailure() || !spacedPastTheInterval_) return;
        ASSERT_LT(attempt, 10) << "the X server never spaced the presses within the interval";
        startAgain();
    }
}

std::string doubleClickCaseName(const ::testing::TestParamInfo<DoubleClickTest::ParamType>& info) {
    const char* names[] = {"ModelsTrash", "GetStarted", "HistoryTrash", "HistoryTrashOnABusyPage"};
    return names[static_cast<int>(std::get<0>(info.param))] + std::string("_") +
           std::to_string(std::get<1>(info.param)) + "ms";
}

INSTANTIATE_TEST_SUITE_P(
    Controls, DoubleClickTest,
    ::testing::Combine(::testing::Values(Replaced::modelsTrash, Replaced::getStarted,
                                         Replaced::historyTrash, Replaced::historyTrashOnABusyPage),
                       ::testing::Values(50, 200, 390)),
    doubleClickCaseName);

// General: a prompt added by Tab and Space, named, and deleted by its own delete button.
TEST(GeneralByHandTest, AddAndDeleteAPrompt) {
    ViewModelRig rig;
    auto vm = rig.make();
    ContentView view(*vm, *rig.activeModels, NavigationItem::general);
    view.resize(ContentView::minimumWidth, ContentView::minimumHeight);
    UserHands hands;
    ASSERT_TRUE(hands.ok());
    ASSERT_TRUE(UserHands::bringUp(&view));
    QWidget* page = view.currentPage();
    auto* add = page->findChild<QPushButton*>("addPrompt");
    ASSERT_NE(add, nullptr);
    const auto cards = [&] { return page->findChildren<NamedPromptRow*>(); };
    const std::size_t before = rig.prompts->prompts().size();
    ASSERT_TRUE(hands.tabTo(add));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(eventually([&] { return rig.prompts->prompts().size() == before + 1; }));
    EXPECT_TRUE(focusComesIntoSight(&view));
    NamedPromptRow* added = nullptr;
    for (NamedPromptRow* row : cards())
        if (row->promptID() == rig.prompts->prompts().back().id) added = row;
    ASSERT_NE(added, nullptr);
    // The new card's name is ready to be typed over.
    EXPECT_EQ(QApplication::focusWidget(), added->nameField());
    ASSERT_TRUE(hands.key("m"));
    ASSERT_TRUE(eventually([&] { return rig.prompts->prompts().back().name == "m"; }));

    ASSERT_TRUE(hands.tabTo(added->findChild<QWidget*>("delete")));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(eventually([&] { return rig.prompts->prompts().size() == before; }));
    EXPECT_TRUE(focusComesIntoSight(&view));
    // The focus stays on the page, on the card now in the deleted one's place.
    const auto& rows = page->findChild<NamedPromptsListView*>()->rows();
    ASSERT_EQ(rows.size(), before);
    EXPECT_EQ(QApplication::focusWidget(), rows.front()->nameField());
    testing::saveShot(&view, "general-by-hand-prompt-deleted");
}

// Debug Log: the level filter changed by the keyboard, a search typed, and the log cleared by
// Tab and Space through the question.
TEST(DebugLogByHandTest, FilterSearchAndClear) {
    ::testsupport::TempDir dir;
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    defaults->setBool(DebugLogger::kEnabledKey, true);
    DebugLogger logger(dir.path(), defaults);
    for (int i = 0; i < 30; ++i) {
        logger.log(i % 3 ? DebugLogLevel::info : DebugLogLevel::warning, i % 2 ? "Audio" : "Model",
                   "line " + std::to_string(i));
    }
    DebugLogViewModel::Log log;
    log.readLines = [&] { return logger.readLines(); };
    log.clear = [&] { logger.clear(); };
    log.logFilePath = QString::fromStdString(logger.logFileURL().string());
    DebugLogView page(std::make_unique<DebugLogViewModel>(log, defaults));
    page.resize(ContentView::minimumWidth, ContentView::minimumHeight);
    UserHands hands;
    ASSERT_TRUE(hands.ok());
    ASSERT_TRUE(UserHands::bringUp(&page));
    DebugLogViewModel& vm = page.viewModel();
    ASSERT_TRUE(eventually([&] { return vm.entries().size() == 30; }));

    auto* level = page.findChild<QWidget*>("levelPicker");
    ASSERT_TRUE(hands.tabTo(level));
    ASSERT_TRUE(hands.key("Down"));
    ASSERT_TRUE(eventually([&] { return vm.filteredEntries().size() < 30; }));
    EXPECT_TRUE(focusComesIntoSight(&page));

    auto* search = page.findChild<QLineEdit*>("searchField");
    ASSERT_TRUE(hands.click(search));
    for (const char* key : {"l", "i", "n", "e", "space", "2"}) ASSERT_TRUE(hands.key(key));
    ASSERT_TRUE(eventually([&] { return search->text() == "line 2"; }));
    EXPECT_TRUE(focusComesIntoSight(&page));

    ASSERT_TRUE(hands.tabTo(page.findChild<QPushButton*>("clearButton")));
    ASSERT_TRUE(hands.key("space"));
    QMessageBox* question = nullptr;
    ASSERT_TRUE(eventually([&] {
        question = page.findChild<QMessageBox*>("clearConfirmation");
        return question && question->isActiveWindow();
    }));
    ASSERT_TRUE(hands.tabTo(question->findChild<QPushButton*>("confirmClear")));
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(eventually([&] { return vm.entries().size() == 0; }));
    // The window manager's part: the window is active again once the question is gone.
    ASSERT_TRUE(UserHands::bringUp(&page));
    EXPECT_TRUE(focusComesIntoSight(&page));
    testing::saveShot(&page, "debug-log-by-hand-cleared");
}

}  // namespace
}  // namespace parlowen
