#include "quorvale/core/transcripts/store.hpp"

#include <sqlite3.h>

#include "call.hpp"
#include "db/sqlite.hpp"
#include "words.hpp"

namespace quorvale::core {

namespace {
constexpr std::string_view kTarget = "quorvale_core::transcripts";

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS transcripts ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " text TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " duration_ms INTEGER,"
    " model_name TEXT,"
    " word_count INTEGER NOT NULL"
    ")";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_transcripts_created_at"
    " ON transcripts(created_at DESC)";
constexpr std::string_view kInsert =
    "INSERT INTO transcripts (text, created_at, duration_ms, model_name, word_count)"
    " VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), ?2, ?3, ?4)";
constexpr std::string_view kSelectById =
    "SELECT id, text, created_at, duration_ms, model_name, word_count"
    " FROM transcripts WHERE id = ?1";
constexpr std::string_view kSelectPage =
    "SELECT id, text, created_at, duration_ms, model_name, word_count"
    " FROM transcripts"
    " ORDER BY created_at DESC, id DESC"
    " LIMIT ?1 OFFSET ?2";
constexpr std::string_view kSearchPage =
    "SELECT id, text, created_at, duration_ms, model_name, word_count"
    " FROM transcripts"
    " WHERE text LIKE ?1 COLLATE NOCASE"
    " ORDER BY created_at DESC, id DESC"
    " LIMIT ?2 OFFSET ?3";
constexpr std::string_view kSearchCount =
    "SELECT COUNT(*) FROM transcripts WHERE text LIKE ?1 COLLATE NOCASE";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM transcripts";
constexpr std::string_view kDelete = "DELETE FROM transcripts WHERE id = ?1";
constexpr std::string_view kClear = "DELETE FROM transcripts";

Transcript readTranscript(sqlite3_stmt* stmt, std::string_view prefix) {
    Transcript t;
    t.id = db::columnInt64(stmt, 0, prefix);
    t.text = db::columnText(stmt, 1, prefix);
    t.created_at = db::columnText(stmt, 2, prefix);
    t.duration_ms = db::columnOptionalInt64(stmt, 3, prefix);
    t.model_name = db::columnOptionalText(stmt, 4, prefix);
    t.word_count = db::columnInt64(stmt, 5, prefix);
    return t;
}

std::vector<Transcript> collect(sqlite3* db, sqlite3_stmt* stmt, std::string_view prefix) {
    std::vector<Transcript> rows;
    while (db::step(db, stmt, prefix)) rows.push_back(readTranscript(stmt, prefix));
    return rows;
}

void checkPage(std::int32_t limit, std::int32_t offset) {
    if (limit < 0) throw CoreError::invalidArgument("Limit cannot be negative");
    if (offset < 0) throw CoreError::invalidArgument("Offset cannot be negative");
}

// The query is used as given: its own % and _ stay wildcards.
std::string likePattern(const std::string& query) { return "%" + query + "%"; }

// The connection with the table and index in place. An existing "transcripts" of another
// shape (a missing column, a view) would fail every later call: each statement that reads or
// writes it is prepared once here, so such a file is refused at the door.
db::Connection openConnection(const std::string& db_path) {
    db::Connection connection = db::openDatabase(db_path);
    db::execute(connection.get(), kCreateTable, "Failed to create transcripts table: ");
    db::execute(connection.get(), kCreateIndex, "Failed to create index: ");
    for (const std::string_view sql : {kInsert, kSelectPage, kSearchCount, kDelete}) {
        db::prepare(connection.get(), sql, "Unexpected transcripts table: ");
    }
    return connection;
}

// A file that cannot serve as the history: not a database, damaged, or a schema of another
// shape (SQLITE_ERROR while the table is set up and checked: "no such column", a view).
bool unusableFile(const db::SqliteFailure& failure) {
    return failure.damagedFile() || (failure.code() & 0xff) == SQLITE_ERROR;
}
}  // namespace

TranscriptStore::TranscriptStore(Private, sqlite3* connection) : db_(connection) {}

TranscriptStore::~TranscriptStore() { db::ConnectionCloser{}(db_); }

std::shared_ptr<TranscriptStore> TranscriptStore::create(const std::string& db_path) {
    return detail::runOperation(kTarget, "new", [&] {
        auto store =
            std::make_shared<TranscriptStore>(Private{}, openConnection(db_path).release());
        QC_INFO(kTarget, "TranscriptStore initialized with database: {}", db_path);
        return store;
    });
}

TranscriptStoreOpening TranscriptStore::create_or_recover(const std::string& db_path) {
    return detail::runOperation(kTarget, "create_or_recover", [&] {
        TranscriptStoreOpening opening;
        std::string reason;
        db::checkDatabasePath(db_path);
        if (db::lacksDatabaseHeader(db_path)) {
            // Moved before SQLite opens it, which could drop its journal files on the way.
            reason = "file is not a database";
        } else {
            try {
                opening.store =
                    std::make_shared<TranscriptStore>(Private{}, openConnection(db_path).release());
                QC_INFO(kTarget, "TranscriptStore initialized with database: {}", db_path);
                return opening;
            } catch (const db::SqliteFailure& failure) {
                if (failure.locked()) {
                    opening.locked = failure;
                    QC_WARN(kTarget, "Database '{}' is locked by another connection: {}", db_path,
                            failure.message());
                    return opening;
                }
                if (!unusableFile(failure)) throw;
                reason = failure.message();
            }
        }
        // The connection is closed: the file is moved, then a new one is made in its place.
        opening.moved_aside_to = db::moveAside(db_path);
        QC_WARN(kTarget, "Moved unreadable database '{}' to '{}' ({})", db_path,
                *opening.moved_aside_to, reason);
        opening.store =
            std::make_shared<TranscriptStore>(Private{}, openConnection(db_path).release());
        QC_INFO(kTarget, "TranscriptStore initialized with database: {}", db_path);
        return opening;
    });
}

Transcript TranscriptStore::add_transcript(const std::string& text,
                                           std::optional<std::int64_t> duration_ms,
                                           std::optional<std::string> model_name) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "add_transcript", [&] {
        if (text.empty()) throw CoreError::invalidArgument("Transcript text cannot be empty");
        const std::int64_t wordCount = detail::countWords(text);
        Transcript stored = withLock(mutex_, [&] {
            constexpr std::string_view kInsertFailed = "Failed to insert transcript: ";
            {
                db::Statement insert = db::prepare(db_, kInsert, kInsertFailed);
                db::bindText(db_, insert.get(), 1, text, kInsertFailed);
                db::bindOptionalInt64(db_, insert.get(), 2, duration_ms, kInsertFailed);
                db::bindOptionalText(db_, insert.get(), 3, model_name, kInsertFailed);
                db::bindInt64(db_, insert.get(), 4, wordCount, kInsertFailed);
                db::step(db_, insert.get(), kInsertFailed);
            }
            const std::int64_t id = sqlite3_last_insert_rowid(db_);
            constexpr std::string_view kFetchFailed = "Failed to fetch created transcript: ";
            db::Statement select = db::prepare(db_, kSelectById, kFetchFailed);
            db::bindInt64(db_, select.get(), 1, id, kFetchFailed);
            db::stepToRow(db_, select.get(), kFetchFailed);
            return readTranscript(select.get(), kFetchFailed);
        });
        // Logged after the lock is released: the log callback must not run under it.
        QC_INFO(kTarget, "Added transcript {}: {} words", stored.id, wordCount);
        return stored;
    });
}

void TranscriptStore::clear_all() {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "clear_all", [&] {
        withLock(mutex_, [&] { db::execute(db_, kClear, "Failed to clear transcripts: "); });
        QC_INFO(kTarget, "Cleared all transcripts");
    });
}

void TranscriptStore::delete_transcript(std::int64_t id) {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "delete_transcript", [&] {
        withLock(mutex_, [&] {
            constexpr std::string_view kFailed = "Failed to delete transcript: ";
            db::Statement stmt = db::prepare(db_, kDelete, kFailed);
            db::bindInt64(db_, stmt.get(), 1, id, kFailed);
            db::step(db_, stmt.get(), kFailed);
            if (sqlite3_changes64(db_) == 0) {
                throw CoreError::databaseError(fmt::format("Transcript with id {} not found", id));
            }
        });
        QC_INFO(kTarget, "Deleted transcript {}", id);
    });
}

std::int64_t TranscriptStore::get_count() {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "get_count", [&] {
        return withLock(mutex_, [&] {
            constexpr std::string_view kFailed = "Failed to count transcripts: ";
            db::Statement stmt = db::prepare(db_, kCount, kFailed);
            db::stepToRow(db_, stmt.get(), kFailed);
            return db::columnInt64(stmt.get(), 0, kFailed);
        });
    });
}

std::vector<Transcript> TranscriptStore::get_history(std::int32_t limit, std::int32_t offset) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "get_history", [&] {
        checkPage(limit, offset);
        return withLock(mutex_, [&] {
            db::Statement stmt = db::prepare(db_, kSelectPage, "Failed to prepare query: ");
            constexpr std::string_view kBindFailed = "Failed to query transcripts: ";
            db::bindInt64(db_, stmt.get(), 1, limit, kBindFailed);
            db::bindInt64(db_, stmt.get(), 2, offset, kBindFailed);
            return collect(db_, stmt.get(), "Failed to collect transcripts: ");
        });
    });
}

std::int64_t TranscriptStore::search_count(const std::string& query) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "search_count", [&] {
        return withLock(mutex_, [&] {
            constexpr std::string_view kFailed = "Failed to count search results: ";
            db::Statement stmt = db::prepare(db_, kSearchCount, kFailed);
            db::bindText(db_, stmt.get(), 1, likePattern(query), kFailed);
            db::stepToRow(db_, stmt.get(), kFailed);
            return db::columnInt64(stmt.get(), 0, kFailed);
        });
    });
}

std::vector<Transcript> TranscriptStore::search_history(const std::string& query,
                                                        std::int32_t limit, std::int32_t offset) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "search_history", [&] {
        checkPage(limit, offset);
        auto rows = withLock(mutex_, [&] {
            const std::string pattern = likePattern(query);
            db::Statement stmt = db::prepare(db_, kSearchPage, "Failed to prepare search query: ");
            constexpr std::string_view kBindFailed = "Failed to search transcripts: ";
            db::bindText(db_, stmt.get(), 1, pattern, kBindFailed);
            db::bindInt64(db_, stmt.get(), 2, limit, kBindFailed);
            db::bindInt64(db_, stmt.get(), 3, offset, kBindFailed);
            return collect(db_, stmt.get(), "Failed to collect search results: ");
        });
        QC_DEBUG(kTarget, "Search for '{}' returned {} results", query, rows.size());
        return rows;
    });
}

}  // namespace quorvale::core
