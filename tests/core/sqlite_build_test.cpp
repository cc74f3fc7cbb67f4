// The SQLite the stores link is our own build of Debian's: the same version and options as the
// system's library, plus the page table that the recovery extension reads a damaged file through.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sqlite3recover.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using testsupport::TempDir;

// Deleter for Db, so a handle is closed however a test leaves its scope, including an early ASSERT
// return.
struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

// sqlite3_open can hand back a handle even when it fails, so it is owned before the result is
// checked; EXPECT is used because ASSERT only works in functions returning void.
Db open(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open(path.c_str(), &db);
    Db owned(db);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db);
    return owned;
}

// ASSERT here ends only this helper, and its message carries both the SQL and SQLite's error text.
void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The text is copied before sqlite3_free releases SQLite's string.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

// The text values of every column of every row of every table, with the result code of the last
// step (SQLITE_DONE when all could be read).
int textsOfEveryTable(sqlite3* db, std::set<std::string>& texts) {
    // Names are gathered first and the listing statement is finalized before any table is read.
    std::vector<std::string> tables;
    sqlite3_stmt* list = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1,
                                &list, nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(list)) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    }
    sqlite3_finalize(list);
    // A listing that stopped on an error returns that code before any table is read.
    if (rc != SQLITE_DONE) return rc;
    for (const std::string& table : tables) {
        sqlite3_stmt* rows = nullptr;
        rc =
            sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &rows, nullptr);
        if (rc != SQLITE_OK) return rc;
        while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(rows); ++column) {
                // Integers, blobs and NULLs are skipped; only text values are collected.
                if (sqlite3_column_type(rows, column) != SQLITE_TEXT) continue;
                texts.emplace(reinterpret_cast<const char*>(sqlite3_column_text(rows, column)));
            }
        }
        sqlite3_finalize(rows);
        // Reading stops at the first table whose step fails, returning that code, for example
        // SQLITE_CORRUPT.
        if (rc != SQLITE_DONE) return rc;
    }
    // With no tables at all, this is still SQLITE_DONE from the listing.
    return rc;
}

std::set<std::string> compileOptions(sqlite3* db) {
    std::set<std::string> options;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA compile_options", -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        options.emplace(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return options;
}

TEST(SqliteBuildTest, IsDebiansVersionWithThePageTable) {
    EXPECT_STREQ(sqlite3_libversion(), "3.40.1");
    // The linked library must be the one whose header this test was compiled with.
    EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
    // sqlite3_compileoption_used accepts the name without the SQLITE_ prefix.
    EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_DBPAGE_VTAB"));

    Db db = open(":memory:");
    exec(db.get(), "CREATE TABLE t(x)");
    sqlite3_stmt* statement = nullptr;
    // Without the page table built in, this fails to prepare with no such table.
    ASSERT_EQ(
        sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM sqlite_dbpage", -1, &statement, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db.get());
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 2);  // the schema's page and the table's
    sqlite3_finalize(statement);
}

// Every option the system's libsqlite3 was built with, where the system has the same version:
// a build that dropped one of Debian's would behave otherwise than the library it replaces.
TEST(SqliteBuildTest, KeepsEveryOptionOfTheSystemLibrary) {
    // RTLD_LOCAL keeps the system library's symbols out of later lookups, so our own calls still
    // reach our build.
    void* system = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (system == nullptr) GTEST_SKIP() << "no system libsqlite3 to compare with";
    // dlclose runs when the test leaves, on a skip or failed assertion as well.
    std::unique_ptr<void, int (*)(void*)> closeLater(system, dlclose);
    using OpenFn = int (*)(const char*, sqlite3**);
    using CloseFn = int (*)(sqlite3*);
    using VersionFn = const char* (*)();
    using PrepareFn = int (*)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
    using StepFn = int (*)(sqlite3_stmt*);
    using TextFn = const unsigned char* (*)(sqlite3_stmt*, int);
    using FinalizeFn = int (*)(sqlite3_stmt*);
    auto sysVersion = reinterpret_cast<VersionFn>(dlsym(system, "sqlite3_libversion"));
    auto sysOpen = reinterpret_cast<OpenFn>(dlsym(system, "sqlite3_open"));
    auto sysClose = reinterpret_cast<CloseFn>(dlsym(system, "sqlite3_close"));
    auto sysPrepare = reinterpret_cast<PrepareFn>(dlsym(system, "sqlite3_prepare_v2"));
    auto sysStep = reinterpret_cast<StepFn>(dlsym(system, "sqlite3_step"));
    auto sysText = reinterpret_cast<TextFn>(dlsym(system, "sqlite3_column_text"));
    auto sysFinalize = reinterpret_cast<FinalizeFn>(dlsym(system, "sqlite3_finalize"));
    ASSERT_TRUE(sysVersion && sysOpen && sysClose && sysPrepare && sysStep && sysText &&
                sysFinalize);
    // Equal addresses would mean dlopen handed back our own copy, and the test would compare the
    // library with itself.
    ASSERT_NE(sysVersion, reinterpret_cast<VersionFn>(&sqlite3_libversion));
    // Options are only compared between libraries of the same version; any other version skips the
    // test.
    if (std::string(sysVersion()) != sqlite3_libversion()) {
        GTEST_SKIP() << "the system has SQLite " << sysVersion();
    }

    sqlite3* sysDb = nullptr;
    // The system library is queried through its own functions, never through ours.
    ASSERT_EQ(sysOpen(":memory:", &sysDb), SQLITE_OK);
    std::set<std::string> systemOptions;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sysPrepare(sysDb, "PRAGMA compile_options", -1, &statement, nullptr), SQLITE_OK);
    while (sysStep(statement) == SQLITE_ROW) {
        systemOptions.emplace(reinterpret_cast<const char*>(sysText(statement, 0)));
    }
    sysFinalize(statement);
    sysClose(sysDb);
    // An empty list would mean the query failed and would make every later check pass trivially.
    ASSERT_FALSE(systemOptions.empty());

    Db db = open(":memory:");
    const std::set<std::string> ours = compileOptions(db.get());
    for (const std::string& option : systemOptions) {
        // Entries starting with COMPILER= differ between builds by nature.
        if (option.rfind("COMPILER=", 0) == 0) continue;  // the compiler's own version
        EXPECT_TRUE(ours.count(option)) << "the system's SQLite has " << option << ", ours not";
    }
    // Our own build must also carry the page table, whether or not the system's does.
    EXPECT_TRUE(ours.count("ENABLE_DBPAGE_VTAB"));
}

// A file whose table's root page is overwritten: SQLite refuses to read the table, and the
// recovery extension gives back every row from the leaf pages that are left.
TEST(SqliteBuildTest, RecoveryGivesBackTheRowsOfADamagedFile) {
    TempDir dir;
    const std::string damaged = dir.file("damaged.db");
    const std::string recovered = dir.file("recovered.db");
    // Small pages make 40 rows of about 85 bytes span several leaves, so the root becomes an
    // interior page.
    constexpr int pageSize = 1024;
    std::set<std::string> written;
    {
        Db db = open(damaged);
        exec(db.get(), "PRAGMA page_size = " + std::to_string(pageSize));
        exec(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, text TEXT)");
        for (int row = 0; row < 40; ++row) {
            // For example, row 3 gives "row 3" followed by 80 x's, 85 bytes, each text distinct.
            const std::string text = "row " + std::to_string(row) + std::string(80, 'x');
            exec(db.get(), "INSERT INTO t(text) VALUES ('" + text + "')");
            written.insert(text);
        }
        // Page 2 is the table's root; with this many rows, an interior page over its leaves.
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT rootpage FROM sqlite_schema", -1, &statement,
                                     nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        // Page 1 holds the schema, so the table's root is page 2.
        ASSERT_EQ(sqlite3_column_int(statement, 0), 2);
        sqlite3_finalize(statement);
    }
    {
        // Opened for reading and writing, so the file is changed in place rather than truncated.
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // Pages are numbered from 1, so page 2 starts at offset pageSize.
        file.seekp(pageSize);
        const std::string garbage(pageSize, '\xA5');
        file.write(garbage.data(), garbage.size());
        ASSERT_TRUE(file.good());
    }
    {
        Db db = open(damaged);
        std::set<std::string> read;
        // Once the root is overwritten, plain reading of the table stops with SQLITE_CORRUPT.
        ASSERT_EQ(textsOfEveryTable(db.get(), read), SQLITE_CORRUPT);
    }

    Db db = open(damaged);
    // The recovered rows are written into a new database at the recovered path; the damaged file
    // is only read.
    sqlite3_recover* recover = sqlite3_recover_init(db.get(), "main", recovered.c_str());
    ASSERT_NE(recover, nullptr);
    // A writable array, because sqlite3_recover_config takes its argument through void*.
    char lostAndFound[] = "lost_and_found";
    // Rows on pages no table reaches go into a table of this name; with the root gone, the
    // surviving leaves are such pages.
    EXPECT_EQ(sqlite3_recover_config(recover, SQLITE_RECOVER_LOST_AND_FOUND, lostAndFound),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_recover_run(recover), SQLITE_OK) << sqlite3_recover_errmsg(recover);
    // Finishing releases the recover handle, whatever the run returned.
    EXPECT_EQ(sqlite3_recover_finish(recover), SQLITE_OK);

    Db result = open(recovered);
    std::set<std::string> read;
    // Every table is read, lost_and_found included, so rows found there count.
    ASSERT_EQ(textsOfEveryTable(result.get(), read), SQLITE_DONE);
    for (const std::string& text : written) EXPECT_TRUE(read.count(text)) << text;
}

}  // namespace
