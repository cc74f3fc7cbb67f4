// Opening a history file that cannot serve: it is moved aside under a dated name, with the
// files SQLite keeps beside it, and a new store takes its place; nothing is deleted. A file that
// another connection holds locked is left where it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <tuple>

#include "FileModes.hpp"
#include "logging/recorder.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "store_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quorvale::core::TranscriptStore;
using Kind = quorvale::core::CoreError::Kind;

using parlowen::testsupport::readFile;
using parlowen::testsupport::writeFile;

// Every entry of a folder with its content.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder))
        contents[entry.path().filename().string()] = readFile(entry.path());
    return contents;
}

std::size_t entryCount(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

std::string randomBytes(std::size_t size) {
    std::mt19937 generator(36);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::vector<std::string> texts(const std::string& dbPath, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// A name as a test's name may be: what is not a letter or a digit becomes '_'.
std::string testName(std::string name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The test name of a case of a table: the case's own name.
const auto nameOfCase = [](const auto& info) { return testName(info.param.name); };

const std::regex kMovedName(R"(transcripts-unreadable-\d{4}-\d\d-\d\d-\d{6}(-\d+)?\.db)");

struct Unusable {
    const char* name;
    // Makes the file at the path (and what lies beside it).
    std::function<void(const std::string& path)> make;
    // What the moved file still answers, when it is a database.
    const char* query;
    std::vector<std::string> rows;
};

void PrintTo(const Unusable& c, std::ostream* os) { *os << c.name; }

const Unusable kUnusable[] = {
    {"random bytes with WAL files",
     [](const std::string& path) {
         writeFile(path, randomBytes(8192));
         writeFile(path + "-wal", "wal of the old file");
         writeFile(path + "-shm", "shm of the old file");
     },
     nullptr,
     {}},
    {"a short file", [](const std::string& path) { writeFile(path, "SQLite"); }, nullptr, {}},
    {"a transcripts table of another shape",
     [](const std::string& path) {
         testsupport::rawExec(path,
                              "CREATE TABLE transcripts (id INTEGER PRIMARY KEY, body TEXT);"
                              "INSERT INTO transcripts (body) VALUES ('kept');");
     },
     "SELECT body FROM transcripts",
     {"kept"}},
    // Rows only in the WAL are not lost: they move with the file, in its WAL.
    {"a foreign database with its rows in the WAL",
     [](const std::string& path) {
         const fs::path source = fs::path(path).parent_path() / "source";
         fs::create_directory(source);
         const std::string from = (source / "t.db").string();
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(from.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db,
                                "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                "CREATE TABLE transcripts (id INTEGER PRIMARY KEY, body TEXT);"
                                "INSERT INTO transcripts (body) VALUES ('in the wal');",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         // The files as a crash would leave them.
         for (const std::string suffix : {"", "-wal", "-shm"})
             fs::copy_file(from + suffix, path + suffix);
         sqlite3_close(db);
         fs::remove_all(source);
     },
     "SELECT body FROM transcripts",
     {"in the wal"}},
    {"a view named transcripts",
     [](const std::string& path) {
         testsupport::rawExec(path,
                              "CREATE TABLE notes (text TEXT);"
                              "INSERT INTO notes VALUES ('note');"
                              "CREATE VIEW transcripts AS SELECT rowid AS id, text FROM notes;");
     },
     "SELECT text FROM notes",
     {"note"}},
    // Damage in the index alone, which the opening mends in place, in a file that it refuses
    // then: its sequence table's name differs in case, and SQLite will prepare no insert.
    {"a damaged index and a sequence table of another name",
     [](const std::string& path) {
         TranscriptStore::create(path);
         const std::string index =
             "CREATE INDEX idx_transcripts_created_at ON transcripts(created_at DESC)";
         const auto declare = [&](const std::string& sql) {
             testsupport::rawExec(path,
                                  "PRAGMA writable_schema = ON; UPDATE sqlite_master SET" + sql);
         };
         testsupport::rawExec(path,
                              "INSERT INTO transcripts (text, created_at, word_count) VALUES"
                              " ('one', '2026-01-01T00:00:00Z', 1),"
                              " ('two', '2026-01-01T00:00:01Z', 1)");
         // Row 1 deleted while the index was declared for other rows: its entry stays.
         declare(" sql = '" + index +
                 " WHERE id > 1000' WHERE name = 'idx_transcripts_created_at'");
         testsupport::rawExec(path, "DELETE FROM transcripts WHERE id = 1");
         declare(" sql = '" + index + "' WHERE name = 'idx_transcripts_created_at'");
         declare(
             " name = 'sqlite_seQuence', tbl_name = 'sqlite_seQuence',"
             " sql = 'CREATE TABLE sqlite_seQuence(name,seq)' WHERE name = 'sqlite_sequence'");
     },
     nullptr,
     {}},
    {"a damaged schema",
     [](const std::string& path) {
         testsupport::rawExec(path,
                              "CREATE TABLE transcripts (id INTEGER PRIMARY KEY, text TEXT);"
                              "PRAGMA writable_schema = ON;"
                              "UPDATE sqlite_master SET sql = 'CREATE TABLE transcripts ('"
                              " WHERE name = 'transcripts';");
     },
     nullptr,
     {}},
};

class UnusableHistoryTest : public ::testing::TestWithParam<Unusable> {
  protected:
    testsupport::TempDir dir;
    std::string path = dir.file("transcripts.db");
};

TEST_P(UnusableHistoryTest, IsMovedAsideWhole) {
    GetParam().make(path);
    const auto before = folderContents(dir.path());

    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    EXPECT_FALSE(opening.locked.has_value());
    ASSERT_TRUE(opening.moved_aside_to.has_value());
    const fs::path moved(*opening.moved_aside_to);
    EXPECT_EQ(moved.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(moved.filename().string(), kMovedName)) << moved;

    // The old file is kept as it was, with what lay beside it under the same new name; a
    // database that SQLite could read keeps its rows.
    const auto after = folderContents(dir.path());
    if (GetParam().query == nullptr) {
        for (const auto& [name, content] : before) {
            const std::string suffix = name.substr(std::string("transcripts.db").size());
            const auto found = after.find(moved.filename().string() + suffix);
            ASSERT_NE(found, after.end()) << name << " was not kept";
            EXPECT_EQ(found->second, content) << name;
        }
    } else {
        EXPECT_EQ(texts(moved.string(), GetParam().query), GetParam().rows);
    }

    // A new, working history in its place.
    opening.store->add_transcript("after the move", std::nullopt, std::nullopt);
    EXPECT_EQ(opening.store->get_count(), 1);
    EXPECT_EQ(TranscriptStore::create(path)->get_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, UnusableHistoryTest, ::testing::ValuesIn(kUnusable), nameOfCase);

// The plain constructor refuses a table of another shape at once, instead of at every later
// call, and moves nothing.
TEST(TranscriptStoreRecoveryTest, CreateRefusesAForeignTableAndLeavesIt) {
    testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    const std::string foreign = "CREATE TABLE transcripts (id INTEGER PRIMARY KEY, body TEXT)";
    testsupport::rawExec(path, foreign);
    EXPECT_EQ(
        testsupport::coreErrorMessage([&] { TranscriptStore::create(path); }, Kind::DatabaseError),
        "Unexpected transcripts table: table transcripts differs: " + foreign);
    EXPECT_EQ(folderContents(dir.path()).size(), 1u);
}

// The statement the store creates, as other writers may have spelt it: still the same table.
TEST(TranscriptStoreRecoveryTest, TheSameTableSpeltOtherwiseIsKept) {
    testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    testsupport::rawExec(path,
                         "CREATE TABLE IF NOT EXISTS \"Transcripts\" (\n"
                         "    id INTEGER PRIMARY KEY AUTOINCREMENT, -- the row's key\n"
                         "    text TEXT NOT NULL,\n    created_at TEXT NOT NULL,\n"
                         "    [duration_ms] integer,\n    model_name TEXT,\n"
                         "    word_count INTEGER NOT NULL\n);\n"
                         "create index idx_transcripts_created_at on transcripts (created_at desc);"
                         "INSERT INTO transcripts (text, created_at, word_count)"
                         " VALUES ('kept', '2026-01-01T00:00:00Z', 1);");
    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    EXPECT_FALSE(opening.moved_aside_to.has_value());
    EXPECT_EQ(opening.store->get_count(), 1);
}

// A history made by the store with `rows` rows, written in one transaction.
void makeHistory(const std::string& path, int rows) {
    TranscriptStore::create(path);
    testsupport::rawExec(path,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < " +
                             std::to_string(rows) +
                             ")"
                             " INSERT INTO transcripts (text, created_at, word_count)"
                             " SELECT 'dictation number ' || i, '2026-01-01T00:00:00Z', 3"
                             " FROM n");
}

// Overwrites a page with zeros, and counts a change in the header as a writer would, so an open
// connection reads the file again.
void zeroPage(const std::string& path, int page) {
    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 100u);
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    std::size_t pageSize = byte(16) << 8 | byte(17);
    if (pageSize == 1) pageSize = 65536;
    ASSERT_GE(bytes.size(), page * pageSize);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((page - 1) * pageSize), pageSize, '\0');
    bytes[27] = static_cast<char>(byte(27) + 1);
    writeFile(path, bytes);
}

// The table made again by another writer, with `extra` after the store's columns; the rows
// are kept (`values` fills the extra column), and so is the index.
void rebuildTable(const std::string& path, const std::string& extra, const std::string& values) {
    testsupport::rawExec(
        path,
        "PRAGMA ignore_check_constraints = ON; BEGIN;"
        "CREATE TABLE rebuilt (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL,"
        " created_at TEXT NOT NULL, duration_ms INTEGER, model_name TEXT,"
        " word_count INTEGER NOT NULL, " +
            extra +
            ");"
            "INSERT INTO rebuilt SELECT *" +
            values +
            " FROM transcripts;"
            "DROP TABLE transcripts; ALTER TABLE rebuilt RENAME TO transcripts;"
            "CREATE INDEX idx_transcripts_created_at ON transcripts(created_at DESC); COMMIT;");
}

struct Damage {
    const char* name;
    std::function<void(const std::string& path)> apply;
    // Whether the opening finds it; else the first save does.
    bool foundAtOpening = true;
    // The rows of the old file copied into the new one, taken by column name: a table with a
    // column more or a trigger gives them all, one whose CHECK refuses them none (the recovery
    // writes its rows under the same CHECK).
    std::size_t kept = 0;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// The largest id SQLite gives out.
constexpr std::string_view kLastId = "9223372036854775807";

// Files that open without a word from SQLite, and then refuse every insert.
const Damage kDamages[] = {
    {"page 3 zeroed", [](const std::string& path) { zeroPage(path, 3); }, true, 300},
    {"an added NOT NULL column",
     [](const std::string& path) { rebuildTable(path, "owner TEXT NOT NULL", ", 'someone'"); },
     true, 300},
    {"a trigger that aborts inserts",
     [](const std::string& path) {
         testsupport::rawExec(path,
                              "CREATE TRIGGER refuse BEFORE INSERT ON transcripts"
                              " BEGIN SELECT RAISE(ABORT, 'history is read-only'); END");
     },
     true, 300},
    {"a CHECK that always fails",
     [](const std::string& path) { rebuildTable(path, "CHECK (0)", ""); }},
    // Every insert fails with "database or disk is full", whatever room the disk has.
    {"the id sequence at its end",
     [](const std::string& path) {
         testsupport::rawExec(path, "UPDATE sqlite_sequence SET seq = " + std::string(kLastId) +
                                        " WHERE name = 'transcripts'");
     },
     false, 300},
    // The same for a row that another writer gave the largest id, the sequence left behind.
    {"the largest id taken",
     [](const std::string& path) {
         testsupport::rawExec(
             path, "INSERT INTO transcripts (id, text, created_at, word_count) VALUES (" +
                       std::string(kLastId) +
                       ", 'last', '2026-01-01T00:00:00Z', 1);"
                       " UPDATE sqlite_sequence SET seq = 300"
                       " WHERE name = 'transcripts'");
     },
     false, 301},
};

// When the damage is done: before the store opens the file, or by another writer while the
// store has it open.
enum class Moment { beforeOpening, whileOpen };

void PrintTo(Moment m, std::ostream* os) {
    *os << (m == Moment::beforeOpening ? "before opening" : "while open");
}

// A test name from a damage's name and the moment it is made.
const auto caseName = [](const auto& info) {
    return testName(
        std::string(std::get<0>(info.param).name) +
        (std::get<1>(info.param) == Moment::beforeOpening ? " before opening" : " while open"));
};

class DamagedHistoryTest : public ::testing::TestWithParam<std::tuple<Damage, Moment>> {
  protected:
    testsupport::TempDir dir;
    std::string path = dir.file("transcripts.db");
};

// The file is moved aside whole, at the opening or at the first save, and the dictation is
// saved in a new file in its place, after the rows the old one still gives (under their ids, but
// for one at the largest id there is, which would stop the next save again); later saves stay
// there.
TEST_P(DamagedHistoryTest, IsMovedAsideWholeAndTheDictationSavedAnew) {
    const auto& [damage, moment] = GetParam();
    makeHistory(path, 300);
    if (moment == Moment::beforeOpening) damage.apply(path);
    auto before = folderContents(dir.path());
    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    if (moment == Moment::whileOpen) {
        ASSERT_FALSE(opening.moved_aside_to.has_value()) << *opening.moved_aside_to;
        damage.apply(path);
        before = folderContents(dir.path());
    }

    std::optional<std::string> movedAtSave;
    const auto saved =
        opening.store->add_transcript_or_recover("after the damage", 1200, "base", movedAtSave);
    const bool atOpening = moment == Moment::beforeOpening && damage.foundAtOpening;
    const auto& moved = atOpening ? opening.moved_aside_to : movedAtSave;
    const auto& notMoved = atOpening ? movedAtSave : opening.moved_aside_to;
    ASSERT_TRUE(moved.has_value()) << "not moved when expected; "
                                   << (notMoved ? "moved later to " + *notMoved : "never moved");
    EXPECT_FALSE(notMoved.has_value()) << *notMoved;
    EXPECT_TRUE(std::regex_match(fs::path(*moved).filename().string(), kMovedName)) << *moved;

    // Byte for byte what was there, and nothing else beside it.
    const auto after = folderContents(dir.path());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(after.size(), 2u);
    ASSERT_TRUE(after.contains(fs::path(*moved).filename().string()));
    EXPECT_EQ(after.at(fs::path(*moved).filename().string()), before.at("transcripts.db"));

    EXPECT_EQ(saved.text, "after the damage");
    EXPECT_EQ(saved.duration_ms, 1200);
    std::optional<std::string> again;
    opening.store->add_transcript_or_recover("the next one", std::nullopt, std::nullopt, again);
    EXPECT_FALSE(again.has_value());
    std::vector<std::string> expected;
    for (std::size_t i = 1; i <= std::min<std::size_t>(damage.kept, 300); ++i)
        expected.push_back("dictation number " + std::to_string(i));
    if (damage.kept > 300) expected.emplace_back("last");
    expected.insert(expected.end(), {"after the damage", "the next one"});
    EXPECT_EQ(texts(path, "SELECT text FROM transcripts ORDER BY id"), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedHistoryTest,
                         ::testing::Combine(::testing::ValuesIn(kDamages),
                                            ::testing::Values(Moment::beforeOpening,
                                                              Moment::whileOpen)),
                         caseName);

// A history over the size the opening checks whole: 70,000 dictations of some 400 bytes, a
// minute apart from 2020 on, written in one transaction.
void makeLargeHistory(const std::string& path) {
    TranscriptStore::create(path);
    testsupport::rawExec(
        path,
        "PRAGMA synchronous = OFF; BEGIN;"
        " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000)"
        " INSERT INTO transcripts (text, created_at, word_count)"
        " SELECT 'dictation number ' || i || ' ' || hex(randomblob(180)),"
        " strftime('%Y-%m-%dT%H:%M:%SZ', '2020-01-01', '+' || i || ' minutes'), 4 FROM n;"
        " COMMIT;");
    ASSERT_GT(fs::file_size(path), 32u << 20);
}

// B-tree page types, the first byte of a page past the first.
constexpr char kIndexLeaf = 0x0a;
constexpr char kTableLeaf = 0x0d;

// Zeroes the leaf page of that type in the middle of the file: no save reaches it, and neither
// does the newest page of the history.
void zeroMiddleLeaf(const std::string& path, char type) {
    const std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 100u);
    const std::size_t pageSize =
        static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
    std::vector<int> pages;
    for (std::size_t at = pageSize; at < bytes.size(); at += pageSize)
        if (bytes[at] == type) pages.push_back(static_cast<int>(at / pageSize) + 1);
    ASSERT_GT(pages.size(), 10u) << "too few leaves of type " << int(type);
    zeroPage(path, pages[pages.size() / 2]);
}

// The reads of the History page as it is scrolled: the first two pages and the count, of the
// whole history or of a search.
enum class Read { history, search };

struct Unreadable {
    const char* name;
    std::function<void(const std::string& path)> make;
    Read read;
    // What the read that meets the damage says: the reason the move is logged with, or its
    // beginning.
    std::string failure;
    // The rows copied into the new file, and those of the old one that could not be read.
    std::int64_t kept = 0;
    std::int64_t unreadable = 0;
};

void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

const Unreadable kUnreadable[] = {
    {"a text stored as a blob",
     [](const std::string& path) {
         makeHistory(path, 30);
         testsupport::rawExec(path,
                              "INSERT INTO transcripts (text, created_at, word_count)"
                              " VALUES (CAST('stored as a blob' AS BLOB), '2100-01-01T00:00:00Z',"
                              " 4)");
     },
     Read::history,
     "Failed to collect transcripts: Invalid column type Blob at index: 1, name: text", 30, 1},
    // Past the first page: the page loads, and scrolling to the next fails.
    {"an old text stored as a blob",
     [](const std::string& path) {
         makeHistory(path, 30);
         testsupport::rawExec(path,
                              "INSERT INTO transcripts (text, created_at, word_count)"
                              " VALUES (CAST('stored as a blob' AS BLOB),"
                              " '2000-01-01T00:00:00Z', 4)");
     },
     Read::history,
     "Failed to collect transcripts: Invalid column type Blob at index: 1, name: text", 30, 1},
    {"a word count stored as text",
     [](const std::string& path) {
         makeHistory(path, 30);
         testsupport::rawExec(path, "UPDATE transcripts SET word_count = 'three' WHERE id = 30");
     },
     Read::history,
     "Failed to collect transcripts: Invalid column type Text at index: 5, name: word_count", 29,
     1},
    {"a duration stored as a real",
     [](const std::string& path) {
         makeHistory(path, 30);
         testsupport::rawExec(path, "UPDATE transcripts SET duration_ms = 1.5 WHERE id = 30");
     },
     Read::search,
     "Failed to collect search results: Invalid column type Real at index: 3, name: duration_ms",
     29, 1},
    // Too large for the check at opening: it runs before the first read lists anything. Every
    // row still reads from the table.
    {"a large file with an index page zeroed",
     [](const std::string& path) {
         makeLargeHistory(path);
         zeroMiddleLeaf(path, kIndexLeaf);
     },
     Read::history, "Failed to check the history: database disk image is malformed (", 70000, 0},
    // The rows of the zeroed page are lost; its index still counts them.
    {"a large file with a table page zeroed",
     [](const std::string& path) {
         makeLargeHistory(path);
         zeroMiddleLeaf(path, kTableLeaf);
     },
     Read::search, "Failed to check the history: database disk image is malformed (", 69991, 9},
};

class UnreadableHistoryTest : public ::testing::TestWithParam<Unreadable> {
  protected:
    testsupport::TempDir dir;
    std::string path = dir.file("transcripts.db");
};

// Damage that neither the opening nor a save finds would fail every read of it. The reads move
// the file aside whole, copy every row it still gives into the new history in its place and read
// that, and the store reports the move and the copy once; later reads and saves stay there, and
// the old file keeps every row that can still be read.
TEST_P(UnreadableHistoryTest, ARefusedReadMovesTheFileAsideWhole) {
    const Unreadable& c = GetParam();
    // The log forwarding is installed once per process: when another test of this process
    // installed its own, the records go there and are not checked here.
    const auto& logging = testsupport::installOnce(quorvale::core::LogLevel::Trace);
    logging.recorder->take();
    c.make(path);
    if (HasFatalFailure()) return;
    const std::string damaged = readFile(path);
    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    ASSERT_FALSE(opening.moved_aside_to.has_value()) << "found at opening";
    TranscriptStore& store = *opening.store;
    ASSERT_EQ(entryCount(dir.path()), 1u);

    // The reads as the History page makes them.
    std::int64_t count = -1;
    if (c.read == Read::history) {
        store.get_history(20, 0);
        store.get_history(20, 20);
        count = store.get_count();
    } else {
        store.search_history("dictation", 20, 0);
        store.search_history("dictation", 20, 20);
        count = store.search_count("dictation");
    }
    const std::optional<std::string> moved = store.take_moved_aside();
    ASSERT_TRUE(moved.has_value()) << "not moved";
    EXPECT_EQ(store.move_count(), 1u);
    EXPECT_FALSE(store.take_moved_aside().has_value()) << "reported twice";
    EXPECT_TRUE(std::regex_match(fs::path(*moved).filename().string(), kMovedName)) << *moved;
    // The reads from the one that moved the file on see the new file; those before it saw the
    // old one (the History page reads its page again after a move).
    EXPECT_EQ(count, c.kept);
    const std::optional<quorvale::core::TranscriptSalvage> salvaged = store.take_salvaged();
    ASSERT_TRUE(salvaged.has_value()) << "nothing copied";
    EXPECT_EQ(salvaged->moved_aside_to, *moved);
    EXPECT_EQ(std::make_pair(salvaged->kept, salvaged->unreadable),
              std::make_pair(c.kept, c.unreadable));
    EXPECT_FALSE(store.take_salvaged().has_value()) << "reported twice";
    if (!logging.wasInstalledBefore) {
        const testsupport::Record copied{quorvale::core::LogLevel::Warn,
                                         "quorvale_core::transcripts",
                                         "Copied " + std::to_string(c.kept) + " entries of '" +
                                             *moved + "' into the new history at '" + path + "'; " +
                                             std::to_string(c.unreadable) + " could not be read"};
        const std::string movedLine =
            "Moved unreadable database '" + path + "' to '" + *moved + "' (" + c.failure;
        const auto records = logging.recorder->take();
        EXPECT_NE(std::find(records.begin(), records.end(), copied), records.end())
            << ::testing::PrintToString(records);
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& record) {
            return record.level == quorvale::core::LogLevel::Warn &&
                   record.message.starts_with(movedLine);
        })) << ::testing::PrintToString(records);
    }

    // Byte for byte what was there, and a new file beside it.
    EXPECT_EQ(entryCount(dir.path()), 2u);
    EXPECT_TRUE(readFile(*moved) == damaged) << "the moved file differs";

    std::optional<std::string> again;
    store.add_transcript_or_recover("after the move", std::nullopt, std::nullopt, again);
    EXPECT_EQ(store.get_history(1, 0).at(0).text, "after the move");
    EXPECT_EQ(store.search_count(""), c.kept + 1);
    EXPECT_FALSE(again.has_value()) << *again;
    EXPECT_EQ(store.move_count(), 1u);
    // What was copied reads as it was written: each row of the new file is one of the old file,
    // in the same order.
    const std::string kRows =
        "SELECT text || '|' || created_at || '|' || word_count FROM transcripts ORDER BY id";
    std::vector<std::string> copiedRows = texts(path, kRows);
    ASSERT_EQ(copiedRows.size(), static_cast<std::size_t>(c.kept + 1));
    copiedRows.pop_back();
    const testsupport::TempDir alone;
    fs::copy_file(*moved, alone.file("old.db"));
    const std::vector<std::string> oldRows =
        texts(alone.file("old.db"),
              "SELECT text || '|' || created_at || '|' || word_count FROM transcripts NOT INDEXED"
              " WHERE typeof(text) = 'text' AND typeof(word_count) = 'integer'"
              " AND typeof(duration_ms) IN ('integer', 'null') ORDER BY id");
    // A scan of the old table stops at a zeroed page: the rows before it, then.
    if (oldRows.size() >= copiedRows.size()) {
        EXPECT_TRUE(copiedRows == oldRows) << "the copied rows differ from the old ones";
    } else {
        EXPECT_GT(c.unreadable, 0);
        EXPECT_TRUE(std::equal(oldRows.begin(), oldRows.end(), copiedRows.begin()))
            << "the copied rows differ from the old ones";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableHistoryTest, ::testing::ValuesIn(kUnreadable),
                         nameOfCase);

// Cuts the file's last byte, and counts a change in the header as a writer would, so an open
// connection reads the file again. The last page is the index's: the entry written first lies
// at its end, and the last byte of its key is lost.
void cutLastByte(const std::string& path) {
    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 100u);
    bytes.pop_back();
    bytes[27] = static_cast<char>(static_cast<unsigned char>(bytes[27]) + 1);
    writeFile(path, bytes);
}

// Rows 3 and 7 deleted while the index was declared for other rows alone, as another program's
// index of the same name may be: their entries stay in the index. The declaration is put back.
void leaveEntriesOfDeletedRows(const std::string& path) {
    const std::string index =
        "CREATE INDEX idx_transcripts_created_at ON transcripts(created_at DESC)";
    const auto declare = [&](const std::string& sql) {
        testsupport::rawExec(path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = '" +
                                       sql + "' WHERE name = 'idx_transcripts_created_at'");
    };
    declare(index + " WHERE id > 1000");
    testsupport::rawExec(path, "DELETE FROM transcripts WHERE id IN (3, 7)");
    declare(index);
}

struct IndexDamage {
    const char* name;
    std::function<void(const std::string& path)> apply;
    // Rows that are no longer there.
    std::vector<std::int64_t> gone;
    // What SQLite's check finds first: the reason logged for the rebuild.
    std::string problem;
};

void PrintTo(const IndexDamage& d, std::ostream* os) { *os << d.name; }

const IndexDamage kIndexDamages[] = {
    // The count is too high, and the page fails.
    {"entries of deleted rows left in the index",
     leaveEntriesOfDeletedRows,
     {3, 7},
     "wrong # of entries in index idx_transcripts_created_at"},
};

class IndexDamageTest : public ::testing::TestWithParam<std::tuple<IndexDamage, Moment>> {
  protected:
    testsupport::TempDir dir;
    std::string path = dir.file("transcripts.db");
};

// Damage in the indexes alone is mended where the file lies: the indexes are rebuilt from the
// rows at the opening, or when a call fails on them, and the call runs again. Every entry stays
// visible, newest first, and the oldest can be deleted; nothing is moved aside.
TEST_P(IndexDamageTest, IsMendedInPlace) {
    const auto& [damage, moment] = GetParam();
    const auto& logging = testsupport::installOnce(quorvale::core::LogLevel::Trace);
    logging.recorder->take();
    // 20 dictations of the same second: the newest first by id.
    makeHistory(path, 20);
    if (moment == Moment::beforeOpening) damage.apply(path);
    if (HasFatalFailure()) return;
    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    ASSERT_FALSE(opening.moved_aside_to.has_value());
    TranscriptStore& store = *opening.store;
    if (moment == Moment::whileOpen) {
        store.get_count();
        damage.apply(path);
        if (HasFatalFailure()) return;
    }

    const auto ids = [&] {
        std::vector<std::int64_t> listed;
        for (const auto& row : store.get_history(50, 0)) listed.push_back(row.id);
        return listed;
    };
    const auto expected = [&](std::int64_t oldest) {
        std::vector<std::int64_t> left;
        for (std::int64_t id = 20; id >= oldest; --id)
            if (std::find(damage.gone.begin(), damage.gone.end(), id) == damage.gone.end())
                left.push_back(id);
        return left;
    };
    // An open store meets the damage at the call that fails on it.
    if (moment == Moment::beforeOpening) {
        EXPECT_EQ(ids(), expected(1));
    }
    EXPECT_NO_THROW(store.delete_transcript(1));
    EXPECT_EQ(ids(), expected(2));
    EXPECT_EQ(store.get_count(), static_cast<std::int64_t>(expected(2).size()));

    EXPECT_EQ(store.move_count(), 0u);
    EXPECT_EQ(entryCount(dir.path()), 1u);
    EXPECT_EQ(texts(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    if (!logging.wasInstalledBefore) {
        const testsupport::Record expectedRecord{
            quorvale::core::LogLevel::Warn, "quorvale_core::transcripts",
            "Rebuilt damaged indexes of '" + path + "' (" + damage.problem + ")"};
        const auto records = logging.recorder->take();
        EXPECT_NE(std::find(records.begin(), records.end(), expectedRecord), records.end())
            << ::testing::PrintToString(records);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, IndexDamageTest,
                         ::testing::Combine(::testing::ValuesIn(kIndexDamages),
                                            ::testing::Values(Moment::beforeOpening,
                                                              Moment::whileOpen)),
                         caseName);

// Damage in the index that a read mends in place, in a file that the read then moves aside for
// a row it cannot read: the rebuild does not land, and the file is moved as it was found.
TEST(TranscriptStoreRecoveryTest, AnIndexRebuiltByAReadThatThenMovesTheFileIsNotWritten) {
    testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    makeHistory(path, 30);
    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    TranscriptStore& store = *opening.store;
    store.get_count();
    // The oldest row's text as a blob, read after the index fails at row 7.
    testsupport::rawExec(path,
                         "INSERT INTO transcripts (text, created_at, word_count) VALUES"
                         " (CAST('stored as a blob' AS BLOB), '2000-01-01T00:00:00Z', 4)");
    leaveEntriesOfDeletedRows(path);
    if (HasFatalFailure()) return;
    const std::string damaged = readFile(path);

    store.get_history(100, 0);
    const std::optional<std::string> moved = store.take_moved_aside();
    ASSERT_TRUE(moved.has_value()) << "not moved";
    EXPECT_TRUE(readFile(*moved) == damaged) << "the moved file differs";
    EXPECT_EQ(store.get_count(), 28);
}

// The page of the file that holds the root of a table or index.
int rootPage(const std::string& path, const std::string& name) {
    const auto roots =
        texts(path, "SELECT CAST(rootpage AS TEXT) FROM sqlite_master WHERE name = '" + name + "'");
    return roots.empty() ? 0 : std::stoi(roots.front());
}

// Pages of a b-tree of that type, in file order.
std::vector<int> pagesOfType(const std::string& path, char type) {
    const std::string bytes = readFile(path);
    const std::size_t pageSize =
        static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
    std::vector<int> pages;
    for (std::size_t at = pageSize; at < bytes.size(); at += pageSize)
        if (bytes[at] == type) pages.push_back(static_cast<int>(at / pageSize) + 1);
    return pages;
}

// Overwrites `length` bytes of a page from `offset` on (or to its end) with `fill`, and counts
// a change in the header as a writer would.
void overwritePage(const std::string& path, int page, std::size_t offset, std::size_t length,
                   char fill) {
    std::string bytes = readFile(path);
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const std::size_t pageSize = byte(16) << 8 | byte(17);
    const std::size_t start = (page - 1) * pageSize + offset;
    ASSERT_LE(start + length, static_cast<std::size_t>(page) * pageSize);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(start), length, fill);
    bytes[27] = static_cast<char>(byte(27) + 1);
    writeFile(path, bytes);
}

// An index leaf's parts: its header (8 bytes), its cell pointers (2 bytes each, after it), and
// its cells (from the offset the header gives, to the page's end).
enum class LeafPart { header, cellPointers, cellContent, wholePage };

void damageLeaf(const std::string& path, int page, LeafPart part) {
    const std::string bytes = readFile(path);
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const std::size_t pageSize = byte(16) << 8 | byte(17);
    const std::size_t at = (page - 1) * pageSize;
    ASSERT_EQ(bytes[at], kIndexLeaf) << "page " << page << " is not an index leaf";
    const std::size_t cells = byte(at + 3) << 8 | byte(at + 4);
    const std::size_t content = byte(at + 5) << 8 | byte(at + 6);
    switch (part) {
        case LeafPart::header:
            return overwritePage(path, page, 1, 7, '\xff');
        case LeafPart::cellPointers:
            return overwritePage(path, page, 8, 2 * cells, '\xff');
        case LeafPart::cellContent:
            return overwritePage(path, page, content, pageSize - content, '\x7f');
        case LeafPart::wholePage:
            return zeroPage(path, page);
    }
}

struct LeafDamage {
    const char* name;
    int rows;
    // Bytes of random text in each row beyond its number.
    int textBytes;
    LeafPart part;
};

void PrintTo(const LeafDamage& d, std::ostream* os) { *os << d.name; }

const LeafDamage kLeafDamages[] = {
    {"50 entries, the index leaf's header damaged", 50, 0, LeafPart::header},
    {"50 entries, the index leaf's cell pointers damaged", 50, 0, LeafPart::cellPointers},
    {"50 entries, the index leaf's cell content damaged", 50, 0, LeafPart::cellContent},
    {"50 entries, the index leaf zeroed", 50, 0, LeafPart::wholePage},
    // Over the size checked at opening.
    {"9000 long entries, an index leaf's header damaged", 9000, 4000, LeafPart::header},
};

class IndexLeafDamageTest : public ::testing::TestWithParam<LeafDamage> {
  protected:
    testsupport::TempDir dir;
    std::string path = dir.file("transcripts.db");
};

// Damage in the pages of the index leaves every row readable from the table alone. The file is
// moved aside whole, and every entry is copied into the new history: the list shows them all,
// newest first, with nothing counted as unreadable.
TEST_P(IndexLeafDamageTest, KeepsEveryEntry) {
    const LeafDamage& c = GetParam();
    TranscriptStore::create(path);
    testsupport::rawExec(
        path,
        "PRAGMA synchronous = OFF; BEGIN;"
        " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(c.rows) +
            ") INSERT INTO transcripts (text, created_at, word_count)"
            " SELECT 'dictation number ' || i || substr(hex(randomblob(" +
            std::to_string(c.textBytes / 2 + 1) + ")), 1, " + std::to_string(c.textBytes) +
            "), strftime('%Y-%m-%dT%H:%M:%SZ', '2020-01-01', '+' || i || ' minutes'), 3"
            " FROM n; COMMIT;");
    const int root = rootPage(path, "idx_transcripts_created_at");
    const std::vector<int> leaves = pagesOfType(path, kIndexLeaf);
    ASSERT_FALSE(leaves.empty());
    // The one leaf of a small index is its root; in a large one, a leaf in the middle.
    const int leaf = c.rows <= 50 ? root : leaves[leaves.size() / 2];
    damageLeaf(path, leaf, c.part);
    if (HasFatalFailure()) return;
    if (c.rows > 50) {
        ASSERT_GT(fs::file_size(path), 32u << 20);
    }
    ASSERT_EQ(texts(path, "SELECT CAST(count(*) AS TEXT) FROM transcripts NOT INDEXED"),
              std::vector<std::string>{std::to_string(c.rows)});
    const std::string damaged = readFile(path);

    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    TranscriptStore& store = *opening.store;
    const std::vector<quorvale::core::Transcript> first = store.get_history(20, 0);
    const std::int64_t count = store.get_count();
    const std::optional<std::string> moved =
        opening.moved_aside_to ? opening.moved_aside_to : store.take_moved_aside();
    const std::optional<quorvale::core::TranscriptSalvage> salvaged =
        opening.salvaged ? opening.salvaged : store.take_salvaged();

    EXPECT_EQ(count, c.rows);
    ASSERT_EQ(first.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(first[i].text.starts_with("dictation number " + std::to_string(c.rows - i)))
            << i << ": " << first[i].text.substr(0, 30);
        // Under its own id, which the page deletes it by.
        EXPECT_EQ(first[i].id, c.rows - i);
        EXPECT_EQ(first[i].word_count, 3);
    }
    ASSERT_TRUE(moved.has_value()) << "not moved";
    EXPECT_TRUE(readFile(*moved) == damaged) << "the moved file differs";
    ASSERT_TRUE(salvaged.has_value()) << "nothing copied";
    EXPECT_EQ(salvaged->kept, c.rows);
    EXPECT_EQ(salvaged->unreadable, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, IndexLeafDamageTest, ::testing::ValuesIn(kLeafDamages), nameOfCase);

// Index damage that keeps the pages whole, in a file too large to check at opening: the check
// runs before the first list is read, so no list shows a row twice, leaves one out or shows one
// out of its order, and the index is rebuilt in place.
TEST(TranscriptStoreRecoveryTest, IndexDamageInALargeFileIsMendedBeforeAnyListShowsIt) {
    const auto& logging = testsupport::installOnce(quorvale::core::LogLevel::Trace);
    struct Case {
        const char* name;
        // The change made while the index was declared for no row: it stays as it was.
        std::string change;
        std::vector<std::int64_t> firstIds;
        std::int64_t count;
    };
    const Case cases[] = {
        // The newest row dated back: listed first still, under its old date.
        {"a row's date changed",
         "UPDATE transcripts SET created_at = '2000-01-01T00:00:00Z' WHERE id = 70000",
         {69999, 69998, 69997},
         70000},
        // The newest rows deleted: listed still, and counted.
        {"rows deleted", "DELETE FROM transcripts WHERE id > 69998", {69998, 69997, 69996}, 69998},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging.recorder->take();
        testsupport::TempDir dir;
        const std::string path = dir.file("transcripts.db");
        makeLargeHistory(path);
        if (HasFatalFailure()) return;
        const std::string index =
            "CREATE INDEX idx_transcripts_created_at ON transcripts(created_at DESC)";
        const auto declare = [&](const std::string& sql) {
            testsupport::rawExec(
                path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = '" + sql +
                          "' WHERE name = 'idx_transcripts_created_at'");
        };
        declare(index + " WHERE id < 0");
        testsupport::rawExec(path, c.change);
        declare(index);

        const auto opening = TranscriptStore::create_or_recover(path);
        ASSERT_NE(opening.store, nullptr);
        ASSERT_FALSE(opening.moved_aside_to.has_value());
        std::vector<std::int64_t> ids;
        for (const auto& row : opening.store->get_history(3, 0)) ids.push_back(row.id);
        EXPECT_EQ(ids, c.firstIds);
        EXPECT_EQ(opening.store->get_count(), c.count);
        EXPECT_EQ(opening.store->move_count(), 0u);
        EXPECT_EQ(entryCount(dir.path()), 1u);
        if (!logging.wasInstalledBefore) {
            const auto records = logging.recorder->take();
            EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& record) {
                return record.message.starts_with("Rebuilt damaged indexes of '" + path + "' (");
            })) << ::testing::PrintToString(records);
        }
    }
}

// Damage in the rows themselves fails a delete or a clear for good: the file is moved aside
// whole, as a read moves it, and the call runs again on the new history, which holds the rows
// recovered from the old one.
TEST(TranscriptStoreRecoveryTest, ADeleteOrClearOfADamagedFileMovesItAsideWhole) {
    struct Case {
        const char* name;
        std::function<void(TranscriptStore&)> call;
        std::int64_t left;
    };
    const Case cases[] = {
        {"delete", [](TranscriptStore& store) { store.delete_transcript(5); }, 299},
        {"clear", [](TranscriptStore& store) { store.clear_all(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string path = dir.file("transcripts.db");
        makeHistory(path, 300);
        const auto opening = TranscriptStore::create_or_recover(path);
        ASSERT_NE(opening.store, nullptr);
        // The table's root page, which every delete and clear reads.
        zeroPage(path, 2);
        const std::string damaged = readFile(path);

        std::string outcome = "cleared";
        try {
            c.call(*opening.store);
        } catch (const quorvale::core::CoreError& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, "cleared");
        const std::optional<std::string> moved = opening.store->take_moved_aside();
        ASSERT_TRUE(moved.has_value()) << "not moved";
        EXPECT_EQ(opening.store->move_count(), 1u);
        EXPECT_TRUE(readFile(*moved) == damaged) << "the moved file differs";
        EXPECT_EQ(entryCount(dir.path()), 2u);
        EXPECT_EQ(opening.store->get_count(), c.left);
    }
}

// Runs `work` in a child process on a file system of 16 MiB mounted over `folder` for it alone,
// and returns what it reported.
std::string reportOnSmallDisk(const std::string& folder, const std::function<std::string()>& work) {
    return testsupport::reportAsUser(::geteuid(), [&] {
        if (const std::string refused = testsupport::mountSmallDisk(folder); !refused.empty())
            return refused;
        return work();
    });
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
}

constexpr std::string_view kEditInTheWal =
    "PRAGMA wal_autocheckpoint = 0;"
    " UPDATE transcripts SET text = text || ' edited', word_count = word_count + 1";

// A history in WAL mode: its 20 rows in the file, and a newer version of their page only in
// the WAL.
void makeWalHistory(const std::string& path) {
    makeHistory(path, 20);
    testsupport::rawExec(path, "PRAGMA journal_mode = WAL;" + std::string(kEditInTheWal), true);
}

// Zeroes the page of the WAL's newest frame and makes the checksums of the frames valid again:
// SQLite takes the damaged page as written.
void damageNewestWalFrame(const std::string& path) {
    std::string wal = readFile(path + "-wal");
    constexpr std::size_t kHeader = 32, kFrameHeader = 24;
    ASSERT_GT(wal.size(), kHeader);
    const auto byte = [&](std::size_t at) { return std::uint32_t(std::uint8_t(wal[at])); };
    const auto bigEndian = [&](std::size_t at) {
        return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    };
    const auto littleEndian = [&](std::size_t at) {
        return byte(at + 3) << 24 | byte(at + 2) << 16 | byte(at + 1) << 8 | byte(at);
    };
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) wal[at + i] = static_cast<char>(value >> (24 - 8 * i));
    };
    const std::size_t pageSize = bigEndian(8);
    const std::size_t frames = (wal.size() - kHeader) / (kFrameHeader + pageSize);
    ASSERT_GT(frames, 0u);
    const std::size_t newest = kHeader + (frames - 1) * (kFrameHeader + pageSize);
    std::fill_n(wal.begin() + static_cast<std::ptrdiff_t>(newest + kFrameHeader), pageSize, '\0');
    // Each frame's checksum goes on from the one before, starting at the header's; the low bit
    // of the magic number says in which byte order the words are summed.
    const bool wordsBigEndian = bigEndian(0) & 1;
    std::uint32_t s0 = bigEndian(24), s1 = bigEndian(28);
    const auto sum = [&](std::size_t at, std::size_t bytes) {
        for (std::size_t i = at; i < at + bytes; i += 8) {
            s0 += (wordsBigEndian ? bigEndian(i) : littleEndian(i)) + s1;
            s1 += (wordsBigEndian ? bigEndian(i + 4) : littleEndian(i + 4)) + s0;
        }
    };
    for (std::size_t frame = kHeader; frame <= newest; frame += kFrameHeader + pageSize) {
        sum(frame, 8);
        sum(frame + kFrameHeader, pageSize);
        put(frame + 16, s0);
        put(frame + 20, s1);
    }
    writeFile(path + "-wal", wal);
}

// Whether SQLite's quick check passes on a copy of the file alone, and the texts it holds.
std::string checkAlone(const std::string& path) {
    const testsupport::TempDir alone;
    const std::string copy = alone.file("copy.db");
    fs::copy_file(path, copy);
    const auto verdict = texts(copy, "PRAGMA quick_check");
    return joined(verdict) + "; " + joined(texts(copy, "SELECT text FROM transcripts"));
}

// A history in WAL mode whose newest page in the WAL is damaged, while the file itself holds
// the older version intact. It is moved aside with its "-wal" and "-shm" as they were, found
// at the opening or by a read: nothing plays the WAL into the file or removes it on the way, so
// the older version can still be read from the file alone.
TEST(TranscriptStoreRecoveryTest, AHistoryInWalModeIsMovedAsideWithItsWalAsItWas) {
    const auto olderVersion = [] {
        std::vector<std::string> rows;
        for (int i = 1; i <= 20; ++i) rows.push_back("dictation number " + std::to_string(i));
        return "ok; " + joined(rows);
    }();
    for (const Moment moment : {Moment::beforeOpening, Moment::whileOpen}) {
        SCOPED_TRACE(::testing::PrintToString(moment));
        testsupport::TempDir dir;
        const std::string path = dir.file("transcripts.db");
        makeWalHistory(path);
        std::shared_ptr<TranscriptStore> store;
        if (moment == Moment::whileOpen) {
            const auto opening = TranscriptStore::create_or_recover(path);
            ASSERT_FALSE(opening.moved_aside_to.has_value());
            store = opening.store;
            store->get_count();
            // Another writer's newer version, damaged on its way to the disk.
            testsupport::rawExec(path, std::string(kEditInTheWal), true);
        }
        damageNewestWalFrame(path);
        if (HasFatalFailure()) return;
        const auto before = folderContents(dir.path());
        ASSERT_EQ(before.size(), 3u);

        std::optional<std::string> moved;
        if (moment == Moment::beforeOpening) {
            const auto opening = TranscriptStore::create_or_recover(path);
            moved = opening.moved_aside_to;
            store = opening.store;
        } else {
            EXPECT_TRUE(store->get_history(20, 0).empty());
            moved = store->take_moved_aside();
        }
        ASSERT_TRUE(moved.has_value()) << "not moved";
        const auto after = folderContents(dir.path());
        const std::string name = fs::path(*moved).filename().string();
        for (const std::string suffix : {"", "-wal", "-shm"}) {
            const auto found = after.find(name + suffix);
            ASSERT_NE(found, after.end()) << "transcripts.db" << suffix << " was not kept";
            // The reads of an open store keep their marks in the WAL index as they go.
            if (suffix == "-shm" && moment == Moment::whileOpen) continue;
            EXPECT_TRUE(found->second == before.at("transcripts.db" + suffix))
                << "transcripts.db" << suffix << " differs";
        }
        EXPECT_EQ(checkAlone(*moved), olderVersion);

        store->add_transcript("after the move", std::nullopt, std::nullopt);
        EXPECT_EQ(texts(path, "SELECT text FROM transcripts"),
                  std::vector<std::string>{"after the move"});
    }
}

// The store keeps a WAL it finds beside a sound history: every row, those only in the WAL too,
// is read, and is there again at the next opening with what the store added.
TEST(TranscriptStoreRecoveryTest, AHistoryInWalModeKeepsEveryRowAcrossOpenings) {
    testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    makeWalHistory(path);
    {
        const auto opening = TranscriptStore::create_or_recover(path);
        ASSERT_NE(opening.store, nullptr);
        EXPECT_FALSE(opening.moved_aside_to.has_value());
        EXPECT_EQ(opening.store->get_history(1, 0).at(0).text, "dictation number 20 edited");
        opening.store->add_transcript("added", std::nullopt, std::nullopt);
    }
    const auto again = TranscriptStore::create_or_recover(path);
    ASSERT_NE(again.store, nullptr);
    EXPECT_FALSE(again.moved_aside_to.has_value());
    EXPECT_EQ(again.store->get_count(), 21);
    EXPECT_EQ(texts(path, "SELECT text FROM transcripts ORDER BY id DESC LIMIT 2"),
              (std::vector<std::string>{"added", "dictation number 20 edited"}));
}

// Makes SQLite's error log remove `path` at the first "database or disk is full" it reports,
// in the failing call itself, before the store asks why: another program's space comes back
// between the failed write and anything the store could measure. For a fresh child process:
// SQLite is shut down and set up again with the log.
std::string freeSpaceWhenSqliteReportsFull(const std::string& path) {
    static std::string filler;
    filler = path;
    const auto onLog = +[](void*, int code, const char*) {
        if ((code & 0xff) == SQLITE_FULL && !filler.empty())
            ::unlink(std::exchange(filler, {}).c_str());
    };
    if (sqlite3_shutdown() != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_LOG, onLog, nullptr) != SQLITE_OK ||
        sqlite3_initialize() != SQLITE_OK)
        return "cannot set up SQLite's log";
    return {};
}

// SQLite says "database or disk is full" for a disk that is full and for a file that cannot
// take another row alike. A really full disk moves nothing, whatever the file, and so does one
// whose room comes back before the store could look: the save fails and the next one goes into
// the same file. A file that cannot take another row is moved aside once there is room for a
// new one, and the dictation saved there.
TEST(TranscriptStoreRecoveryTest, AFullDiskMovesNothingAndAFullFileIsMovedOnceThereIsRoom) {
    struct Case {
        const char* name;
        bool sequenceAtEnd;
        // The filler is removed at SQLite's report of the failure, else after the failed save.
        bool roomBackAtOnce;
        std::string report;
    };
    const Case cases[] = {
        {"a history that is fine", false, false,
         "Failed to insert transcript: database or disk is full; not moved; then not moved; "
         "rows: after freeing, kept"},
        {"a history that is fine, room back before the store looks", false, true,
         "Failed to insert transcript: database or disk is full; not moved; then not moved; "
         "rows: after freeing, kept"},
        {"id sequence at its end", true, false,
         "Failed to insert transcript: database or disk is full; not moved; then moved; rows: "
         "after freeing, kept; moved rows: kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string report = reportOnSmallDisk(dir.path().string(), [&] {
            const std::string filler = dir.file("filler");
            if (c.roomBackAtOnce) {
                if (const std::string failed = freeSpaceWhenSqliteReportsFull(filler);
                    !failed.empty())
                    return failed;
            }
            const std::string path = dir.file("transcripts.db");
            auto store = TranscriptStore::create(path);
            store->add_transcript("kept", std::nullopt, std::nullopt);
            if (c.sequenceAtEnd) {
                sqlite3* other = nullptr;
                sqlite3_open(path.c_str(), &other);
                const std::string sql = "UPDATE sqlite_sequence SET seq = " + std::string(kLastId) +
                                        " WHERE name = 'transcripts'";
                const int rc = sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr);
                sqlite3_close(other);
                if (rc != SQLITE_OK) return std::string("cannot set the sequence");
            }
            if (const std::string failed = testsupport::fillDisk(filler); !failed.empty())
                return failed;

            std::string report;
            std::optional<std::string> moved;
            try {
                store->add_transcript_or_recover("while full", std::nullopt, std::nullopt, moved);
                report = "saved while full";
            } catch (const quorvale::core::CoreError& e) {
                report = e.message();
            }
            report += moved ? "; moved to " + *moved : "; not moved";
            if (c.roomBackAtOnce && fs::exists(filler)) report += "; the log did not free space";

            fs::remove(filler);
            moved.reset();
            store->add_transcript_or_recover("after freeing", std::nullopt, std::nullopt, moved);
            std::vector<std::string> rows;
            for (const auto& row : store->get_history(10, 0)) rows.push_back(row.text);
            report += (moved ? "; then moved" : "; then not moved") + std::string("; rows: ") +
                      joined(rows);
            if (moved)
                report += "; moved rows: " + joined(texts(*moved, "SELECT text FROM transcripts"));
            return report;
        });
        EXPECT_EQ(report, c.report);
    }
}

// A file moved aside while the disk is full leaves no room for the new store. Each call tries
// to make it again and says why it cannot, and the first call once there is room makes it and
// goes on there; nothing is moved a second time.
TEST(TranscriptStoreRecoveryTest, ANewStoreThatCannotBeMadeOnAFullDiskIsMadeOnceThereIsRoom) {
    testsupport::TempDir dir;
    const std::string report = reportOnSmallDisk(dir.path().string(), [&] {
        const std::string path = dir.file("transcripts.db");
        const std::string filler = dir.file("filler");
        auto store = TranscriptStore::create(path);
        store->add_transcript("kept", std::nullopt, std::nullopt);
        // A row the page cannot read: the read moves the file aside.
        sqlite3* other = nullptr;
        sqlite3_open(path.c_str(), &other);
        const int rc = sqlite3_exec(other,
                                    "INSERT INTO transcripts (text, created_at, word_count)"
                                    " VALUES (CAST('a blob' AS BLOB), '2100-01-01T00:00:00Z', 2)",
                                    nullptr, nullptr, nullptr);
        sqlite3_close(other);
        if (rc != SQLITE_OK) return std::string("cannot add the row");
        if (const std::string failed = testsupport::fillDisk(filler); !failed.empty())
            return failed;

        // Each call as the application makes them, and what it gave.
        std::optional<std::string> moved;
        const std::pair<const char*, std::function<std::string()>> calls[] = {
            {"save",
             [&] {
                 return store->add_transcript_or_recover("saved", std::nullopt, std::nullopt, moved)
                     .text;
             }},
            {"plain save",
             [&] { return store->add_transcript("plain", std::nullopt, std::nullopt).text; }},
            {"page",
             [&] {
                 std::vector<std::string> rows;
                 for (const auto& row : store->get_history(20, 0)) rows.push_back(row.text);
                 return joined(rows);
             }},
            {"count", [&] { return std::to_string(store->get_count()); }},
            {"search", [&] { return std::to_string(store->search_count("plain")); }},
            {"delete",
             [&] {
                 store->delete_transcript(1);
                 return std::string("deleted");
             }},
            {"clear",
             [&] {
                 store->clear_all();
                 return std::string("cleared");
             }},
        };
        std::string report;
        const auto run = [&](const auto& named) {
            try {
                report += std::string(named.first) + ": " + named.second() + "\n";
            } catch (const quorvale::core::CoreError& e) {
                report += std::string(named.first) + ": " + e.message() + "\n";
            }
        };
        const auto callAll = [&] {
            for (const auto& named : calls) run(named);
        };
        run(calls[2]);  // the read that moves the file
        if (!store->take_moved_aside()) report += "not moved by the read\n";
        callAll();
        fs::remove(filler);
        report += "room again\n";
        callAll();
        if (store->move_count() != 1 || moved) report += "moved again\n";
        return report;
    });
    const std::string full = "Failed to create transcripts table: database or disk is full\n";
    EXPECT_EQ(report, "page: " + full + "save: " + full + "plain save: " + full + "page: " + full +
                          "count: " + full + "search: " + full + "delete: " + full +
                          "clear: " + full +
                          "room again\nsave: saved\nplain save: plain\npage: plain, saved, kept\n"
                          "count: 3\nsearch: 1\ndelete: deleted\nclear: cleared\n");
}

// A damaged history found at the opening, on a full disk: the file is moved aside, and the new
// store cannot be made. The opening still gives a store and says where the file went; each call
// tries to make the new store and says why it cannot, and the first call once there is room makes
// it, with the rows of the old file copied in.
TEST(TranscriptStoreRecoveryTest,
     ADamagedHistoryOnAFullDiskAtTheOpeningIsMadeAgainOnceThereIsRoom) {
    testsupport::TempDir dir;
    const std::string report = reportOnSmallDisk(dir.path().string(), [&] {
        const std::string path = dir.file("transcripts.db");
        const std::string filler = dir.file("filler");
        makeHistory(path, 50);
        zeroPage(path, rootPage(path, "idx_transcripts_created_at"));
        if (const std::string failed = testsupport::fillDisk(filler); !failed.empty())
            return failed;

        std::string report;
        const auto opening = TranscriptStore::create_or_recover(path);
        if (!opening.store) return std::string("no store");
        report += opening.moved_aside_to ? "moved" : "not moved";
        report += opening.salvaged ? "; copied at once\n" : "\n";
        const auto save = [&] {
            try {
                std::optional<std::string> moved;
                report += "save: " + opening.store
                                         ->add_transcript_or_recover("saved", std::nullopt,
                                                                     std::nullopt, moved)
                                         .text;
                if (moved) report += "; moved again";
            } catch (const quorvale::core::CoreError& e) {
                report += "save: " + e.message();
            }
            report += "\n";
        };
        save();
        fs::remove(filler);
        report += "room again\n";
        save();
        if (const auto salvaged = opening.store->take_salvaged()) {
            report += "copied " + std::to_string(salvaged->kept) + ", unreadable " +
                      std::to_string(salvaged->unreadable) +
                      (salvaged->moved_aside_to == *opening.moved_aside_to ? " from the moved file"
                                                                           : " from elsewhere") +
                      "\n";
        }
        report += "count: " + std::to_string(opening.store->get_count()) + "\n";
        return report;
    });
    EXPECT_EQ(report,
              "moved\n"
              "save: Failed to create transcripts table: database or disk is full\n"
              "room again\nsave: saved\ncopied 50, unreadable 0 from the moved file\ncount: 51\n");
}

// SQLite's page limit is the other cause of "full" that lies in the file: a file whose page
// count has reached it (a sparse file of that size here) cannot take a row that needs a new
// page, and is moved aside at the save like the one whose id sequence has ended.
TEST(TranscriptStoreRecoveryTest, AFileAtSqlitesPageLimitIsMovedAsideAtTheSave) {
    testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    TranscriptStore::create(path)->add_transcript("kept", std::nullopt, std::nullopt);
    testsupport::rawExec(path, "PRAGMA page_size = 512; VACUUM;");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA max_page_count", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto limit = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // The file grown to the limit without taking room, and its header counting the pages.
    const off_t size = static_cast<off_t>(limit) * 512;
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
    const unsigned char pages[4] = {
        static_cast<unsigned char>(limit >> 24), static_cast<unsigned char>(limit >> 16),
        static_cast<unsigned char>(limit >> 8), static_cast<unsigned char>(limit)};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, pages, sizeof pages, 28), 4);
    ::close(fd);

    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    ASSERT_FALSE(opening.moved_aside_to.has_value());
    std::optional<std::string> moved;
    // Too long for the page the last row is on.
    const std::string text(2000, 'x');
    opening.store->add_transcript_or_recover(text, std::nullopt, std::nullopt, moved);
    ASSERT_TRUE(moved.has_value()) << "not moved";
    EXPECT_EQ(fs::file_size(*moved), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(texts(*moved, "SELECT text FROM transcripts"), std::vector<std::string>{"kept"});
    EXPECT_EQ(texts(path, "SELECT text FROM transcripts ORDER BY id"),
              (std::vector<std::string>{"kept", text}));
}

// A refused save in a folder the user may not write: the move fails with the folder's error,
// and the store goes on with the old file, which stays where it was.
TEST(TranscriptStoreRecoveryTest, ARefusedSaveThatCannotMoveTheFileKeepsIt) {
    testsupport::TempDir dir;
    const uid_t user = testsupport::unprivilegedUser();
    const std::string folder = dir.file("history");
    fs::create_directory(folder);
    fs::permissions(dir.path(), static_cast<fs::perms>(0711));
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    const std::string path = folder + "/transcripts.db";
    const std::string report = testsupport::reportAsUser(user, [&] {
        auto store = TranscriptStore::create(path);
        store->add_transcript("kept", std::nullopt, std::nullopt);
        sqlite3* other = nullptr;
        sqlite3_open(path.c_str(), &other);
        sqlite3_exec(other,
                     "CREATE TRIGGER refuse BEFORE INSERT ON transcripts"
                     " BEGIN SELECT RAISE(ABORT, 'no'); END",
                     nullptr, nullptr, nullptr);
        sqlite3_close(other);
        fs::permissions(folder, static_cast<fs::perms>(0500));
        std::optional<std::string> moved;
        std::string result;
        try {
            store->add_transcript_or_recover("refused", std::nullopt, std::nullopt, moved);
            result = "saved";
        } catch (const quorvale::core::CoreError& e) {
            result = e.message();
        }
        return result + (moved ? "; moved to " + *moved : "") +
               "; rows: " + std::to_string(store->get_count());
    });
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(report, "Failed to move unreadable database aside: Permission denied; rows: 1");
    EXPECT_EQ(folderContents(folder).size(), 1u);
    EXPECT_EQ(texts(path, "SELECT text FROM transcripts"), std::vector<std::string>{"kept"});
}

// A companion that cannot follow its file: in a shared folder with the sticky bit only its
// owner may rename the "-shm" of another user. Nothing stays moved, so the file keeps its WAL
// where it was, byte for byte, and the failure is reported.
TEST(TranscriptStoreRecoveryTest, AFileWhoseCompanionCannotMoveStaysWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another user beside the tester's";
    testsupport::TempDir dir;
    const uid_t user = testsupport::unprivilegedUser();
    const std::string folder = dir.file("shared");
    fs::create_directory(folder);
    fs::permissions(dir.path(), static_cast<fs::perms>(0711));
    fs::permissions(folder, static_cast<fs::perms>(01777));
    const std::string path = folder + "/transcripts.db";
    writeFile(path, "no database header");
    writeFile(path + "-wal", "wal of the old file");
    writeFile(path + "-shm", "shm of another user");
    for (const std::string& own : {path, path + "-wal"})
        ASSERT_EQ(::chown(own.c_str(), user, user), 0);
    const auto before = folderContents(folder);

    const std::string report = testsupport::reportAsUser(user, [&] {
        TranscriptStore::create_or_recover(path);
        return std::string("opened");
    });
    EXPECT_EQ(report, "IoError: Failed to move unreadable database aside: " + path +
                          "-shm: Operation not permitted");
    EXPECT_EQ(folderContents(folder), before);
}

// A second damaged file in the same second gets a name of its own: no earlier one is replaced.
TEST(TranscriptStoreRecoveryTest, EachMoveGetsAFreeName) {
    testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    std::vector<std::string> moved;
    for (const char* content : {"first damaged file", "second damaged file", "third"}) {
        writeFile(path, content);
        const auto opening = TranscriptStore::create_or_recover(path);
        ASSERT_TRUE(opening.moved_aside_to.has_value());
        EXPECT_EQ(readFile(*opening.moved_aside_to), content);
        moved.push_back(*opening.moved_aside_to);
    }
    EXPECT_NE(moved[0], moved[1]);
    EXPECT_NE(moved[1], moved[2]);
    EXPECT_EQ(readFile(moved[0]), "first damaged file");
    EXPECT_EQ(folderContents(dir.path()).size(), 4u);
}

// Failures of the place rather than of the file move nothing: a folder where the file belongs
// stays, and a usable history is opened as it is.
TEST(TranscriptStoreRecoveryTest, OnlyTheFileItselfIsEverMoved) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("transcripts.db");
    fs::create_directory(folder);
    EXPECT_TRUE(testsupport::coreErrorMessage([&] { TranscriptStore::create_or_recover(folder); },
                                              Kind::DatabaseError)
                    .starts_with("Failed to open database '" + folder + "': "));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(testsupport::coreErrorMessage(
                  [&] { TranscriptStore::create_or_recover("relative/transcripts.db"); },
                  Kind::InvalidArgument),
              "Database path must be absolute, got: relative/transcripts.db");

    const std::string path = dir.file("history.db");
    TranscriptStore::create(path)->add_transcript("kept", std::nullopt, std::nullopt);
    const auto opening = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opening.store, nullptr);
    EXPECT_FALSE(opening.moved_aside_to.has_value());
    EXPECT_EQ(opening.store->get_history(10, 0).at(0).text, "kept");
}

// Another connection in the middle of an exclusive transaction: the file is left alone and the
// lock is reported; once it is released the same call opens the history with its rows.
TEST(TranscriptStoreRecoveryTest, ALockedFileIsLeftAloneAndOpensLater) {
    testsupport::TempDir dir;
    const std::string path = dir.file("transcripts.db");
    TranscriptStore::create(path)->add_transcript("kept", std::nullopt, std::nullopt);
    const auto before = folderContents(dir.path());

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto locked = TranscriptStore::create_or_recover(path);
    EXPECT_EQ(locked.store, nullptr);
    EXPECT_FALSE(locked.moved_aside_to.has_value());
    ASSERT_TRUE(locked.locked.has_value());
    EXPECT_EQ(locked.locked->kind(), Kind::DatabaseError);
    EXPECT_EQ(locked.locked->message(), "Failed to create transcripts table: database is locked");
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(folderContents(dir.path()), before);

    const auto opened = TranscriptStore::create_or_recover(path);
    ASSERT_NE(opened.store, nullptr);
    EXPECT_FALSE(opened.moved_aside_to.has_value());
    EXPECT_EQ(opened.store->get_count(), 1);
}

// A history whose last page is a table leaf with one row alone, at the page's end: a long
// dictation after 20 short ones. Its word count is the last byte of the file.
void makeHistoryEndingInALongRow(const std::string& path) {
    makeHistory(path, 20);
    testsupport::rawExec(path,
                         "INSERT INTO transcripts (text, created_at, word_count)"
                         " VALUES ('a long one ' || hex(randomblob(1750)), '2026-01-02T00:00:00Z',"
                         " 4)");
    const std::vector<int> tableLeaves = pagesOfType(path, kTableLeaf);
    ASSERT_FALSE(tableLeaves.empty());
    const std::string bytes = readFile(path);
    const std::size_t pageSize =
        static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
    ASSERT_EQ(tableLeaves.back(), static_cast<int>(bytes.size() / pageSize));
    ASSERT_EQ(bytes.back(), '\x04');
}

// A file that ends inside a page has been cut short: SQLite reads the lost bytes as zeros, and
// its own check passes while the long row's word count reads 0. It is treated as damaged: moved
// aside whole with what lies beside it, and only rows that lie in whole pages (or in the WAL) are
// copied, so no value is changed on the way.
TEST(TranscriptStoreRecoveryTest, AFileCutShortIsMovedAsideAndNoValueChanges) {
    struct Case {
        const char* name;
        bool wal;
        std::int64_t kept, unreadable;
    };
    // The WAL holds a newer version of every page, the last one whole.
    const Case cases[] = {{"rollback journal", false, 20, 1}, {"WAL", true, 21, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string path = dir.file("transcripts.db");
        makeHistoryEndingInALongRow(path);
        if (HasFatalFailure()) return;
        if (c.wal) {
            testsupport::rawExec(path, "PRAGMA journal_mode = WAL;" + std::string(kEditInTheWal),
                                 true);
        }
        cutLastByte(path);
        const auto before = folderContents(dir.path());
        ASSERT_EQ(before.size(), c.wal ? 3u : 1u);

        const auto opening = TranscriptStore::create_or_recover(path);
        ASSERT_NE(opening.store, nullptr);
        for (const auto& row : opening.store->get_history(50, 0))
            EXPECT_EQ(row.word_count, std::count(row.text.begin(), row.text.end(), ' ') + 1)
                << row.text.substr(0, 20);
        ASSERT_TRUE(opening.moved_aside_to.has_value()) << "not moved";
        const auto after = folderContents(dir.path());
        const std::string name = fs::path(*opening.moved_aside_to).filename().string();
        for (const auto& [file, content] : before) {
            const auto found = after.find(name + file.substr(std::string("transcripts.db").size()));
            ASSERT_NE(found, after.end()) << file << " was not kept";
            EXPECT_TRUE(found->second == content) << file << " differs";
        }
        ASSERT_TRUE(opening.salvaged.has_value());
        EXPECT_EQ(opening.salvaged->kept, c.kept);
        EXPECT_EQ(opening.salvaged->unreadable, c.unreadable);
        EXPECT_EQ(opening.store->get_count(), c.kept);
    }
}

}  // namespace
