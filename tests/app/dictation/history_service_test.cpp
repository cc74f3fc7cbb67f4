#include <gtest/gtest.h>

#include <sqlite3.h>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>

#include "LogRecorder.hpp"
#include "PageRunner.hpp"
#include "ServiceTestSupport.hpp"
#include "TempDir.hpp"
#include "common/ErrorDescription.hpp"
#include "dictation/HistoryService.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {
namespace {

using quorvale::core::CoreError;
using quorvale::core::Transcript;
using testing::Awaited;
using testing::EventLoop;

class HistoryServiceTest : public ::testing::Test {
  protected:
    // 45 rows "dictation 1" ... "dictation 45"; every third, from the first, also says "apple".
    void fill(int rows = 45) {
        for (int i = 1; i <= rows; ++i) {
            store->add_transcript("dictation " + std::to_string(i) + (i % 3 == 1 ? " apple" : ""),
                                  std::nullopt, "ggml-base.bin");
        }
    }

    template <typename T>
    Outcome<T> await(const std::function<void(Completion<T>)>& operation) {
        Awaited<T> awaited;
        operation(awaited.completion());
        EXPECT_TRUE(awaited.wait());
        return *awaited.outcome;
    }
    Outcome<void> load(std::int32_t offset) {
        return await<void>([&](auto done) { service.loadHistory(offset, done); });
    }
    Outcome<void> search(const std::string& query, std::int32_t offset) {
        return await<void>([&](auto done) { service.searchHistory(query, offset, done); });
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& t : service.history()) out.push_back(t.text);
        return out;
    }

    EventLoop loop;
    ::testsupport::TempDir dir;
    std::shared_ptr<quorvale::core::TranscriptStore> store =
        quorvale::core::TranscriptStore::create((dir.path() / "transcripts.db").string());
    HistoryService service{store};
};

TEST_F(HistoryServiceTest, PagesOf20AppendUntilTheHistoryEnds) {
    ASSERT_TRUE(load(0).ok());  // empty store
    EXPECT_TRUE(service.history().empty());
    EXPECT_EQ(service.historyCount(), 0);

    fill();
    QSignalSpy loading(&service, &HistoryService::isLoadingChanged);
    for (auto [offset, shown] : {std::pair{0, 20}, {20, 40}, {40, 45}}) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(load(offset).ok());
        EXPECT_EQ(service.history().size(), static_cast<std::size_t>(shown));
        EXPECT_EQ(service.historyCount(), 45);
        EXPECT_FALSE(service.isLoading());
    }
    EXPECT_EQ(loading.count(), 6);  // raised and lowered once per load
    EXPECT_EQ(service.history().front().text, "dictation 45");
    EXPECT_EQ(service.history().back().text, "dictation 1 apple");

    // Offset 0 starts over.
    ASSERT_TRUE(load(0).ok());
    EXPECT_EQ(service.history().size(), 20u);
}

TEST_F(HistoryServiceTest, SearchPagesThroughMatchesAndAnEmptySearchBringsAllBack) {
    fill();
    ASSERT_TRUE(search("APPLE", 0).ok());  // case-insensitive
    EXPECT_EQ(service.historyCount(), 15);
    EXPECT_EQ(service.history().size(), 15u);
    EXPECT_EQ(texts().front(), "dictation 43 apple");

    ASSERT_TRUE(search("dictation", 0).ok());
    ASSERT_TRUE(search("dictation", 20).ok());
    EXPECT_EQ(service.history().size(), 40u);
    EXPECT_EQ(service.historyCount(), 45);

    ASSERT_TRUE(search("banana", 0).ok());
    EXPECT_TRUE(service.history().empty());
    EXPECT_EQ(service.historyCount(), 0);

    ASSERT_TRUE(load(0).ok());
    EXPECT_EQ(service.history().size(), 20u);
    EXPECT_EQ(service.historyCount(), 45);
}

TEST_F(HistoryServiceTest, SaveDeleteAndClearChangeTheListOnlyAfterTheStoreAgrees) {
    fill();
    ASSERT_TRUE(load(0).ok());

    const auto saved = await<Transcript>(
        [&](auto done) { service.saveTranscript("a new one", "ggml-small.bin", done); });
    ASSERT_TRUE(saved.ok());
    EXPECT_GT(saved.value().id, 45);
    EXPECT_EQ(saved.value().duration_ms, std::nullopt);
    EXPECT_EQ(service.history().size(), 21u);
    EXPECT_EQ(service.history().front(), saved.value());
    EXPECT_EQ(service.historyCount(), 46);

    // A row that exists but is not shown: the list stays, the count drops.
    const auto shown = service.history();
    ASSERT_TRUE(await<void>([&](auto done) { service.deleteTranscript(1, done); }).ok());
    EXPECT_EQ(service.history(), shown);
    EXPECT_EQ(service.historyCount(), 45);

    // A shown row leaves the list.
    ASSERT_TRUE(
        await<void>([&](auto done) { service.deleteTranscript(saved.value().id, done); }).ok());
    EXPECT_EQ(service.history().size(), 20u);
    EXPECT_EQ(service.history().front().text, "dictation 45");
    EXPECT_EQ(service.historyCount(), 44);

    // Refusals of the store change nothing.
    const auto before = service.history();
    const std::function<void(Completion<void>)> failing[] = {
        [&](auto done) { service.loadHistory(-1, done); },
        [&](auto done) { service.searchHistory("x", -5, done); },
    };
    for (const auto& operation : failing) {
        const auto outcome = await<void>(operation);
        ASSERT_FALSE(outcome.ok());
        EXPECT_THROW(std::rethrow_exception(outcome.error()), CoreError);
        EXPECT_EQ(service.history(), before);
        EXPECT_EQ(service.historyCount(), 44);
        EXPECT_FALSE(service.isLoading());
    }
    const auto empty =
        await<Transcript>([&](auto done) { service.saveTranscript("", std::nullopt, done); });
    EXPECT_FALSE(empty.ok());
    EXPECT_EQ(service.history(), before);

    ASSERT_TRUE(await<void>([&](auto done) { service.clearHistory(done); }).ok());
    EXPECT_TRUE(service.history().empty());
    EXPECT_EQ(service.historyCount(), 0);
    EXPECT_EQ(store->get_count(), 0);
}

// Searches overlap as the user types: whatever order the store answers in, the list shows the
// newest request's page, the loading flag stays up until that one is in, and two "load more"
// requests sent before either returns append one page.
TEST_F(HistoryServiceTest, OnlyTheNewestPageRequestIsApplied) {
    fill();
    testing::ManualPageRunner runner;
    HistoryService manual(store, nullptr, runner.runner());
    std::vector<std::string> outcomes;
    auto note = [&](const char* name) {
        return [&outcomes, name](Outcome<void> o) {
            outcomes.push_back(std::string(name) + (o.ok() ? " ok" : " failed"));
        };
    };
    manual.searchHistory("d", 0, note("d"));
    manual.searchHistory("di", 0, note("di"));
    manual.searchHistory("dictation 4", 0, note("dictation 4"));
    ASSERT_EQ(runner.pending(), 3u);
    runner.finish(2);                     // the newest answers first
    EXPECT_EQ(manual.historyCount(), 7);  // 4 and 40..45
    EXPECT_FALSE(manual.isLoading());
    runner.finishAll();  // the older ones arrive late and are dropped
    EXPECT_EQ(manual.historyCount(), 7);
    ASSERT_EQ(manual.history().size(), 7u);
    EXPECT_EQ(manual.history().front().text, "dictation 45");
    EXPECT_EQ(outcomes, (std::vector<std::string>{"dictation 4 ok", "d ok", "di ok"}));

    // An older request finishing first leaves the newer one loading.
    manual.loadHistory(0, {});
    manual.searchHistory("apple", 0, {});
    runner.finish(0);
    EXPECT_TRUE(manual.isLoading());
    EXPECT_EQ(manual.historyCount(), 7);
    runner.finish(0);
    EXPECT_FALSE(manual.isLoading());
    EXPECT_EQ(manual.historyCount(), 15);

    manual.loadHistory(0, {});
    runner.finishAll();
    manual.loadHistory(20, {});
    manual.loadHistory(20, {});
    runner.finishAll();
    EXPECT_EQ(manual.history().size(), 40u);
    std::set<std::int64_t> ids;
    for (const auto& t : manual.history()) ids.insert(t.id);
    EXPECT_EQ(ids.size(), 40u);
}

// Started without its store (another program held the file locked): every call tries to open
// it again. The first opening that succeeds here also found the file damaged and moved it: that
// is logged and published once, the save goes into the new store, and the list is then read
// from it. Later calls do not open again.
TEST_F(HistoryServiceTest, WithoutItsStoreEachCallTriesToOpenItAgain) {
    store->add_transcript("in the new file", std::nullopt, std::nullopt);
    const CoreError lockError =
        CoreError::databaseError("Failed to create transcripts table: database is locked");
    auto lockedOpening = [&] {
        quorvale::core::TranscriptStoreOpening opening;
        opening.locked = lockError;
        return opening;
    };
    const std::string movedTo = (dir.path() / "transcripts-unreadable-x.db").string();
    std::atomic<int> openings = 0;
    std::atomic<bool> free = false;
    testing::LogRecorder log;
    HistoryService waiting(
        lockedOpening(),
        [&] {
            ++openings;
            if (!free) return lockedOpening();
            quorvale::core::TranscriptStoreOpening opening;
            opening.store = store;
            opening.moved_aside_to = movedTo;
            return opening;
        },
        log.sink());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "Transcript history is locked by another program (Failed to create transcripts "
              "table: database is locked); dictation goes on, and saving is tried again at the "
              "next dictation");
    QSignalSpy moved(&waiting, &HistoryService::movedAsidePathChanged);
    QSignalSpy failed(&waiting, &HistoryService::saveFailed);

    const auto lost = await<Transcript>(
        [&](auto done) { waiting.saveTranscript("while locked", std::nullopt, done); });
    ASSERT_FALSE(lost.ok());
    try {
        std::rethrow_exception(lost.error());
    } catch (const CoreError& e) {
        EXPECT_EQ(e.message(), lockError.message());
    }
    EXPECT_FALSE(await<void>([&](auto done) { waiting.loadHistory(0, done); }).ok());
    EXPECT_TRUE(waiting.history().empty());
    EXPECT_EQ(openings, 2);
    EXPECT_EQ(moved.count(), 0);
    EXPECT_EQ(failed.count(), 1) << "only the save is announced";

    free = true;
    const auto saved = await<Transcript>(
        [&](auto done) { waiting.saveTranscript("after the lock", std::nullopt, done); });
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(waiting.movedAsidePath(), movedTo);
    EXPECT_EQ(moved.count(), 1);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(log.has(LogSinkLevel::warning,
                        "Transcript history could not be read; it was "
                        "moved to " +
                            movedTo + " and a new history was started"));
    EXPECT_TRUE(log.has(LogSinkLevel::info, "Transcript history opened"));
    ASSERT_TRUE(testing::EventLoop::waitFor([&] { return waiting.historyCount() == 2; }));
    std::vector<std::string> shown;
    for (const auto& t : waiting.history()) shown.push_back(t.text);
    EXPECT_EQ(shown, (std::vector<std::string>{"after the lock", "in the new file"}));

    ASSERT_TRUE(await<void>([&](auto done) { waiting.loadHistory(0, done); }).ok());
    EXPECT_EQ(openings, 3);
    EXPECT_EQ(moved.count(), 1);
}

// A delete of a row that is already gone (deleted through another connection, or a second
// press before the list changed) is done: a row still shown leaves the list and the count once;
// one no longer shown, or never stored, changes nothing.
TEST_F(HistoryServiceTest, ADeleteOfARowAlreadyGoneIsDone) {
    fill(25);
    ASSERT_TRUE(load(0).ok());
    auto other = quorvale::core::TranscriptStore::create((dir.path() / "transcripts.db").string());
    other->delete_transcript(25);  // shown first
    other->delete_transcript(3);   // not shown
    ASSERT_EQ(service.historyCount(), 25);

    const struct {
        std::int64_t id;
        std::size_t shown;
        std::int64_t count;
    } cases[] = {{25, 19, 24}, {25, 19, 24}, {3, 19, 24}, {9999, 19, 24}, {24, 18, 23}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto deleted = await<void>([&](auto done) { service.deleteTranscript(c.id, done); });
        EXPECT_TRUE(deleted.ok()) << errorDescription(deleted.error());
        EXPECT_EQ(service.history().size(), c.shown);
        EXPECT_EQ(service.historyCount(), c.count);
        EXPECT_TRUE(std::none_of(service.history().begin(), service.history().end(),
                                 [&](const Transcript& t) { return t.id == c.id; }));
    }
    EXPECT_EQ(texts().front(), "dictation 23");
    EXPECT_EQ(store->get_count(), 22);
}

// A launch that moved a damaged file aside ended (killed) before it told of the move, and left
// the copy of its entries to be made: the next launch's opening, off the GUI thread, makes it,
// and the notice tells of the move with the entries kept, and keeps it for later launches.
TEST_F(HistoryServiceTest, ACopyMadeAtALaterLaunchTellsOfAMoveNeverTold) {
    const std::string movedTo = (dir.path() / "transcripts-unreadable-x.db").string();
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    HistoryService later(
        [&] {
            quorvale::core::TranscriptStoreOpening opening;
            opening.store = store;
            opening.salvaged = quorvale::core::TranscriptSalvage{movedTo, 140, 1};
            return opening;
        },
        {}, nullptr, {}, defaults);
    ASSERT_TRUE(EventLoop::waitFor([&] { return later.keptEntries().has_value(); }));
    EXPECT_EQ(later.movedAsidePath(), movedTo);
    EXPECT_EQ(later.keptEntries(), (HistoryServiceProtocol::KeptEntries{140, 1}));
    EXPECT_EQ(defaults->stringForKey(HistoryService::movedAsidePathKey), movedTo);
    EXPECT_EQ(defaults->integerForKey(HistoryService::keptEntriesKey), 140);
}

// A file that starts refusing rows while the history has it open (another writer added a
// trigger; the core's tests go through the other kinds of damage): the first save moves it
// aside and lands in a new file after the rows copied from the old one, the move is published
// once, and the list is read anew.
TEST_F(HistoryServiceTest, ASaveTheFileRefusesMovesItAsideOnceAndLandsInANewFile) {
    fill(3);
    ASSERT_TRUE(load(0).ok());
    ASSERT_EQ(service.historyCount(), 3);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "transcripts.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON transcripts"
                           " BEGIN SELECT RAISE(ABORT, 'history is read-only'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    QSignalSpy moved(&service, &HistoryService::movedAsidePathChanged);
    QSignalSpy failed(&service, &HistoryService::saveFailed);

    for (const char* text : {"after the damage", "the next one"}) {
        const auto saved =
            await<Transcript>([&](auto done) { service.saveTranscript(text, "base", done); });
        ASSERT_TRUE(saved.ok()) << errorDescription(saved.error());
    }
    EXPECT_EQ(moved.count(), 1);
    EXPECT_EQ(failed.count(), 0);
    ASSERT_TRUE(service.movedAsidePath().has_value());
    // The old file keeps its rows.
    ASSERT_EQ(sqlite3_open(service.movedAsidePath()->c_str(), &other), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM transcripts", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 3);
    sqlite3_finalize(count);
    sqlite3_close(other);
    ASSERT_TRUE(EventLoop::waitFor([&] { return service.historyCount() == 5; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"the next one", "after the damage", "dictation 3",
                                                 "dictation 2", "dictation 1 apple"}));
}

// A delete that finds the file damaged moves it aside (the store's tests go through the kinds
// of damage). With the table's one page lost, no row could be copied into the new history, so
// the row asked for is gone; the move is published, and the list, read from the file moved
// aside, is read again from the new one.
TEST_F(HistoryServiceTest, ADeleteThatMovesTheFileAsideShowsTheNewHistory) {
    fill(25);
    ASSERT_TRUE(load(0).ok());
    ASSERT_EQ(service.history().size(), 20u);
    {
        // The table's one page zeroed, and the change counted in the header as a writer would.
        std::fstream file(dir.path() / "transcripts.db",
                          std::ios::in | std::ios::out | std::ios::binary);
        char header[100];
        ASSERT_TRUE(file.read(header, sizeof header));
        const std::size_t pageSize =
            static_cast<unsigned char>(header[16]) << 8 | static_cast<unsigned char>(header[17]);
        ++header[27];
        file.seekp(0);
        file.write(header, sizeof header);
        file.seekp(static_cast<std::streamoff>(pageSize));
        const std::string zeros(pageSize, '\0');
        ASSERT_TRUE(file.write(zeros.data(), static_cast<std::streamsize>(zeros.size())));
    }
    QSignalSpy moved(&service, &HistoryService::movedAsidePathChanged);

    // The row is gone with the rest: the delete is done.
    const auto deleted = await<void>([&](auto done) { service.deleteTranscript(5, done); });
    EXPECT_TRUE(deleted.ok()) << errorDescription(deleted.error());
    EXPECT_EQ(moved.count(), 1);
    ASSERT_TRUE(EventLoop::waitFor([&] { return service.history().empty(); }))
        << service.history().size() << " rows shown";
    EXPECT_EQ(service.historyCount(), 0);
    EXPECT_FALSE(service.isLoading());
}

// A history of 25 dictations in `folder`, and one more row written by another program with its
// text stored as a blob, which the page cannot read. Null when the row could not be written.
std::shared_ptr<quorvale::core::TranscriptStore> historyWithABlobRow(
    const ::testsupport::TempDir& folder, const std::string& blob, const std::string& createdAt) {
    const std::string path = (folder.path() / "transcripts.db").string();
    auto store = quorvale::core::TranscriptStore::create(path);
    for (int i = 1; i <= 25; ++i)
        store->add_transcript("dictation " + std::to_string(i), std::nullopt, std::nullopt);
    sqlite3* other = nullptr;
    if (sqlite3_open(path.c_str(), &other) != SQLITE_OK) return nullptr;
    const std::string insert =
        "INSERT INTO transcripts (text, created_at, word_count) VALUES (CAST('" + blob +
        "' AS BLOB), '" + createdAt + "', 4)";
    const int rc = sqlite3_exec(other, insert.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(other);
    return rc == SQLITE_OK ? store : nullptr;
}

// Rows the page cannot read (a text stored as a blob, as another writer may leave it) failed
// every load of the History page. The page read that reaches one moves the file aside once,
// with the rows that still read copied into the new history, and shows that in place of the
// list, with the entries kept published beside the move; later pages and saves stay there.
TEST_F(HistoryServiceTest, APageTheFileCannotReadMovesItAsideOnceAndShowsTheNewHistory) {
    struct Case {
        const char* name;
        const char* createdAt;  // of the unreadable row: the newest, or past the first page
        std::vector<std::int32_t> offsets;
    };
    for (const Case& c : {Case{"on the first page", "2100-01-01T00:00:00Z", {0}},
                          Case{"past the first page", "2000-01-01T00:00:00Z", {0, 20}}}) {
        SCOPED_TRACE(c.name);
        ::testsupport::TempDir folder;
        auto own = historyWithABlobRow(folder, "dictation as a blob", c.createdAt);
        ASSERT_NE(own, nullptr);

        testing::LogRecorder log;
        quorvale::core::TranscriptStoreOpening opening;
        opening.store = own;
        HistoryService history(std::move(opening), {}, log.sink());
        QSignalSpy moved(&history, &HistoryService::movedAsidePathChanged);
        const auto loadAt = [&](std::int32_t offset) {
            return await<void>([&](auto done) { history.loadHistory(offset, done); });
        };
        for (const std::int32_t offset : c.offsets) {
            const auto loaded = loadAt(offset);
            ASSERT_TRUE(loaded.ok())
                << "offset " << offset << ": " << errorDescription(loaded.error());
        }
        ASSERT_EQ(moved.count(), 1);
        ASSERT_TRUE(history.movedAsidePath().has_value());
        EXPECT_TRUE(log.has(LogSinkLevel::warning,
                            "Transcript history could not be read; it was moved to " +
                                *history.movedAsidePath() + " and a new history was started"));
        using Kept = HistoryServiceProtocol::KeptEntries;
        EXPECT_EQ(history.keptEntries(), (Kept{25, 1}));
        ASSERT_EQ(history.history().size(), 20u);
        EXPECT_EQ(history.history().front().text, "dictation 25");
        EXPECT_EQ(history.historyCount(), 25);

        // The old file keeps its rows; the new one takes the next dictation.
        const auto saved = await<Transcript>(
            [&](auto done) { history.saveTranscript("after the move", std::nullopt, done); });
        ASSERT_TRUE(saved.ok()) << errorDescription(saved.error());
        ASSERT_TRUE(loadAt(0).ok());
        ASSERT_TRUE(
            await<void>([&](auto done) { history.searchHistory("as a blob", 0, done); }).ok());
        EXPECT_EQ(history.historyCount(), 0);
        ASSERT_TRUE(loadAt(0).ok());
        ASSERT_EQ(history.history().size(), 20u);
        EXPECT_EQ(history.history().front().text, "after the move");
        EXPECT_EQ(history.historyCount(), 26);
        EXPECT_EQ(moved.count(), 1);
        EXPECT_EQ(quorvale::core::TranscriptStore::create(*history.movedAsidePath())->get_count(),
                  26);
    }
}

// Holds page requests so that their store reads and their hand-backs on the GUI thread run
// separately, each when the test says.
class SplitPageRunner {
  public:
    HistoryService::PageRunner runner() {
        return [this](std::function<void()> work, std::function<void()> then) {
            jobs_.push_back({std::move(work), std::move(then)});
        };
    }
    std::size_t started() const { return jobs_.size(); }
    void read(std::size_t job) { jobs_.at(job).work(); }
    void handBack(std::size_t job) { jobs_.at(job).then(); }
    // Runs whole the requests from `first` on, also those they start.
    void finishFrom(std::size_t first) {
        for (std::size_t job = first; job < jobs_.size(); ++job) {
            read(job);
            handBack(job);
        }
    }

  private:
    struct Job {
        std::function<void()> work;
        std::function<void()> then;
    };
    std::vector<Job> jobs_;
};

// Two page loads at once, and the older one's read meets a row the page cannot read and moves
// the file aside: a scroll to the second page, and a search typed meanwhile that read its page
// on the file before the move. In whatever order the reads and their hand-backs come, the list
// ends on the new file (the rows copied into it), the move is published once, and both loads
// succeed.
TEST_F(HistoryServiceTest, PagesReadAroundAMoveNeverShowTheFileMovedAside) {
    enum Step { readScroll, readSearch, handBackScroll, handBackSearch };
    struct Order {
        const char* name;
        std::vector<Step> steps;
    };
    const Order orders[] = {
        {"the search read before the move, handed back after it",
         {readSearch, readScroll, handBackSearch, handBackScroll}},
        {"the search handed back last", {readSearch, readScroll, handBackScroll, handBackSearch}},
        {"the search shown before the move",
         {readSearch, handBackSearch, readScroll, handBackScroll}},
        {"the search read after the move",
         {readScroll, readSearch, handBackSearch, handBackScroll}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        ::testsupport::TempDir folder;
        // Past the first page, and no match for the search.
        auto own = historyWithABlobRow(folder, "stored as a blob", "2000-01-01T00:00:00Z");
        ASSERT_NE(own, nullptr);

        SplitPageRunner runner;
        HistoryService history(own, nullptr, runner.runner());
        QSignalSpy moved(&history, &HistoryService::movedAsidePathChanged);
        history.loadHistory(0, {});
        runner.finishFrom(0);
        ASSERT_EQ(history.history().size(), 20u);

        std::vector<std::string> outcomes;
        auto note = [&outcomes](const char* name) {
            return [&outcomes, name](Outcome<void> o) {
                outcomes.push_back(std::string(name) + (o.ok() ? " ok" : " failed"));
            };
        };
        history.loadHistory(20, note("scroll"));
        history.searchHistory("dictation 1", 0, note("search"));
        const std::size_t scroll = 1;
        const std::size_t search = 2;
        for (const Step step : order.steps) {
            switch (step) {
                case readScroll:
                    runner.read(scroll);
                    break;
                case readSearch:
                    runner.read(search);
                    break;
                case handBackScroll:
                    runner.handBack(scroll);
                    break;
                case handBackSearch:
                    runner.handBack(search);
                    break;
            }
        }
        runner.finishFrom(3);  // the loads started again, if any

        EXPECT_EQ(moved.count(), 1);
        ASSERT_TRUE(history.movedAsidePath().has_value());
        std::vector<std::string> shown;
        for (const auto& t : history.history()) shown.push_back(t.text);
        EXPECT_EQ(shown, (std::vector<std::string>{"dictation 19", "dictation 18", "dictation 17",
                                                   "dictation 16", "dictation 15", "dictation 14",
                                                   "dictation 13", "dictation 12", "dictation 11",
                                                   "dictation 10", "dictation 1"}));
        EXPECT_EQ(history.historyCount(), 11);
        EXPECT_FALSE(history.isLoading());
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (std::vector<std::string>{"scroll ok", "search ok"}));
        EXPECT_EQ(quorvale::core::TranscriptStore::create(*history.movedAsidePath())->get_count(),
                  26);
    }
}

// A dictation saved while a page read is under way, which read the list before the new row:
// the row shows at once, and the page handed back afterwards does not take it away again.
TEST_F(HistoryServiceTest, ASaveDuringAPageReadStaysListed) {
    fill(3);
    SplitPageRunner runner;
    HistoryService history(store, nullptr, runner.runner());
    history.loadHistory(0, {});
    runner.finishFrom(0);
    ASSERT_EQ(history.historyCount(), 3);

    history.loadHistory(0, {});
    runner.read(1);  // the list before the save
    const auto saved = await<Transcript>(
        [&](auto done) { history.saveTranscript("saved meanwhile", std::nullopt, done); });
    ASSERT_TRUE(saved.ok()) << errorDescription(saved.error());
    EXPECT_EQ(history.history().front().text, "saved meanwhile");
    runner.handBack(1);
    runner.finishFrom(2);  // the reads started again, if any

    ASSERT_FALSE(history.history().empty());
    EXPECT_EQ(history.history().front().text, "saved meanwhile");
    EXPECT_EQ(history.historyCount(), 4);
    EXPECT_FALSE(history.isLoading());
}

}  // namespace
}  // namespace parlowen
