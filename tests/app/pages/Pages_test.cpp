// Screenshots of the History page (cards, one without a model name, and both empty states) and
// of the Debug Log page (the notice, the filter bar, a row of each level and the audio summary
// with its emoji) on a real X server, checked for their texts and for colours at known places.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QRawFont>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QTreeWidget>
#include <QWheelEvent>

#include <future>

#include "ContrastSupport.hpp"
#include "HistoryPageSupport.hpp"
#include "ScreenshotSupport.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "UserHands.hpp"
#include "ViewModelTestSupport.hpp"
#include "dictation/HistoryService.hpp"
#include "logging/DebugLogger.hpp"
#include "models/ActiveModelManager.hpp"
#include "models/ModelService.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "shell/LaunchModelRestore.hpp"
#include "ui/ContentView.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/DebugLogView.hpp"
#include "ui/pages/HistoryCard.hpp"
#include "ui/pages/HistoryView.hpp"
#include "ui/pages/TranscriptionView.hpp"
#include "workspace/Workspace.hpp"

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

    // ... and reads at 4.5:1 on the window.
    const QColor window = page.palette().color(QPalette::Window);
    const QColor red =
        testing::inkIn(shot, QRect(inShot(&page, clearAll, {0, 0}), clearAll->size()), window);
    EXPECT_GE(testing::contrastRatio(red, window), 4.5) << red.name().toStdString();

    // The question before clearing: its title has room, its buttons show.
    static_cast<QPushButton*>(clearAll)->click();
    QMessageBox* dialog = page.clearConfirmation();
    ASSERT_NE(dialog, nullptr);
    // Qt sizes a message box from layout requests it handles once the box shows, and the X
    // server's answer to a resize can arrive later still: wait for the size, then look.
    ASSERT_TRUE(waitFor(
        [&] { return dialog->isVisible() && dialog->width() >= ui::titleFitWidth(dialog); }))
        << dialog->width() << " < " << ui::titleFitWidth(dialog);
    saveShot(dialog, "history-clear-dialog");
    dialog->findChild<QPushButton*>("cancelClear")->click();
    ViewModelRig::settle();

    page.setSearchText("nothing like this");
    ASSERT_TRUE(waitFor([&] { return vm.history().empty() && !vm.isLoadingHistory(); }));
    ViewModelRig::settle();
    saveShot(&page, "history-no-results");
    EXPECT_EQ(page.findChild<QLabel*>("emptyTitle")->text(), "No results found");
    EXPECT_EQ(page.findChild<QLabel*>("historyCount")->text(), "(0)");
    EXPECT_TRUE(page.findChild<QWidget*>("clearSearchButton")->isVisible());
}

// After a restart the saved dictations are there before the page is: opened from the sidebar
// of a window at its first size, the page scrolls to its last card at once, by bar and wheel.
TEST_F(PagesTest, HistoryOpenedAfterARestartScrollsToEveryEntry) {
    auto store = quorvale::core::TranscriptStore::create((dir.path() / "t.db").string());
    const char* texts[] = {
        "Please send the quarterly numbers to Anna before Friday.",
        "Remind me to call the plumber about the kitchen tap tomorrow morning.",
        "The release moves to next week; the installer still needs its new icon.",
        "Shopping list: oat milk, two lemons, rye bread and coffee beans.",
        "Draft reply: thanks for the invitation, I can join on Thursday after three.",
        "Last one: check that the backup of the photo folder finished overnight.",
    };
    for (const char* text : texts) store->add_transcript(text, std::nullopt, "ggml-base.bin");
    auto owned = testing::viewModelOver(rig, std::make_shared<HistoryService>(store));
    TranscriptionViewModel& vm = *owned;
    ASSERT_TRUE(waitFor([&] { return vm.history().size() == 6 && !vm.isLoadingHistory(); }));

    ContentView window(vm, *rig.activeModels);
    show(&window, {800, 600});
    auto* sidebar = window.sidebar();
    const QRect row = sidebar->visualItemRect(sidebar->topLevelItem(0)->child(1));
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, row.center());
    auto* page = qobject_cast<HistoryView*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    auto* scroll = page->findChild<QScrollArea*>("cardScroll");
    QScrollBar* bar = scroll->verticalScrollBar();
    // Every card is built and the bar's range reaches the last one.
    const auto lastReachable = [&] {
        const auto cards = page->cards();
        if (cards.size() != 6 || !bar->isVisible()) return false;
        const QWidget* last = cards.back();
        const int bottom = last->mapTo(scroll->widget(), QPoint(0, last->height())).y();
        return bar->maximum() + scroll->viewport()->height() >= bottom;
    };
    EXPECT_TRUE(waitFor(lastReachable)) << page->cards().size() << " cards, bar "
                                        << bar->isVisible() << " up to " << bar->maximum();
    saveShot(&window, "history-after-restart");

    // The wheel scrolls down, to the end.
    const QPoint centre = scroll->viewport()->rect().center();
    QWheelEvent wheel(centre, scroll->viewport()->mapToGlobal(centre), QPoint(), QPoint(0, -360),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll->viewport(), &wheel);
    EXPECT_TRUE(waitFor([&] { return bar->value() > 0; }));
    bar->setValue(bar->maximum());
    ViewModelRig::settle();
    saveShot(&window, "history-after-restart-end");
    const QRect last(page->cards().back()->mapTo(scroll->viewport(), QPoint()),
                     page->cards().back()->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(last));
}

// The launch's saved model, held loading by the test until it lets it end: meanwhile the
// Transcribe page says which model loads, by the name the Models page gives it, and not that no
// model is active. Loaded, it says neither; after a failed load, that none is active.
TEST_F(PagesTest, TranscribePageSaysWhichModelLoadsAtLaunch) {
    struct Case {
        TranscriptionEngineKind engine;
        const char* file;  // Whisper only
        const char* loading;
        bool fails;
    };
    const Case cases[] = {
        {TranscriptionEngineKind::whisper, "ggml-large-v3-turbo.bin", "Loading Large Turbo...",
         false},
        {TranscriptionEngineKind::whisper, "ggml-small.bin", "Loading Small...", true},
        {TranscriptionEngineKind::parakeet, "", "Loading Parakeet v3...", false},
    };
    parlowen::testsupport::silenceWhisperLogs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loading);
        ::testsupport::TempDir folder;
        const auto modelsDir = folder.path() / "models";
        auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
        defaults->setString(ActiveModelManager::activeEngineKey, toRawValue(c.engine));
        if (c.engine == TranscriptionEngineKind::whisper) {
            testing::addTinyCatalogueModel(modelsDir, c.file);
            defaults->setString(ActiveModelManager::selectedModelKey, c.file);
        }
        // The Whisper load waits on the worker until the test lets it go on, or fail.
        std::promise<bool> release;
        std::shared_future<bool> released = release.get_future().share();
        bool releasedYet = false;
        const auto letGo = [&](bool fail) {
            if (!std::exchange(releasedYet, true)) release.set_value(fail);
        };
        ModelService::Options options;
        options.modelsDirectory = modelsDir;
        options.defaults = defaults;
        options.log = rig.log.sink();
        options.loadWhisperModel = [released](quorvale::core::AudioProcessor& processor,
                                              const std::string& path) {
            if (released.get()) throw std::runtime_error("the model file could not be read");
            processor.load_whisper_model(path);
        };
        auto parakeet = std::make_shared<testing::FakeParakeetEngine>();
        if (c.fails) parakeet->loadError = std::make_exception_ptr(std::runtime_error("no"));
        auto service = std::make_shared<ModelService>(
            quorvale::core::AudioProcessor::create(),
            quorvale::core::ModelDownloader::create(modelsDir.string()), nullptr, options);
        // A failed check below ends the case: the held load must still end before the service.
        const auto unhold = qScopeGuard([&] { letGo(false); });
        ActiveModelManager manager(
            defaults,
            ActiveModelManager::Services{
                [parakeet]() -> std::shared_ptr<ParakeetEngineControl> { return parakeet; },
                [service]() -> std::shared_ptr<ModelServiceProtocol> { return service; }},
            rig.log.sink());
        auto services = rig.services();
        services.modelService = service;
        TranscriptionViewModel::Options vmOptions;
        vmOptions.activeModelManager = &manager;
        vmOptions.defaults = defaults;
        vmOptions.log = rig.log.sink();
        TranscriptionViewModel vm(services, vmOptions);
        ContentView window(vm, manager);
        show(&window, {800, 600});
        QWidget* page = window.currentPage();
        ASSERT_NE(qobject_cast<TranscriptionView*>(page), nullptr);
        const auto shown = [&](const char* name) {
            auto* widget = page->findChild<QWidget*>(name);
            return widget && widget->isVisibleTo(page);
        };
        const auto saying = [&](const QString& text) {
            const auto labels = page->findChildren<QLabel*>();
            return std::any_of(labels.begin(), labels.end(), [&](QLabel* label) {
                return label->isVisibleTo(page) && label->text() == text;
            });
        };
        auto* start = page->findChild<QPushButton*>("startButton");

        bool launched = false;
        restoreModelsAtLaunch(
            LaunchModelServices{nullptr, service, parakeet}, manager, [&] { launched = true; },
            rig.log.sink());
        EXPECT_TRUE(waitFor([&] { return saying(c.loading); }));
        EXPECT_FALSE(shown("modelNotice"));
        EXPECT_FALSE(start->isEnabled());
        saveShot(&window,
                 QString("transcribe-loading-%1")
                     .arg(QString(c.loading).section(' ', 1).remove("...").replace(' ', '-')));

        if (c.engine == TranscriptionEngineKind::parakeet) {
            ASSERT_EQ(parakeet->pendingLoads.size(), 1u);
            parakeet->finishLoad();
        } else {
            letGo(c.fails);
        }
        ASSERT_TRUE(waitFor([&] { return launched && !saying(c.loading); }));
        ASSERT_TRUE(waitFor([&] { return start->isEnabled() != c.fails; }));
        EXPECT_EQ(shown("modelNotice"), c.fails);
    }
}

// A word wider than its card (a pasted link, a key: 1,504 characters without a break) wraps
// anywhere: at each window size every card fits the list, its copy and trash in view. The text
// copied, by the card's button or from a selection, is the saved text exactly, and a screen
// reader reads it unchanged.
TEST_F(PagesTest, HistoryWrapsAWordWiderThanItsCard) {
    std::string word;
    for (int i = 0; word.size() < 1504; ++i) word += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    auto store = quorvale::core::TranscriptStore::create((dir.path() / "t.db").string());
    // The longest model name of the catalogue, on both.
    store->add_transcript("Please send the quarterly numbers to Anna before Friday.", std::nullopt,
                          "ggml-large-v3-turbo.bin");
    store->add_transcript(word, std::nullopt, "ggml-large-v3-turbo.bin");
    auto owned = testing::viewModelOver(rig, std::make_shared<HistoryService>(store));
    TranscriptionViewModel& vm = *owned;
    ASSERT_TRUE(waitFor([&] { return vm.history().size() == 2 && !vm.isLoadingHistory(); }));

    testing::UserHands hands;
    ASSERT_TRUE(hands.ok());
    ContentView window(vm, *rig.activeModels, NavigationItem::history);
    auto* page = qobject_cast<HistoryView*>(window.currentPage());
    ASSERT_NE(page, nullptr);
    auto* scroll = page->findChild<QScrollArea*>("cardScroll");
    const QSize sizes[] = {{800, 600}, {ContentView::minimumWidth, ContentView::minimumHeight}};
    for (const QSize size : sizes) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        window.resize(size);
        ASSERT_TRUE(testing::UserHands::bringUp(&window));
        ASSERT_TRUE(waitFor([&] { return window.size() == size && page->cards().size() == 2; }));
        saveShot(&window,
                 QStringLiteral("history-long-word-%1x%2").arg(size.width()).arg(size.height()));
        const QRect list = scroll->viewport()->rect();
        for (HistoryCard* card : page->cards()) {
            SCOPED_TRACE(card->transcript().text.substr(0, 20));
            EXPECT_LE(card->mapTo(scroll->viewport(), QPoint(card->width(), 0)).x(),
                      list.right() + 1)
                << "card " << card->width() << " wide, list " << list.width();
            for (const char* name : {"copyButton", "deleteButton"}) {
                auto* button = card->findChild<QWidget*>(name);
                const QRect at(button->mapTo(scroll->viewport(), QPoint()), button->size());
                EXPECT_GE(at.left(), 0) << name;
                EXPECT_LE(at.right(), list.right()) << name;
            }
        }
        // The long text takes as many lines as it needs, within the card.
        QWidget* text = page->cards().front()->findChild<QWidget*>("transcriptText");
        const QFontMetrics metrics = text->fontMetrics();
        EXPECT_LE(text->width(), page->cards().front()->width());
        EXPECT_GE(text->height(), metrics.horizontalAdvance(QString::fromStdString(word)) /
                                      text->width() * metrics.lineSpacing());
    }

    // The text selected by the keyboard and copied; then the card's copy button, reached by Tab
    // and pressed.
    HistoryCard* card = page->cards().front();
    ASSERT_EQ(card->transcript().text, word);
    QClipboard* clipboard = QApplication::clipboard();
    QWidget* text = card->findChild<QWidget*>("transcriptText");
    QWidget* copy = card->findChild<QWidget*>("copyButton");
    clipboard->clear();
    ASSERT_TRUE(hands.click(text));
    ASSERT_TRUE(text->hasFocus());
    ASSERT_TRUE(hands.key("a", {"Control_L"}));
    ASSERT_TRUE(hands.key("c", {"Control_L"}));
    ASSERT_TRUE(waitFor([&] { return !clipboard->text().isEmpty(); }));
    EXPECT_EQ(clipboard->text().toStdString(), word);
    clipboard->clear();
    ASSERT_TRUE(hands.tabTo(copy));
    ASSERT_TRUE(testing::focusComesIntoSight(&window));
    saveShot(&window, "history-long-word-copy-focused");
    ASSERT_TRUE(hands.key("space"));
    ASSERT_TRUE(waitFor([&] { return !clipboard->text().isEmpty(); }));
    EXPECT_EQ(clipboard->text().toStdString(), word);
    // What a screen reader reads of it.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(text);
    ASSERT_NE(read, nullptr);
    QAccessibleTextInterface* readText = read->textInterface();
    const QString heard =
        readText ? readText->text(0, readText->characterCount()) : read->text(QAccessible::Name);
    EXPECT_EQ(heard.toStdString(), word);
    EXPECT_FALSE(read->text(QAccessible::Name).isEmpty());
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
    // The time of an unselected row is small secondary text: 4.5:1 on the list.
    {
        const QRect rect = list->visualRect(list->model()->index(0, 0));
        const QRect time(inShot(&page, list->viewport(), rect.topLeft() + QPoint(4, 0)),
                         QSize(90, rect.height()));
        const QColor base = list->palette().color(QPalette::Base);
        const QColor ink = testing::inkIn(shot, time, base);
        EXPECT_GE(testing::contrastRatio(ink, base), 4.5) << ink.name().toStdString();
    }
    // The long error message wraps onto more lines than a one-line row.
    EXPECT_GT(list->visualRect(list->model()->index(3, 0)).height(),
              list->visualRect(list->model()->index(2, 0)).height());
    // The selected row is painted in the highlight colour.
    const QRect selected = list->visualRect(list->model()->index(1, 0));
    const QPoint inRow =
        inShot(&page, list->viewport(), QPoint(selected.right() - 6, selected.top() + 2));
    EXPECT_EQ(shot.pixelColor(inRow), list->palette().color(QPalette::Active, QPalette::Highlight));

    // No file manager and no folder handler: "Show in File Manager" says where the file is.
    platform::workspace::setFolderOpener([](const QString&) { return false; });
    page.findChild<QPushButton*>("revealButton")->click();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] {
        box = page.findChild<QMessageBox*>("nothingOpened");
        return box && box->isVisible();
    }));
    platform::workspace::setFolderOpener({});
    EXPECT_EQ(box->text(), "No file manager could be opened. The log file is at:\n" +
                               QString::fromStdString(logger.logFileURL().string()));
    saveShot(box, "debug-log-no-file-manager");
    box->accept();
}

// Rows with a long category badge and long messages show every line they are tall for, the
// first one included, inside the row; and the list follows new entries while at its end.
TEST_F(PagesTest, DebugLogRowsKeepTheirTextAndTheListFollowsTheEnd) {
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    defaults->setBool(DebugLogger::kEnabledKey, true);
    DebugLogger logger(dir.path(), defaults);
    const std::string words =
        "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
        "oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu ";
    logger.log(DebugLogLevel::info, "quorvale_core::models::downloader", words + words + words);
    logger.log(DebugLogLevel::info, "quorvale_core::models::downloader", "short one");
    logger.log(DebugLogLevel::warning, "Audio", words);

    DebugLogViewModel::Log log;
    log.readLines = [&] { return logger.readLines(); };
    log.clear = [&] { logger.clear(); };
    log.logFilePath = QString::fromStdString(logger.logFileURL().string());
    DebugLogView page(std::make_unique<DebugLogViewModel>(log, defaults));
    show(&page, {820, 560});
    ASSERT_TRUE(waitFor([&] { return page.viewModel().entries().size() == 3; }));
    ViewModelRig::settle();
    const QImage shot = saveShot(&page, "debug-log-long-rows");

    auto* list = page.list();
    const QFont mono = [&] {
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPointSizeF(list->font().pointSizeF() * 0.85);
        return f;
    }();
    const int lineHeight = QFontMetrics(mono).lineSpacing();
    const QColor background = list->palette().color(QPalette::Base);
    // Pixels of ink (far from the background) in a strip of the row's message column.
    auto ink = [&](const QRect& row, int line) {
        const QRect strip(
            inShot(&page, list->viewport(),
                   QPoint(row.left() + row.width() / 2, row.top() + 4 + line * lineHeight)),
            QSize(row.width() / 2 - 12, lineHeight));
        int count = 0;
        for (int y = strip.top(); y <= strip.bottom(); ++y)
            for (int x = strip.left(); x <= strip.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                count += std::abs(c.lightness() - background.lightness()) > 80;
            }
        return count;
    };
    const struct {
        int row;
        int lines;
    } expected[] = {{0, 3}, {1, 1}, {2, 2}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.row);
        const QRect rect = list->visualRect(list->model()->index(e.row, 0));
        EXPECT_EQ(rect.height(), e.lines * lineHeight + 8);
        EXPECT_LE(rect.right(), list->viewport()->width());
        // Every line the row is tall for carries text, the first as much as the last.
        if (e.lines > 1) {
            for (int line = 0; line < e.lines; ++line) EXPECT_GT(ink(rect, line), 20) << line;
        }
    }

    // Many more entries: the list scrolls to show the newest while it is at its end.
    for (int i = 0; i < 60; ++i)
        logger.log(DebugLogLevel::debug, "Hotkey", "Key " + std::to_string(i));
    page.viewModel().loadEntries();
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_TRUE(
        waitFor([&] { return page.viewModel().entries().size() == 63 && bar->maximum() > 0; }));
    ASSERT_TRUE(waitFor([&] { return bar->value() == bar->maximum(); }));
    saveShot(&page, "debug-log-following");
    // Scrolled up by the user, it stays put when more arrive.
    bar->setValue(0);
    for (int i = 0; i < 5; ++i)
        logger.log(DebugLogLevel::debug, "Hotkey", "More " + std::to_string(i));
    page.viewModel().loadEntries();
    ASSERT_TRUE(waitFor([&] { return page.viewModel().entries().size() == 68; }));
    ViewModelRig::settle();
    EXPECT_EQ(bar->value(), 0);
    // Back at the end, it follows again.
    bar->setValue(bar->maximum());
    for (int i = 0; i < 5; ++i)
        logger.log(DebugLogLevel::debug, "Hotkey", "Last " + std::to_string(i));
    const int before = bar->maximum();
    page.viewModel().loadEntries();
    ASSERT_TRUE(waitFor([&] { return page.viewModel().entries().size() == 73; }));
    ASSERT_TRUE(waitFor([&] { return bar->maximum() > before && bar->value() == bar->maximum(); }));
}

// The audio summary's line begins with a microphone emoji: it is drawn as the colour glyph of
// an installed emoji font, not as the box of a missing glyph.
TEST_F(PagesTest, DebugLogDrawsTheMicrophoneOfTheAudioSummary) {
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    defaults->setBool(DebugLogger::kEnabledKey, true);
    DebugLogger logger(dir.path(), defaults);
    const QString message = QStringLiteral(
        "\U0001F3A4 Audio stats: 2.40s, avg_energy=0.004210, peak=0.3120, threshold=0.0025");
    logger.log(DebugLogLevel::info, "quorvale_core::audio::processor", message.toStdString());
    DebugLogViewModel::Log log;
    log.readLines = [&] { return logger.readLines(); };
    log.clear = [&] { logger.clear(); };
    log.logFilePath = QString::fromStdString(logger.logFileURL().string());
    DebugLogView page(std::make_unique<DebugLogViewModel>(log, defaults));
    show(&page, {820, 420});
    ASSERT_TRUE(waitFor([&] { return page.viewModel().entries().size() == 1; }));
    ViewModelRig::settle();
    const QImage shot = saveShot(&page, "debug-log-audio-stats");
    auto* list = page.list();
    const QRect row = list->visualRect(list->model()->index(0, 0));
    const QPoint rowAt = inShot(&page, list->viewport(), row.topLeft());
    // The microphone and its neighbours, eight times as large, for a look.
    shot.copy(QRect(rowAt.x() + 280, rowAt.y(), 60, row.height()))
        .scaled(480, row.height() * 8)
        .save(QString(::testsupport::screenshotDir()) + "/debug-log-audio-stats-zoom.png");

    // The font the row's text falls back to for the microphone has a glyph for it.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(list->font().pointSizeF() * 0.85);
    QTextLayout layout(message, mono);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const auto runs = layout.glyphRuns(0, 2);
    ASSERT_FALSE(runs.isEmpty());
    const QRawFont font = runs.front().rawFont();
    EXPECT_TRUE(font.supportsCharacter(char32_t(0x1F3A4))) << font.familyName().toStdString();

    // Drawn in colour: past the time and the level's mark (a blue dot for information), the
    // row has tinted pixels (the microphone's blue-grey head), which neither the grey badge nor
    // the black text has.
    const QRect past(rowAt + QPoint(130, 0), QSize(row.width() - 130, row.height()));
    int coloured = 0;
    for (int y = past.top(); y <= past.bottom(); ++y)
        for (int x = past.left(); x <= past.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            coloured += std::max({c.red(), c.green(), c.blue()}) -
                            std::min({c.red(), c.green(), c.blue()}) >
                        20;
        }
    // The head is small at the caption size: about ten pixels; none without the colour font.
    EXPECT_GE(coloured, 5);
}

// A dictation typed but not saved (another program held the history locked past the wait):
// the Transcribe page says so on its banner, whole and readable.
TEST_F(PagesTest, TranscribePageShowsAFailedSave) {
    rig.models->setLoaded(true, "ggml-base.bin");
    const std::string path = (dir.path() / "transcripts.db").string();
    auto service = std::make_shared<HistoryService>(quorvale::core::TranscriptStore::create(path));
    auto owned = testing::viewModelOver(rig, service);
    TranscriptionViewModel& vm = *owned;
    TranscriptionView page(vm, *rig.activeModels);
    show(&page, {560, 560});
    ASSERT_FALSE(page.findChild<QWidget*>("errorBanner")->isVisible());

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    bool finished = false;
    service->saveTranscript("Please send the numbers to Anna.", std::nullopt,
                            [&](Outcome<quorvale::core::Transcript>) { finished = true; });
    // The store waits out its busy timeout first.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            ViewModelRig::settle();
            return finished && vm.error().has_value();
        },
        60000));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ViewModelRig::settle();

    const QImage shot = saveShot(&page, "transcribe-save-failed");
    auto* banner = page.findChild<QWidget*>("errorBanner");
    auto* message = page.findChild<QLabel*>("errorMessage");
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(message->text(), "Typed but not saved to history: Database error");
    const QRect inPage(message->mapTo(&page, QPoint(0, 0)), message->size());
    EXPECT_TRUE(page.rect().contains(inPage));
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    EXPECT_GE(message->width(), message->fontMetrics().horizontalAdvance(message->text()));
    const QColor tint = shot.pixelColor(banner->mapTo(&page, QPoint(banner->width() / 2, 3)));
    const QColor ink = testing::inkIn(shot, inPage, tint);
    EXPECT_GE(testing::contrastRatio(ink, tint), 4.5) << ink.name().toStdString();
}

}  // namespace
}  // namespace parlowen
