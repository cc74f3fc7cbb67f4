// The Debug Log page headless: filters, categories, copying, reads answered out of order,
// repeated lines, the logging switch over a real log in a temporary folder, the clear dialog,
// and the refresh timer that runs only while the page is shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "HistoryPageSupport.hpp"
#include "PageRunner.hpp"
#include "TempDir.hpp"
#include "logging/DebugLogger.hpp"
#include "settings/UserDefaults.hpp"
#include "ui/pages/DebugLogView.hpp"
#include "workspace/Workspace.hpp"

namespace parlowen {
namespace {

using namespace std::chrono;

// Timestamps start from a fixed base plus `ms`, and the id joins the formatted time, raw level,
// category and message with "|". Two entries built with the same four arguments therefore get the
// same id; the rows test relies on this to check that repeats get numbered.
LogEntry entry(int ms, DebugLogLevel level, std::string category, std::string message) {
    LogEntry e;
    e.timestamp = system_clock::time_point(milliseconds(1'700'000'000'000LL + ms));
    e.level = level;
    e.category = std::move(category);
    e.message = std::move(message);
    e.id = DebugLogger::formatTimestamp(e.timestamp) + "|" + std::string(toRawValue(level)) + "|" +
           e.category + "|" + e.message;
    return e;
}

// Each test gets a fresh fake log, settings store and manual runner, and counts how often the
// model reads and clears the log.
class DebugLogPageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }

    // The read copies `fileEntries` when the runner runs the job, not when `loadEntries` is
    // called. So a test that resizes `fileEntries` between queuing and finishing a read decides
    // what that read sees. `clear` empties the same vector, so later reads return nothing.
    std::unique_ptr<DebugLogViewModel> makeModel() {
        DebugLogViewModel::Log log;
        log.readLines = [this] {
            ++reads;
            return LogLines(fileEntries);
        };
        log.clear = [this] {
            ++clears;
            fileEntries.clear();
        };
        // Nothing is written at this path; only the switch test uses a real log file.
        log.logFilePath = "/tmp/parlowen-test/debug.log";
        return std::make_unique<DebugLogViewModel>(log, defaults, runner.runner());
    }
    // `loadEntries` only queues a read on the manual runner. `finishAll` runs it, so the entries
    // are in place when this returns.
    void load(DebugLogViewModel& vm) {
        vm.loadEntries();
        runner.finishAll();
    }
    // Maps the filtered row indices back to messages, in the order the list shows them.
    static std::vector<QString> messages(const DebugLogViewModel& vm) {
        std::vector<QString> out;
        for (const auto index : vm.filteredEntries())
            out.push_back(vm.entries().row(index).message);
        return out;
    }

    // "Audio" and "audio" are separate categories. The "Model" message contains "WARNING", so a
    // search can be checked against the level's text. The last category begins with a two-byte
    // UTF-8 letter.
    std::vector<LogEntry> fileEntries{
        entry(0, DebugLogLevel::info, "Audio", "Recorder started"),
        entry(5, DebugLogLevel::warning, "audio", "Buffer late"),
        entry(9, DebugLogLevel::error, "Model", "Load failed: WARNING in header"),
        entry(12, DebugLogLevel::debug, "Zeta", "tick"),
        entry(20, DebugLogLevel::warning, "\xC3\x89tat", "state changed"),
    };
    // The view model is handed these in-memory settings, so each test starts from empty ones.
    std::shared_ptr<platform::settings::InMemoryDefaults> defaults =
        std::make_shared<platform::settings::InMemoryDefaults>();
    testing::ManualPageRunner runner;
    int reads = 0;
    int clears = 0;
};

TEST_F(DebugLogPageTest, FiltersByExactLevelCategoryAndTextOfMessageOrCategory) {
    auto vm = makeModel();
    load(*vm);
    // Every category, sorted by code point (upper case first, accented letters last), whatever
    // the filter.
    vm->setFilterLevel(DebugLogLevel::error);
    // Code-point order puts upper-case ASCII before lower-case and U+00C9 after both. That gives
    // "Audio" < "Model" < "Zeta" < "audio" < "État". The list holds every category even with an
    // error-only level filter set.
    EXPECT_EQ(vm->categories(), (std::vector<QString>{"Audio", "Model", "Zeta", "audio",
                                                      QString::fromUtf8("\xC3\x89tat")}));
    vm->setFilterLevel(std::nullopt);

    // An empty optional means that filter is off. An empty search string matches every row.
    struct Case {
        std::optional<DebugLogLevel> level;
        std::optional<QString> category;
        QString search;
        std::vector<QString> shown;
    };
    // The level filter is exact: with warning chosen, the error entry is not shown. Searching
    // "AUDIO" matches the two entries by category, case-insensitively. Neither the level word nor
    // the displayed time is searched.
    const Case cases[] = {
        {DebugLogLevel::warning, {}, "", {"Buffer late", "state changed"}},  // not errors
        {{}, "audio", "", {"Buffer late"}},
        {{}, {}, "AUDIO", {"Recorder started", "Buffer late"}},  // the category, any case
        {{}, {}, "buffer", {"Buffer late"}},
        {{}, {}, "warning", {"Load failed: WARNING in header"}},  // not the level's text
        {{}, {}, "00:00", {}},                                    // nor the time
        {DebugLogLevel::info, "Audio", "recorder", {"Recorder started"}},
    };
    // Every case sets all three filters, so nothing carries over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        vm->setFilterLevel(c.level);
        vm->setFilterCategory(c.category);
        vm->setSearchText(c.search);
        EXPECT_EQ(messages(*vm), c.shown);
    }
}

TEST_F(DebugLogPageTest, FiltersMatchTheTextsAsTheListShowsThem) {
    // Entries are kept as UTF-8 and tested without conversion where that gives the same answer;
    // these must still match as the Qt texts do.
    fileEntries = {
        entry(0, DebugLogLevel::info, "Audio", "Held at 300 \u212A"),  // Kelvin sign
        entry(1, DebugLogLevel::info,
              "\xEF\xBB\xBF"
              "Audio",
              "marked"),  // shown without the mark
        entry(2, DebugLogLevel::debug,
              "Stra\xC3\x9F"
              "e",
              "plain ascii message"),
        entry(3, DebugLogLevel::debug, "Model",
              "Gr\xC3\xBC\xC3\x9F"
              "e aus K\xC3\xB6ln"),
    };
    // These rows use characters whose case folding or byte form differs from plain ASCII matching.
    auto vm = makeModel();
    load(*vm);
    struct Case {
        std::optional<QString> category;
        QString search;
        std::vector<QString> shown;
    };
    // "300 k" finds the Kelvin sign because it case-folds to "k". "KÖLN" finds "Köln". "STRAßE"
    // finds a row by its category, not its message. The category filter "Audio" also picks up the
    // category that carries a leading byte-order mark.
    const Case cases[] = {
        {{}, "300 k", {"Held at 300 \u212A"}},  // folds to "k"
        {{},
         QString::fromUtf8("K\xC3\x96LN"),
         {QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                            "e aus K\xC3\xB6ln")}},
        {{},
         QString::fromUtf8("STRA\xC3\x9F"
                           "E"),
         {"plain ascii message"}},
        {{}, "ASCII", {"plain ascii message"}},
        {"Audio", "", {"Held at 300 \u212A", "marked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        vm->setFilterCategory(c.category);
        vm->setSearchText(c.search);
        EXPECT_EQ(messages(*vm), c.shown);
    }
}

// Rows whose ids are equal get "|#n" added, where n is the occurrence count of that id. Entries 0,
// 1 and 3 share an id and become base, base|#2 and base|#3. Entry 2 differs only in its middle
// letter, and entry 4 only in its level, so both keep their plain ids.
TEST(DebugLogRowsTest, NumbersRepeatedLinesAndKeepsLookalikesApart) {
    // Same time, length and both ends: only the middle tells these two apart.
    const std::string a = std::string(40, 'x') + "A" + std::string(40, 'y');
    const std::string b = std::string(40, 'x') + "B" + std::string(40, 'y');
    const std::vector<LogEntry> entries{
        entry(0, DebugLogLevel::info, "Audio", a),
        entry(0, DebugLogLevel::info, "Audio", a),
        entry(0, DebugLogLevel::info, "Audio", b),
        entry(0, DebugLogLevel::info, "Audio", a),
        entry(0, DebugLogLevel::error, "Audio", a),
        entry(7, DebugLogLevel::info, "\xC3\x89t\xF0\x9D\x84\x9E", "x"),
        entry(7, DebugLogLevel::info, "\xC3\x89t\xF0\x9D\x84\x9E", "x"),
    };
    const DebugLogRows rows{LogLines(entries)};
    const auto base = [&](size_t i) { return QString::fromStdString(entries[i].id); };
    const std::vector<QString> expected{base(0), base(0) + "|#2", base(2),        base(0) + "|#3",
                                        base(4), base(5),         base(5) + "|#2"};
    // `idInto` refills one reused buffer with the same id in UTF-8.
    std::string utf8;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows.id(i), expected[i]) << i;
        rows.idInto(i, utf8);
        EXPECT_EQ(QString::fromStdString(utf8), expected[i]) << i;
        EXPECT_EQ(rows.row(i).id, expected[i]) << i;
    }
    // Lengths as Qt counts them: the clef is a surrogate pair.
    EXPECT_TRUE(rows.isAscii(0));
    // An ASCII message's length is its byte count, 40 + 1 + 40 = 81.
    EXPECT_EQ(rows.messageLength(0), a.size());
    EXPECT_FALSE(rows.isAscii(5));
    // The category "É", "t", clef counts 1 + 1 + 2 = 4 UTF-16 units.
    EXPECT_EQ(rows.categoryLength(5), 4u);
    EXPECT_EQ(rows.row(5).category.size(), 4);
}

TEST_F(DebugLogPageTest, CopiesSelectedVisibleRowsInListOrder) {
    // This copy of the last entry lands at index 5 with the same id as index 4, so it becomes that
    // id with "|#2".
    fileEntries.push_back(entry(20, DebugLogLevel::warning, "\xC3\x89tat", "state changed"));
    auto vm = makeModel();
    load(*vm);
    // The repeated line keeps its own id, so it can be selected apart from the first.
    ASSERT_EQ(vm->entries().size(), 6u);
    EXPECT_NE(vm->entries().id(4), vm->entries().id(5));
    std::set<QString> ids;
    // The ids are inserted out of list order. The copied text must still come out in list order:
    // rows 0, 1, 2, 5.
    for (int i : {5, 2, 0, 1}) ids.insert(vm->entries().id(static_cast<size_t>(i)));
    vm->setSelectedIDs(ids);
    std::vector<LogRow> e;
    for (size_t i = 0; i < vm->entries().size(); ++i) e.push_back(vm->entries().row(i));
    // Each line reads "[time] [LEVEL] [category] message". Lines are joined by newlines, with none
    // after the last.
    const QString expected = QStringLiteral(
                                 "[%1] [INFO] [Audio] Recorder started\n"
                                 "[%2] [WARNING] [audio] Buffer late\n"
                                 "[%3] [ERROR] [Model] Load failed: WARNING in header\n"
                                 "[%4] [WARNING] [\u00C9tat] state changed")
                                 .arg(e[0].time, e[1].time, e[2].time, e[5].time);
    EXPECT_EQ(vm->selectedEntriesText(), expected);
    EXPECT_EQ(e[0].time, QString::fromStdString(LogEntry::displayTime(e[0].timestamp)));
    vm->copySelectedEntries();
    EXPECT_EQ(platform::workspace::clipboardString(), expected);

    // Rows the filter hides stay selected but are not copied.
    vm->setFilterLevel(DebugLogLevel::warning);
    EXPECT_EQ(vm->selectedIDs().size(), 4u);
    EXPECT_EQ(vm->selectedEntriesText(),
              QStringLiteral("[%1] [WARNING] [audio] Buffer late\n[%2] [WARNING] [\u00C9tat] "
                             "state changed")
                  .arg(e[1].time, e[5].time));
}

// Trace: the first read sees five entries (change 1). Two more reads are queued; job 1 is the
// newer. It runs after a resize to 3 and is shown (change 2). The older job 0 then reads one entry
// but is dropped. A fresh load sees one entry, which differs (change 3). Reloading the same single
// entry emits nothing.
TEST_F(DebugLogPageTest, OnlyTheNewestReadIsShownAndAnUnchangedLogKeepsTheList) {
    auto vm = makeModel();
    QSignalSpy changes(vm.get(), &DebugLogViewModel::entriesChanged);
    vm->loadEntries();
    runner.finish(0);  // five entries
    vm->loadEntries();
    vm->loadEntries();
    fileEntries.resize(3);
    runner.finish(1);  // the newer read sees three ...
    fileEntries.resize(1);
    runner.finish(0);  // ... and the older one, reading late, is not shown
    EXPECT_EQ(vm->entries().size(), 3u);
    EXPECT_EQ(changes.count(), 2);
    load(*vm);
    EXPECT_EQ(changes.count(), 3);
    load(*vm);
    EXPECT_EQ(changes.count(), 3);  // same entries: untouched
}

TEST_F(DebugLogPageTest, SwitchingLoggingOffDeletesTheLogAndEmptiesTheList) {
    ::testsupport::TempDir dir;
    // Logger and view model share `defaults`, so the switch's write to the enabled key reaches the
    // logger.
    DebugLogger logger(dir.path(), defaults);
    DebugLogViewModel::Log log;
    log.readLines = [&] { return logger.readLines(); };
    log.clear = [&] { logger.clear(); };
    log.logFilePath = QString::fromStdString(logger.logFileURL().string());
    auto owned = std::make_unique<DebugLogViewModel>(log, defaults, runner.runner());
    // Keep a reference before ownership of the model moves into the page.
    auto& vm = *owned;
    DebugLogView page(std::move(owned));
    auto* toggle = page.findChild<QCheckBox*>("loggingSwitch");
    auto* notice = page.findChild<QWidget*>("loggingNotice");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(notice->isVisibleTo(&page));

    toggle->click();  // on: the notice goes at once
    EXPECT_TRUE(defaults->boolForKey(DebugLogger::kEnabledKey));
    EXPECT_FALSE(notice->isVisibleTo(&page));
    logger.log(DebugLogLevel::info, "Audio", "one");
    logger.log(DebugLogLevel::error, "Model", "two");
    vm.loadEntries();
    runner.finishAll();
    ASSERT_EQ(vm.entries().size(), 2u);
    EXPECT_EQ(page.list()->model()->rowCount(), 2);
    EXPECT_EQ(page.findChild<QLabel*>("entryCount")->text(), "2 entries");

    // Turning logging off deletes the file and empties the list at once, without running the
    // runner. The `finishAll` afterwards shows that no pending read refills the list.
    toggle->click();  // off: files gone and list empty within the same action
    EXPECT_FALSE(std::filesystem::exists(logger.logFileURL()));
    EXPECT_TRUE(vm.entries().empty());
    EXPECT_EQ(page.list()->model()->rowCount(), 0);
    EXPECT_TRUE(notice->isVisibleTo(&page));
    runner.finishAll();
    EXPECT_TRUE(vm.entries().empty());
}

TEST_F(DebugLogPageTest, CopyButtonClearDialogAndTimerFollowThePage) {
    DebugLogView page(makeModel());
    auto& vm = page.viewModel();
    load(vm);
    auto* copy = page.findChild<QPushButton*>("copyButton");
    // With nothing selected, the button counts 0 and is disabled. So is the page's single action,
    // which carries the standard Copy shortcut.
    EXPECT_EQ(copy->text(), "Copy (0)");
    EXPECT_FALSE(copy->isEnabled());
    ASSERT_EQ(page.actions().size(), 1);
    EXPECT_EQ(page.actions().front()->shortcut(), QKeySequence(QKeySequence::Copy));
    EXPECT_FALSE(page.actions().front()->isEnabled());
    EXPECT_EQ(page.findChild<QPushButton*>("revealButton")->text(), "Show in File Manager");

    // Selecting in the list selects ids; the count includes rows the filter then hides.
    page.list()->selectAll();
    EXPECT_EQ(copy->text(), "Copy (5)");
    EXPECT_TRUE(page.actions().front()->isEnabled());
    // Index 3 of the level picker is WARNING here. The entry count drops to 2, but the copy count
    // stays 5 because selection is kept by id. The list view selects only the 2 rows it still
    // shows.
    page.findChild<QComboBox*>("levelPicker")->setCurrentIndex(3);  // WARNING
    EXPECT_EQ(page.findChild<QLabel*>("entryCount")->text(), "2 entries");
    EXPECT_EQ(copy->text(), "Copy (5)");
    EXPECT_EQ(page.list()->selectionModel()->selectedRows().size(), 2);
    auto* categories = page.findChild<QComboBox*>("categoryPicker");
    // 6 items: "All Categories" plus the five distinct categories.
    ASSERT_EQ(categories->count(), 6);
    EXPECT_EQ(categories->itemText(0), "All Categories");
    EXPECT_EQ(categories->itemText(1), "Audio");

    // "Cancel" keeps the log; "Clear" deletes it and the list empties.
    page.findChild<QPushButton*>("clearButton")->click();
    ASSERT_NE(page.clearConfirmation(), nullptr);
    EXPECT_EQ(page.clearConfirmation()->text(), "Clear all log entries?");
    page.clearConfirmation()->findChild<QPushButton*>("cancelClear")->click();
    // Lets the dialog's close be processed before checking that "Cancel" cleared nothing.
    QApplication::processEvents();
    EXPECT_EQ(clears, 0);
    page.findChild<QPushButton*>("clearButton")->click();
    page.clearConfirmation()->findChild<QPushButton*>("confirmClear")->click();
    // Runs whatever work the confirmed clear queued on the runner; afterwards the fake log has
    // been cleared exactly once and the list is empty.
    runner.finishAll();
    EXPECT_EQ(clears, 1);
    EXPECT_TRUE(vm.entries().empty());

    // The two-second refresh runs only while the page is shown, and showing reads at once.
    EXPECT_FALSE(page.refreshTimer()->isActive());
    EXPECT_EQ(page.refreshTimer()->interval(), 2000);
    // Reads counted before showing, so exactly one new read must come from `show`.
    const int before = reads;
    page.show();
    EXPECT_TRUE(page.refreshTimer()->isActive());
    runner.finishAll();
    EXPECT_EQ(reads, before + 1);
    page.hide();
    EXPECT_FALSE(page.refreshTimer()->isActive());
}

}  // namespace
}  // namespace parlowen
