/*
 * These tests exercise TranscriptStore against a real SQLite file in a fresh temporary directory
 * for each test: adding rows, newest-first paging, LIKE-style search, deleting, clearing and
 * reopening, rows stored with an unexpected storage class, and use from several threads and
 * connections. The fixture builds the directory, the file path and an open store before each test
 * body runs. Some tests write rows directly with rawExec to reach states the store's own methods
 * never produce. Failures are checked with coreErrorMessage, against both an error kind and an
 * exact message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "quorvale/core/transcripts/store.hpp"
#include "store_test_support.hpp"

using quorvale::core::CoreError;
using quorvale::core::Transcript;
using quorvale::core::TranscriptStore;
using Kind = quorvale::core::CoreError::Kind;
using testsupport::coreErrorMessage;

namespace {

class TranscriptStoreTest : public ::testing::Test {
  protected:
    // Declared before dbPath and store because members initialize in declaration order, and both
    // of those need the directory to exist already.
    testsupport::TempDir dir;
    std::string dbPath = dir.file("transcripts.db");
    std::shared_ptr<TranscriptStore> store = TranscriptStore::create(dbPath);

    // Keeps only the texts, in the order returned, so a comparison shows both which rows came back
    // and their order.
    std::vector<std::string> texts(const std::vector<Transcript>& rows) {
        std::vector<std::string> out;
        for (const auto& t : rows) out.push_back(t.text);
        return out;
    }
};

TEST_F(TranscriptStoreTest, AddReturnsStoredRow) {
    Transcript t = store->add_transcript("  hello  brave\nworld ", 1500, "ggml-base.bin");
    EXPECT_GT(t.id, 0);
    EXPECT_EQ(t.text, "  hello  brave\nworld ");  // not trimmed
    EXPECT_TRUE(std::regex_match(t.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << t.created_at;
    EXPECT_EQ(t.duration_ms, 1500);
    EXPECT_EQ(t.model_name, "ggml-base.bin");
    // Words are runs of non-whitespace, so the doubled space, the newline and the leading and
    // trailing spaces add none: hello, brave, world gives 3.
    EXPECT_EQ(t.word_count, 3);
    EXPECT_EQ(store->get_history(10, 0), std::vector<Transcript>{t});

    // Whitespace-only text is accepted, unlike empty text, and gives a word count of 0.
    Transcript bare = store->add_transcript("   ", std::nullopt, std::nullopt);
    EXPECT_GT(bare.id, t.id);
    EXPECT_EQ(bare.word_count, 0);
    EXPECT_FALSE(bare.duration_ms.has_value());
    EXPECT_FALSE(bare.model_name.has_value());
}

TEST_F(TranscriptStoreTest, TextsKeepEveryByte) {
    // Embedded NUL bytes and malformed UTF-8 are stored and read back unchanged.
    const std::string odd = std::string("a\0b", 3) + "\xff\xfe c\xc3";
    Transcript t = store->add_transcript(odd, std::nullopt, std::string("m\0x", 3));
    EXPECT_EQ(t.text, odd);
    EXPECT_EQ(t.model_name, std::string("m\0x", 3));
    // The only space splits the text into two words, so the NUL byte and the invalid bytes do not
    // end a word.
    EXPECT_EQ(t.word_count, 2);
    EXPECT_EQ(store->get_history(1, 0).at(0), t);
}

TEST_F(TranscriptStoreTest, EmptyTextIsRefusedAndNothingStored) {
    EXPECT_EQ(coreErrorMessage([&] { store->add_transcript("", 10, "m"); }, Kind::InvalidArgument),
              "Transcript text cannot be empty");
    EXPECT_EQ(store->get_count(), 0);
}

TEST_F(TranscriptStoreTest, HistoryIsNewestFirstAndPaged) {
    // Inserted within the same second: the later id comes first.
    for (const char* text : {"one", "two", "three", "four", "five"}) {
        store->add_transcript(text, std::nullopt, std::nullopt);
    }
    // A row from an earlier time sorts after all of them, whatever its id.
    testsupport::rawExec(dbPath,
                         "INSERT INTO transcripts (text, created_at, word_count) "
                         "VALUES ('old', '2001-01-01T00:00:00Z', 1)");
    using V = std::vector<std::string>;
    // The raw row has the highest id but the earliest created_at, so ordering is by time first and
    // by id only within the same second.
    EXPECT_EQ(texts(store->get_history(10, 0)), (V{"five", "four", "three", "two", "one", "old"}));
    // Offset 1 skips "five", and limit 2 takes the next two rows.
    EXPECT_EQ(texts(store->get_history(2, 1)), (V{"four", "three"}));
    EXPECT_EQ(texts(store->get_history(10, 5)), (V{"old"}));
    EXPECT_TRUE(store->get_history(0, 0).empty());
    // An offset past the end gives an empty page rather than an error.
    EXPECT_TRUE(store->get_history(3, 100).empty());
    EXPECT_EQ(store->get_count(), 6);
}

TEST_F(TranscriptStoreTest, NegativePagingIsRefused) {
    store->add_transcript("kept", std::nullopt, std::nullopt);
    struct Case {
        std::int32_t limit, offset;
        const char* message;
    };
    // When both values are negative the limit message wins, so the limit is checked first; the
    // same order holds for search_history.
    const Case cases[] = {
        {-1, 0, "Limit cannot be negative"},
        {5, -1, "Offset cannot be negative"},
        {-3, -4, "Limit cannot be negative"},
        {INT32_MIN, 0, "Limit cannot be negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << "," << c.offset);
        EXPECT_EQ(
            coreErrorMessage([&] { store->get_history(c.limit, c.offset); }, Kind::InvalidArgument),
            c.message);
        EXPECT_EQ(coreErrorMessage([&] { store->search_history("k", c.limit, c.offset); },
                                   Kind::InvalidArgument),
                  c.message);
    }
    // The largest limit is accepted and simply returns every row.
    EXPECT_EQ(store->get_history(INT32_MAX, 0).size(), 1u);
}

TEST_F(TranscriptStoreTest, SearchFollowsLikeRules) {
    for (const char* text :
         {"hello world", "äpfel und birnen", "50 apples", "abc", "a%c", "nothing here"}) {
        store->add_transcript(text, std::nullopt, std::nullopt);
    }
    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        V expected;  // newest first
    };
    // Matching follows SQLite LIKE: ASCII letters ignore case, % and _ in the query act as
    // wildcards, and an empty query matches every row.
    const Case cases[] = {
        {"HELLO", {"hello world"}},  // ASCII letters match in any case
        {"ÄPFEL", {}},               // other letters only match themselves
        {"äpfel", {"äpfel und birnen"}},
        {"50%", {"50 apples"}},                 // % is a wildcard
        {"a_c", {"a%c", "abc"}},                // _ is one character
        {"'; DROP TABLE transcripts; --", {}},  // bound as a value, never as SQL
        {"", {"nothing here", "a%c", "abc", "50 apples", "äpfel und birnen", "hello world"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(texts(store->search_history(c.query, 100, 0)), c.expected);
        EXPECT_EQ(store->search_count(c.query), static_cast<std::int64_t>(c.expected.size()));
    }
    EXPECT_EQ(store->search_count(""), store->get_count());
    // The empty query lists all six rows newest first; offset 1 skips "nothing here" and limit 2
    // returns the next two.
    EXPECT_EQ(texts(store->search_history("", 2, 1)), (V{"a%c", "abc"}));
}

TEST_F(TranscriptStoreTest, DeleteOfUnknownIdFailsAndChangesNothing) {
    Transcript a = store->add_transcript("a", std::nullopt, std::nullopt);
    Transcript b = store->add_transcript("b", std::nullopt, std::nullopt);
    store->delete_transcript(a.id);
    // Each of these ids fails with DatabaseError: an id already deleted, one never issued, and a
    // negative one.
    for (std::int64_t id : {a.id, b.id + 100, std::int64_t{-7}}) {
        EXPECT_EQ(coreErrorMessage([&] { store->delete_transcript(id); }, Kind::DatabaseError),
                  "Transcript with id " + std::to_string(id) + " not found");
    }
    EXPECT_EQ(store->get_history(10, 0), std::vector<Transcript>{b});
}

TEST_F(TranscriptStoreTest, IdsAreNeverGivenOutAgain) {
    store->clear_all();  // clearing an empty table succeeds
    Transcript first = store->add_transcript("first", std::nullopt, std::nullopt);
    Transcript second = store->add_transcript("second", std::nullopt, std::nullopt);
    store->delete_transcript(second.id);
    store->clear_all();
    EXPECT_EQ(store->get_count(), 0);
    // Clearing removes rows but not the id counter, so the new id is above every id handed out
    // before.
    EXPECT_GT(store->add_transcript("third", std::nullopt, std::nullopt).id, second.id);

    // Reopening the file keeps rows and the id sequence.
    store.reset();
    store = TranscriptStore::create(dbPath);
    // Only "third" survives the reopen. first, second and third used three ids, so "fourth" must
    // be above first.id + 2.
    EXPECT_EQ(store->get_count(), 1);
    EXPECT_GT(store->add_transcript("fourth", std::nullopt, std::nullopt).id, first.id + 2);
}

// A value of another storage class (a duration stored as a real) is never read as another
// value: the read that meets it moves the file aside with the row as it was stored, and goes on
// in a new, empty file (the recovery tests go through such files).
TEST_F(TranscriptStoreTest, RowsOfForeignShapeAreNotMisread) {
    testsupport::rawExec(dbPath,
                         "INSERT INTO transcripts (text, created_at, duration_ms, word_count) "
                         "VALUES ('odd', '2030-01-01T00:00:00Z', 1.5, 1)");
    // The read that meets the REAL duration returns no rows and switches to a new empty file;
    // take_moved_aside then yields the path of the old one.
    EXPECT_TRUE(store->get_history(10, 0).empty());
    const std::optional<std::string> moved = store->take_moved_aside();
    ASSERT_TRUE(moved.has_value());
    // Search and count now run against the new empty file, so the odd row is not found there.
    EXPECT_TRUE(store->search_history("odd", 10, 0).empty());
    EXPECT_EQ(store->search_count("odd"), 0);

    sqlite3* db = nullptr;
    // The moved file is opened read-only to show the row kept its stored type and value.
    ASSERT_EQ(sqlite3_open_v2(moved->c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT duration_ms FROM transcripts WHERE text = 'odd'", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_type(stmt, 0), SQLITE_FLOAT);
    EXPECT_EQ(sqlite3_column_double(stmt, 0), 1.5);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(TranscriptStoreTest, ConcurrentCallersShareOneConnection) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto other = TranscriptStore::create(dbPath);  // a second connection to the file
            for (int n = 0; n < kPerThread; ++n) {
                // Even iterations use the shared fixture store and odd ones use this thread's own
                // connection, so both the shared path and the cross-connection path are exercised
                // at once.
                auto& target = (n % 2 == 0) ? store : other;
                Transcript t = target->add_transcript("thread " + std::to_string(i), n, {});
                // Each call uses its own n as the duration, so a match shows the returned row is
                // the one this call inserted and not a concurrent insert.
                EXPECT_EQ(t.duration_ms, n);  // the row read back is this call's own row
                ids[i].push_back(t.id);
                target->get_history(5, 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::int64_t> unique;
    for (const auto& list : ids) unique.insert(list.begin(), list.end());
    // One hundred distinct ids means no two inserts on any connection received the same id.
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(store->get_count(), kThreads * kPerThread);
}

}  // namespace
