// A damaged history's way from the move to the copy of its rows, across full disks, launches
// and other processes: a copy not yet made is made later and never lost, a file is moved only
// while it is the one found damaged, and a header that makes SQLite read-only counts as damage.
// Every opening of a damaged file runs in a child process with a bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "FileModes.hpp"
#include "bounded_child.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "store_test_support.hpp"

// Named: the tests build as one unit, and the other store tests have helpers of these names.
namespace store_lifecycle {
namespace {

namespace fs = std::filesystem;
using parlowen::testsupport::readFile;
using parlowen::testsupport::writeFile;
using quorvale::core::TranscriptSalvage;
using quorvale::core::TranscriptStore;

constexpr std::chrono::seconds kBound{120};

std::vector<std::string> texts(const std::string& dbPath, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// A history the store made, with `rows` dictations "dictation number <i>" (each followed by
// `padding` characters, as one more word, when asked) under the ids from `firstId` on.
void makeHistory(const std::string& path, int rows, int firstId = 1, int padding = 0) {
    TranscriptStore::create(path);
    const std::string pad = padding > 0
                                ? " || ' ' || substr(hex(zeroblob(" + std::to_string(padding) +
                                      ")), 1, " + std::to_string(padding) + ")"
                                : "";
    testsupport::rawExec(
        path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(rows) +
                  ") INSERT INTO transcripts (id, text, created_at, word_count)"
                  " SELECT i + " +
                  std::to_string(firstId - 1) + ", 'dictation number ' || i" + pad +
                  ", '2026-01-01T00:00:00Z', " + (padding > 0 ? "4" : "3") + " FROM n");
}

// Zeroes the page that holds the root of the history's index: the opening finds the file
// damaged, and every row still reads from the table.
void zeroIndexRoot(const std::string& path) {
    const auto roots = texts(path,
                             "SELECT CAST(rootpage AS TEXT) FROM sqlite_master"
                             " WHERE name = 'idx_transcripts_created_at'");
    ASSERT_EQ(roots.size(), 1u);
    const std::size_t page = std::stoul(roots.front());
    std::string bytes = readFile(path);
    const std::size_t pageSize =
        static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((page - 1) * pageSize), pageSize, '\0');
    writeFile(path, bytes);
}

// The files a move left in the folder.
std::vector<std::string> movedFiles(const fs::path& folder) {
    std::vector<std::string> moved;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("transcripts-unreadable-")) moved.push_back(entry.path().string());
    }
    return moved;
}

std::string copied(const std::optional<TranscriptSalvage>& salvage) {
    if (!salvage) return "nothing copied";
    return "copied " + std::to_string(salvage->kept) + ", unreadable " +
           std::to_string(salvage->unreadable) +
           (fs::path(salvage->moved_aside_to)
                    .filename()
                    .string()
                    .starts_with("transcripts-unreadable-")
                ? ""
                : " from " + salvage->moved_aside_to);
}

std::string launch(const std::string& path, std::shared_ptr<TranscriptStore>& store) {
    const auto opening = TranscriptStore::create_or_recover(path);
    store = opening.store;
    if (!store) return "launch: no store\n";
    return std::string("launch: ") + (opening.moved_aside_to ? "moved" : "not moved") + "; " +
           copied(opening.salvaged) + "\n";
}

std::string save(TranscriptStore& store, const std::string& text) {
    std::string line = "save: ";
    try {
        std::optional<std::string> moved;
        line += store.add_transcript_or_recover(text, std::nullopt, std::nullopt, moved).text;
        if (moved) line += "; moved";
    } catch (const quorvale::core::CoreError& e) {
        line += e.message();
    }
    if (const auto salvage = store.take_salvaged()) line += "; " + copied(salvage);
    return line + "\n";
}

// A damaged history found at a launch on a disk short of room: with none, the new store cannot
// be made; with room for it but not for the rows, the copy fails and saves go into the new
// store. The copy still to be made is kept on disk: it is made at the first save once there is
// room, or at the next launch if this run ended first, and is made once. The old rows keep ids
// no save takes first (from 1001 on), so that only whether the copy is made is in question.
TEST(TranscriptStoreLifecycleTest, ACopyNotYetMadeIsMadeAtALaterSaveOrLaunch) {
    struct Case {
        const char* name;
        off_t room;  // left on the disk at the first launch
        bool nextLaunch;
        const char* report;
    };
    constexpr off_t kForTheStoreNotTheRows = 256 << 10;
    const Case cases[] = {
        {"no room for the new store, a later launch", 0, true,
         "launch: moved; nothing copied\n"
         "save: Failed to create transcripts table: database or disk is full\n"
         "room again\n"
         "launch: not moved; copied 40, unreadable 0\n"
         "save: after room\n"
         "rows: 41; record left: no\n"},
        {"room for the store, not the rows, a later save", kForTheStoreNotTheRows, false,
         "launch: moved; nothing copied\n"
         "save: while short\n"
         "room again\n"
         "save: after room; copied 40, unreadable 0\n"
         "rows: 42; record left: no\n"},
        {"room for the store, not the rows, a later launch", kForTheStoreNotTheRows, true,
         "launch: moved; nothing copied\n"
         "save: while short\n"
         "room again\n"
         "launch: not moved; copied 40, unreadable 0\n"
         "save: after room\n"
         "rows: 42; record left: no\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string folder = dir.path().string();
        const std::string path = dir.file("transcripts.db");
        const std::string filler = dir.file("filler");
        const std::string report = testsupport::reportWithin(kBound, [&] {
            if (const std::string refused = testsupport::mountSmallDisk(folder); !refused.empty())
                return refused;
            makeHistory(path, 40, 1001, 20000);
            zeroIndexRoot(path);
            if (const std::string failed = testsupport::fillDisk(filler, c.room); !failed.empty())
                return failed;
            // The first run ends (as if killed) after its save when the copy is left to the
            // next launch.
            std::string report = testsupport::reportWithin(kBound, [&] {
                std::shared_ptr<TranscriptStore> store;
                std::string run = launch(path, store);
                if (store) run += save(*store, "while short");
                if (c.nextLaunch) return run;
                fs::remove(filler);
                run += "room again\n";
                return run + save(*store, "after room");
            });
            if (c.nextLaunch) {
                fs::remove(filler);
                report += "room again\n" + testsupport::reportWithin(kBound, [&] {
                              std::shared_ptr<TranscriptStore> store;
                              std::string run = launch(path, store);
                              return store ? run + save(*store, "after room") : run;
                          });
            }
            const auto rows = texts(path, "SELECT text FROM transcripts");
            std::set<std::string> distinct(rows.begin(), rows.end());
            report += "rows: " + std::to_string(rows.size()) +
                      (distinct.size() == rows.size() ? "" : " (some twice)") +
                      "; record left: " + (fs::is_symlink(path + "-salvage") ? "yes" : "no") + "\n";
            return report;
        });
        EXPECT_EQ(report, c.report);
    }
}

// Makes this process kill itself (SIGKILL) once SQLite deleted the journal of `dbPath`, which
// commits a transaction, while the file holds `bytes` or more: the moment after a copy of that
// size landed in it, before anything else the process would do. For a fresh child process: the
// connections it opens from then on use SQLite's default file layer with this added.
void killOnceLanded(const std::string& dbPath, off_t bytes) {
    static std::string file;
    static std::string journal;
    static off_t least = 0;
    static sqlite3_vfs killing;
    static int (*deleteFile)(sqlite3_vfs*, const char*, int) = nullptr;
    file = dbPath;
    journal = dbPath + "-journal";
    least = bytes;
    killing = *sqlite3_vfs_find(nullptr);
    deleteFile = killing.xDelete;
    killing.zName = "kill-once-landed";
    killing.pNext = nullptr;
    killing.xDelete = [](sqlite3_vfs* vfs, const char* name, int syncFolder) {
        const int rc = deleteFile(vfs, name, syncFolder);
        struct stat info {};
        if (rc == SQLITE_OK && name == journal && ::stat(file.c_str(), &info) == 0 &&
            info.st_size >= least)
            ::raise(SIGKILL);
        return rc;
    };
    sqlite3_vfs_register(&killing, 1);
}

// A launch killed once the rows of the damaged history it moved aside landed in the new store,
// before it removed the record of the copy still to be made: the next launch finds the copy made,
// tells of it and removes the record, and copies nothing again. What the recovery worked on is
// gone then: no copy of the history lies beside it, nor in the temporary folder.
TEST(TranscriptStoreLifecycleTest, ACopyThatLandedBeforeAKillIsNotMadeAgain) {
    testsupport::TempDir dir;
    const testsupport::TempDir temporary;
    const std::string path = dir.file("transcripts.db");
    makeHistory(path, 200, 1, 2000);
    zeroIndexRoot(path);
    const std::string killed = testsupport::reportWithin(kBound, [&] {
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        // Some 400 KiB of rows: an empty store takes a few pages.
        killOnceLanded(path, 256 << 10);
        std::shared_ptr<TranscriptStore> store;
        return launch(path, store);
    });
    ASSERT_EQ(killed, "died of signal 9");
    ASSERT_TRUE(fs::is_symlink(path + "-salvage")) << "killed after the record was removed";

    const std::string report = testsupport::reportWithin(kBound, [&] {
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        std::shared_ptr<TranscriptStore> store;
        return launch(path, store);
    });
    EXPECT_EQ(report, "launch: not moved; copied 200, unreadable 0\n");
    const auto rows = texts(path, "SELECT text FROM transcripts");
    const std::set<std::string> distinct(rows.begin(), rows.end());
    EXPECT_EQ(rows.size(), 200u);
    EXPECT_EQ(distinct.size(), 200u);
    const auto moved = movedFiles(dir.path());
    ASSERT_EQ(moved.size(), 1u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{fs::path(moved.front()).filename().string(),
                                           "transcripts.db"}));
    EXPECT_TRUE(fs::is_empty(temporary.path()))
        << fs::directory_iterator(temporary.path())->path().filename();
}

// Two processes open the same damaged history at once: one moves it aside and copies its rows,
// the other finds the new store in its place and keeps it. Whichever does what, every row is
// there once, the one file moved aside is the damaged one as it was, and no store is moved.
TEST(TranscriptStoreLifecycleTest, TwoProcessesOpeningOneDamagedFileMoveItOnceAndCopyItOnce) {
    constexpr int kRounds = 20;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::TempDir dir;
        const std::string path = dir.file("transcripts.db");
        makeHistory(path, 200);
        zeroIndexRoot(path);
        const std::string damaged = readFile(path);
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        const auto opener = [&] {
            ::close(gate[1]);
            char go = 0;
            if (::read(gate[0], &go, 1) != 1) return std::string("no start");
            std::shared_ptr<TranscriptStore> store;
            return launch(path, store);
        };
        testsupport::ChildRun first(opener);
        testsupport::ChildRun second(opener);
        ::close(gate[0]);
        ASSERT_EQ(::write(gate[1], "gg", 2), 2);
        ::close(gate[1]);
        const std::string reports = first.reportWithin(kBound) + second.reportWithin(kBound);
        const auto moved = movedFiles(dir.path());
        ASSERT_EQ(moved.size(), 1u) << reports;
        EXPECT_TRUE(readFile(moved.front()) == damaged) << "the moved file is not the damaged one";
        const auto rows = texts(path, "SELECT text FROM transcripts");
        const std::set<std::string> distinct(rows.begin(), rows.end());
        EXPECT_EQ(rows.size(), 200u) << reports;
        EXPECT_EQ(distinct.size(), 200u) << reports;
        EXPECT_FALSE(fs::is_symlink(path + "-salvage"));
        if (HasFailure()) return;
    }
}

// A store whose file another process moved aside, putting a sound store in its place, and
// that then fails on the moved file: the sound store at the path is kept, not moved, and the
// dictation is saved there.
TEST(TranscriptStoreLifecycleTest, AStoreKeepsTheSoundFileAnotherProcessPutInPlaceOfItsOwn) {
    testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    makeHistory(path, 20);
    const std::string report = testsupport::reportWithin(kBound, [&] {
        auto store = TranscriptStore::create_or_recover(path).store;
        store->get_count();
        const std::string elsewhere = dir.file("elsewhere.db");
        fs::rename(path, elsewhere);
        makeHistory(path, 5);
        // The file this store has open now refuses every insert.
        testsupport::rawExec(elsewhere,
                             "CREATE TRIGGER refuse BEFORE INSERT ON transcripts"
                             " BEGIN SELECT RAISE(ABORT, 'no'); END");
        return save(*store, "after the swap");
    });
    EXPECT_EQ(report, "save: after the swap\n");
    EXPECT_TRUE(movedFiles(dir.path()).empty());
    EXPECT_EQ(texts(path, "SELECT text FROM transcripts ORDER BY id DESC LIMIT 1"),
              std::vector<std::string>{"after the swap"});
}

// A header whose write version is above 2 (a later SQLite's) makes SQLite open the file
// read-only: every save would fail. It is damage: the file is moved aside as it was, found at
// the opening or at a save of a store that had it open, its rows are copied and the dictation
// saved anew.
TEST(TranscriptStoreLifecycleTest, AHeaderThatOpensReadOnlyIsMovedAsideAndItsRowsKept) {
    const auto setWriteVersion = [](const std::string& path) {
        std::string bytes = readFile(path);
        bytes[18] = 3;
        // A change counted as a writer would, so an open connection reads the header again.
        bytes[27] = static_cast<char>(bytes[27] + 1);
        writeFile(path, bytes);
    };
    for (const bool whileOpen : {false, true}) {
        SCOPED_TRACE(whileOpen ? "while open" : "before the opening");
        testsupport::TempDir dir;
        const std::string path = dir.file("transcripts.db");
        makeHistory(path, 30);
        if (!whileOpen) setWriteVersion(path);
        const std::string damaged = readFile(path);
        const std::string report = testsupport::reportWithin(kBound, [&] {
            std::shared_ptr<TranscriptStore> store;
            std::string run = launch(path, store);
            if (whileOpen) {
                store->get_count();
                setWriteVersion(path);
            }
            return run + save(*store, "after the damage");
        });
        if (whileOpen) {
            EXPECT_EQ(report,
                      "launch: not moved; nothing copied\n"
                      "save: after the damage; moved; copied 30, unreadable 0\n");
        } else {
            EXPECT_EQ(report,
                      "launch: moved; copied 30, unreadable 0\n"
                      "save: after the damage\n");
        }
        const auto moved = movedFiles(dir.path());
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(readFile(moved.front())[18], 3);
        if (!whileOpen) {
            EXPECT_TRUE(readFile(moved.front()) == damaged);
        }
        EXPECT_EQ(texts(path, "SELECT count(*) FROM transcripts"), std::vector<std::string>{"31"});
        EXPECT_EQ(texts(path, "SELECT text FROM transcripts ORDER BY id DESC LIMIT 1"),
                  std::vector<std::string>{"after the damage"});
    }
}

}  // namespace
}  // namespace store_lifecycle
