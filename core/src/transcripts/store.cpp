#include "quorvale/core/transcripts/store.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "call.hpp"
#include "db/sqlite.hpp"
#include "transcripts/pending_salvage.hpp"
#include "transcripts/recovery.hpp"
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

// The checks at opening report SQLite's own failures (a locked file, one that is not a
// database) as the table's creation, which runs in their place on a new file.
constexpr std::string_view kTableFailed = "Failed to create transcripts table: ";
constexpr std::string_view kUnexpected = "Unexpected transcripts table: ";

// A history is small: the whole file is read once at opening to find damage that the first
// statements would not touch (a zeroed page in the middle, an index that no longer matches its
// rows), unless it is too large to read without holding up the start (32 MiB, some 70,000 long
// dictations, takes about 0.2 s). Larger files get the same check at the first call that reads
// or writes them, on the caller's thread (the History page's reads run off the interface
// thread), before anything is listed from them.
constexpr std::uintmax_t kFullCheckLimitBytes = 32u << 20;

[[noreturn]] void refuseDamaged(std::string_view prefix, const std::string& problem) {
    throw db::SqliteFailure(fmt::format("{}database disk image is malformed ({})", prefix, problem),
                            SQLITE_CORRUPT);
}

// A file that ends inside a page has been cut short: SQLite reads the missing bytes as zeros,
// and a value in the last page changes without a word (a word count of 3 reads as 0). Asked
// once SQLite has read the file, so a hot journal has been played back first.
void checkWholePages(sqlite3* db, const std::string& db_path) {
    db::execute(db, "SELECT count(*) FROM sqlite_master", kTableFailed);
    if (db::wholePagesOfCutFile(db_path)) {
        std::error_code error;
        refuseDamaged(kTableFailed,
                      fmt::format("the file was cut short: {} bytes, the last page incomplete",
                                  std::filesystem::file_size(db_path, error)));
    }
}

// SQLite's own consistency check, with every index compared with its table: damage beyond the
// indexes refuses the file, damage in the indexes alone is returned for a rebuild.
std::optional<std::string> checkIntegrity(sqlite3* db, std::string_view prefix) {
    const std::optional<db::Damage> damage = db::findDamage(db, prefix);
    if (!damage) return std::nullopt;
    if (!damage->indexesOnly) refuseDamaged(prefix, damage->problem);
    return damage->problem;
}

struct FileCheck {
    // The problem for which the indexes are to be rebuilt.
    std::optional<std::string> indexDamage;
    // False for a file too large to check whole at opening.
    bool whole = true;
};

// A header whose write version (byte 18) is above 2 makes SQLite open the file read-only: every
// save would fail, and so would a rebuild of its indexes.
void checkWritable(const std::string& db_path) {
    if (const auto version = db::writeVersionAboveTwo(db_path)) {
        refuseDamaged(
            kTableFailed,
            fmt::format("the header's write version is {}: the file opens read-only", *version));
    }
}

FileCheck checkFile(sqlite3* db, const std::string& db_path) {
    checkWholePages(db, db_path);
    checkWritable(db_path);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(db_path, error);
    if (error || size > kFullCheckLimitBytes) return {std::nullopt, false};
    return {checkIntegrity(db, kTableFailed), true};
}

// Every index made again from the rows of its table, in a transaction begun for it when none is
// open, and left open: the rebuild lands with the call it was made for (landRebuild), and a file
// moved aside after all is moved as it was found (dropRebuild).
void rebuildIndexes(sqlite3* db) {
    constexpr std::string_view kFailed = "Failed to rebuild indexes: ";
    if (sqlite3_get_autocommit(db) == 0) {
        db::execute(db, "REINDEX", kFailed);
        return;
    }
    db::execute(db, "BEGIN", kFailed);
    db::execute(db, "REINDEX", kFailed);
}

// Lands a rebuild left open, with what the call wrote after it.
void landRebuild(sqlite3* db, std::string_view prefix) {
    if (sqlite3_get_autocommit(db) == 0) db::execute(db, "COMMIT", prefix);
}

// A rebuild left open by a call that failed on the file, which stays: the rebuild is kept where
// it can be, and no transaction stays open.
void keepRebuild(sqlite3* db) {
    if (db == nullptr || sqlite3_get_autocommit(db) != 0) return;
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// A rebuild left open by a call that moves the file aside: the file is as it was found.
void dropRebuild(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void logRebuilt(const std::string& db_path, const std::optional<std::string>& problem) {
    if (problem) QC_WARN(kTarget, "Rebuilt damaged indexes of '{}' ({})", db_path, *problem);
}

// An existing "transcripts" must be exactly what kCreateTable makes, with no index but ours
// and no trigger: an added NOT NULL column, a CHECK or a trigger would refuse every insert.
// Checked before the CREATE statements run, so a refused file is moved aside unchanged.
void checkSchema(sqlite3* db) {
    db::Statement objects = db::prepare(db,
                                        "SELECT type, name, sql FROM sqlite_master"
                                        " WHERE tbl_name = 'transcripts' COLLATE NOCASE",
                                        kTableFailed);
    while (db::step(db, objects.get(), kTableFailed)) {
        const std::string type = db::columnText(objects.get(), 0, kTableFailed);
        const std::string name = db::columnText(objects.get(), 1, kTableFailed);
        const std::optional<std::string> sql =
            db::columnOptionalText(objects.get(), 2, kTableFailed);
        const bool ours = sql && ((type == "table" && db::sameStatement(*sql, kCreateTable)) ||
                                  (type == "index" && db::sameStatement(*sql, kCreateIndex)));
        if (!ours) {
            throw db::SqliteFailure(fmt::format("{}{} {} differs: {}", kUnexpected, type, name,
                                                sql.value_or("(no statement)")),
                                    SQLITE_ERROR);
        }
    }
}

struct Opened {
    db::Connection connection;
    // The problem for which the indexes were rebuilt at opening.
    std::optional<std::string> rebuilt;
    // Whether the whole file was checked.
    bool checked = true;
};

// The connection with the table and index in place. A file that is damaged, or whose
// "transcripts" is of another shape (a missing or added column, a view, a constraint or a
// trigger), would fail every later call: it is refused at the door. Indexes that no longer
// match their rows would list the history out of order and fail deletes: they are rebuilt.
// Each statement that reads or writes the table is also prepared once here.
Opened openConnection(const std::string& db_path) {
    Opened opened{db::openDatabase(db_path), std::nullopt};
    sqlite3* db = opened.connection.get();
    const FileCheck check = checkFile(db, db_path);
    opened.checked = check.whole;
    checkSchema(db);
    // What the opening writes (the indexes rebuilt, the table or index made) lands only once
    // the file passed every check: a file refused on the way is moved aside as it was found.
    db::execute(db, "BEGIN", kTableFailed);
    try {
        if (check.indexDamage) {
            rebuildIndexes(db);
            if (const auto left = checkIntegrity(db, kTableFailed))
                refuseDamaged(kTableFailed, *left);
            opened.rebuilt = check.indexDamage;
        }
        db::execute(db, kCreateTable, kTableFailed);
        db::execute(db, kCreateIndex, "Failed to create index: ");
        for (const std::string_view sql : {kInsert, kSelectPage, kSearchCount, kDelete}) {
            db::prepare(db, sql, kUnexpected);
        }
        db::execute(db, "COMMIT", kTableFailed);
    } catch (const CoreError&) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return opened;
}

// A file that cannot serve as the history: not a database, damaged, or a schema of another
// shape (SQLITE_ERROR while the table is set up and checked: "no such column", a view).
bool unusableFile(const db::SqliteFailure& failure) {
    return failure.damagedFile() || (failure.code() & 0xff) == SQLITE_ERROR;
}

// The checks of the opening, on a read-only connection that leaves a WAL beside the file as
// it is: the read-write opening rebuilds the WAL index ("-shm"), and a file moved aside after
// it would not be what was there. Only a verdict that the file cannot serve is thrown; anything
// else (damage in the indexes alone, a lock, a file SQLite cannot open read-only) is left to
// the read-write opening.
void checkLeavingTheWalAsItIs(const std::string& db_path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(db_path + "-wal", error)) return;
    try {
        const db::Connection connection = db::openReadOnly(db_path);
        checkFile(connection.get(), db_path);
        checkSchema(connection.get());
    } catch (const db::SqliteFailure& failure) {
        if (unusableFile(failure)) throw;
    } catch (const CoreError&) {
    }
}

// A read, delete or clear that no later one could get past: the file is damaged, or a row
// holds a value of another storage class than its column (a text stored as a blob).
bool refusedRead(const db::SqliteFailure& failure) {
    return failure.damagedFile() || failure.wrongType();
}

// After a call failed with the file reported damaged: when SQLite's check finds the damage in
// the indexes alone, they are rebuilt from the rows and the problem is returned; the call can
// run again. Damage in the rows, or a check that fails itself, leaves the file as it is. A
// failed rebuild throws its own failure.
std::optional<std::string> mendIndexes(sqlite3* db, const std::string& dbPath,
                                       const db::SqliteFailure& failure) {
    if ((failure.code() & 0xff) != SQLITE_CORRUPT) return std::nullopt;
    // A file cut short while open: what its last page held is partly lost, not only an index.
    if (db::wholePagesOfCutFile(dbPath)) return std::nullopt;
    std::optional<db::Damage> damage;
    try {
        damage = db::findDamage(db, "Failed to check the history: ");
    } catch (const CoreError&) {
        return std::nullopt;
    }
    if (!damage || !damage->indexesOnly) return std::nullopt;
    rebuildIndexes(db);
    return damage->problem;
}

// SQLite reports "database or disk is full" for a disk that is full and for a file that cannot
// take another row whatever the disk holds alike. Only these causes lie in the file: its id
// sequence or its largest id at the largest id there is (an AUTOINCREMENT table gives out no
// other), or its page count at the limit SQLite sets. Asked on the connection the save failed
// on, under the same lock: unlike free space, none of it comes and goes with other programs.
// A question that fails blames nothing.
bool fileCannotGrow(sqlite3* db) {
    constexpr std::string_view kFailed = "Failed to check why the history is full: ";
    const auto number = [&](std::string_view sql) -> std::optional<std::int64_t> {
        db::Statement stmt = db::prepare(db, sql, kFailed);
        if (!db::step(db, stmt.get(), kFailed)) return std::nullopt;
        return db::columnOptionalInt64(stmt.get(), 0, kFailed);
    };
    constexpr std::int64_t kLastId = std::numeric_limits<std::int64_t>::max();
    try {
        // SQLite reads the sequence as an integer, whatever it was stored as.
        if (number("SELECT CAST(seq AS INTEGER) FROM sqlite_sequence"
                   " WHERE name = 'transcripts'") == kLastId ||
            number("SELECT max(id) FROM transcripts") == kLastId) {
            return true;
        }
        const std::optional<std::int64_t> pages = number("PRAGMA page_count");
        const std::optional<std::int64_t> limit = number("PRAGMA max_page_count");
        return pages && limit && *pages >= *limit;
    } catch (const CoreError&) {
        return false;
    }
}

// A file that cannot grow is moved aside only when a new store can be made in its place: the
// folder it lies in has room for the save many times over (an insert writes the text once to
// the file and the pages it changes once to the journal, a few dozen pages at most). On a disk
// that is also full the save fails, and the file is moved at a later save once there is room.
constexpr std::uintmax_t kRoomBeyondTheText = 8u << 20;

bool roomForNewStore(const std::string& dbPath, std::uintmax_t textBytes) {
    const std::string folder = std::filesystem::path(dbPath).parent_path().string();
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0 || info.f_frsize == 0) return false;
    const std::uintmax_t needed = kRoomBeyondTheText + 2 * textBytes;
    // The room the user may fill, without the blocks kept for root; counted in blocks: the
    // product of the two fields can overflow.
    return info.f_bavail >= (needed + info.f_frsize - 1) / info.f_frsize;
}

// A save that no later save could get past: the file is damaged or holds a value of the wrong
// type, its schema refuses the row (a constraint, or a trigger that aborts), or it is full for a
// cause of its own (and a new store has room).
bool refusedSave(const db::SqliteFailure& failure, sqlite3* db, const std::string& dbPath,
                 std::uintmax_t textBytes) {
    const int primary = failure.code() & 0xff;
    if (refusedRead(failure) || primary == SQLITE_CONSTRAINT) return true;
    // Read-only for a cause in the file itself: its header (another writer changed it while open).
    if (primary == SQLITE_READONLY && db::writeVersionAboveTwo(dbPath)) return true;
    return primary == SQLITE_FULL && fileCannotGrow(db) && roomForNewStore(dbPath, textBytes);
}

// The page and count reads, on a connection whose lock is held.
std::vector<Transcript> readPage(sqlite3* db, std::int32_t limit, std::int32_t offset) {
    db::Statement stmt = db::prepare(db, kSelectPage, "Failed to prepare query: ");
    constexpr std::string_view kBindFailed = "Failed to query transcripts: ";
    db::bindInt64(db, stmt.get(), 1, limit, kBindFailed);
    db::bindInt64(db, stmt.get(), 2, offset, kBindFailed);
    return collect(db, stmt.get(), "Failed to collect transcripts: ");
}

std::int64_t readCount(sqlite3* db) {
    constexpr std::string_view kFailed = "Failed to count transcripts: ";
    db::Statement stmt = db::prepare(db, kCount, kFailed);
    db::stepToRow(db, stmt.get(), kFailed);
    return db::columnInt64(stmt.get(), 0, kFailed);
}

std::vector<Transcript> readSearchPage(sqlite3* db, const std::string& query, std::int32_t limit,
                                       std::int32_t offset) {
    const std::string pattern = likePattern(query);
    db::Statement stmt = db::prepare(db, kSearchPage, "Failed to prepare search query: ");
    constexpr std::string_view kBindFailed = "Failed to search transcripts: ";
    db::bindText(db, stmt.get(), 1, pattern, kBindFailed);
    db::bindInt64(db, stmt.get(), 2, limit, kBindFailed);
    db::bindInt64(db, stmt.get(), 3, offset, kBindFailed);
    return collect(db, stmt.get(), "Failed to collect search results: ");
}

std::int64_t readSearchCount(sqlite3* db, const std::string& query) {
    constexpr std::string_view kFailed = "Failed to count search results: ";
    db::Statement stmt = db::prepare(db, kSearchCount, kFailed);
    db::bindText(db, stmt.get(), 1, likePattern(query), kFailed);
    db::stepToRow(db, stmt.get(), kFailed);
    return db::columnInt64(stmt.get(), 0, kFailed);
}

using detail::SalvageOutcome;
using detail::salvageRows;

void logSalvage(const std::string& db_path, const std::optional<TranscriptSalvage>& salvage) {
    if (!salvage) return;
    QC_WARN(kTarget, "Copied {} entries of '{}' into the new history at '{}'; {} could not be read",
            salvage->kept, salvage->moved_aside_to, db_path, salvage->unreadable);
}
}  // namespace

TranscriptStore::TranscriptStore(Private, sqlite3* connection, std::string db_path)
    : db_(connection), path_(std::move(db_path)) {}

TranscriptStore::~TranscriptStore() { db::ConnectionCloser{}(db_); }

namespace {
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileOf(const std::string& path) {
    const auto identity = detail::identityOf(path);
    if (!identity) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(identity->device, identity->inode);
}
}  // namespace

void TranscriptStore::openAtPath(std::optional<std::string>& rebuilt) {
    Opened opened = openConnection(path_);
    db_ = opened.connection.release();
    rebuilt = opened.rebuilt;
    checked_ = opened.checked;
    openedFile_ = fileOf(path_);
    // A copy that an earlier store (of this process or another, maybe killed) left to be made.
    if (!pendingSalvage_) pendingSalvage_ = detail::readPendingSalvage(path_);
}

sqlite3* TranscriptStore::connection(std::optional<std::string>& rebuilt) {
    // Another process moved the file aside since it was opened: the history is the file at the
    // path now, and a connection left on the moved one would read the new file's journal as
    // its own.
    if (db_ != nullptr && fileOf(path_) != openedFile_) {
        db::ConnectionCloser{}(std::exchange(db_, nullptr));
        pendingSalvage_.reset();
    }
    // The new store after a move could not be made (a full disk, say): each call tries again,
    // and reports why it could not.
    if (db_ == nullptr) {
        const detail::FolderLock looking(path_, detail::FolderLock::Mode::shared);
        openAtPath(rebuilt);
    }
    return db_;
}

void TranscriptStore::checkOnce(sqlite3* db, std::optional<std::string>& rebuilt) {
    if (checked_) return;
    constexpr std::string_view kFailed = "Failed to check the history: ";
    const std::optional<std::string> indexDamage = checkIntegrity(db, kFailed);
    checked_ = true;
    if (!indexDamage) return;
    rebuildIndexes(db);
    rebuilt = indexDamage;
}

std::optional<TranscriptSalvage> TranscriptStore::salvagePending(sqlite3* db, bool locked) {
    if (!pendingSalvage_) return std::nullopt;
    std::optional<detail::FolderLock> lock;
    if (!locked) lock.emplace(path_);
    // The record says whether the copy is still to be made: another store, of this process or
    // another, may have made it meanwhile. A record of a file that is not there (a move that
    // did not happen, a file the user removed) is dropped.
    std::optional<std::string> recorded = detail::readPendingSalvage(path_);
    if (recorded && !detail::identityOf(*recorded)) {
        detail::removePendingSalvage(path_);
        recorded.reset();
    }
    if (recorded != pendingSalvage_) {
        pendingSalvage_.reset();
        return std::nullopt;
    }
    const SalvageOutcome outcome = salvageRows(*pendingSalvage_, db, detail::recoveryFolder(path_));
    if (outcome.again) return std::nullopt;
    detail::removePendingSalvage(path_);
    const std::string moved = *std::exchange(pendingSalvage_, std::nullopt);
    if (!outcome.counts) return std::nullopt;
    TranscriptSalvage salvage{moved, outcome.counts->kept, outcome.counts->unreadable};
    std::lock_guard news(movedAsideMutex_);
    salvaged_ = salvage;
    return salvage;
}

std::shared_ptr<TranscriptStore> TranscriptStore::openStore(const std::string& db_path) {
    Opened opened = openConnection(db_path);
    auto store = std::make_shared<TranscriptStore>(Private{}, opened.connection.release(), db_path);
    store->checked_ = opened.checked;
    store->openedFile_ = fileOf(db_path);
    store->pendingSalvage_ = detail::readPendingSalvage(db_path);
    logRebuilt(db_path, opened.rebuilt);
    QC_INFO(kTarget, "TranscriptStore initialized with database: {}", db_path);
    return store;
}

std::shared_ptr<TranscriptStore> TranscriptStore::create(const std::string& db_path) {
    return detail::runOperation(kTarget, "new", [&] { return openStore(db_path); });
}

namespace {
// Openings in a row that found the file damaged and then another file, or the same one
// changed, in its place (other processes moving or writing it): past these the file is left
// as it is for a later opening.
constexpr int kOpeningRounds = 8;

// Writes the record of the copy still to be made, for the name the file is about to get.
std::function<void(const std::string&)> recordingTheCopy(const std::string& db_path) {
    return [db_path](const std::string& target) { detail::writePendingSalvage(db_path, target); };
}

// After a move that failed: the record is what it was before.
void restoreRecord(const std::string& db_path, const std::optional<std::string>& earlier) {
    try {
        if (earlier) {
            detail::writePendingSalvage(db_path, *earlier);
        } else {
            detail::removePendingSalvage(db_path);
        }
    } catch (const CoreError&) {
    }
}
}  // namespace

TranscriptStoreOpening TranscriptStore::create_or_recover(const std::string& db_path) {
    return detail::runOperation(kTarget, "create_or_recover", [&] {
        db::checkDatabasePath(db_path);
        for (int round = 1;; ++round) {
            TranscriptStoreOpening opening;
            std::string reason;
            std::optional<detail::FileIdentity> found;
            {
                // No other process moves the file while it is looked at here.
                const detail::FolderLock looking(db_path, detail::FolderLock::Mode::shared);
                // The file as found before it is looked at: it is moved only while it is still
                // this one, unchanged.
                found = detail::identityOf(db_path);
                if (db::lacksDatabaseHeader(db_path)) {
                    // Moved before SQLite opens it, which could drop its journal files on the
                    // way.
                    reason = "file is not a database";
                } else {
                    try {
                        checkLeavingTheWalAsItIs(db_path);
                        opening.store = openStore(db_path);
                    } catch (const db::SqliteFailure& failure) {
                        if (failure.locked()) {
                            opening.locked = failure;
                            QC_WARN(kTarget, "Database '{}' is locked by another connection: {}",
                                    db_path, failure.message());
                            return opening;
                        }
                        if (!unusableFile(failure)) throw;
                        reason = failure.message();
                    }
                }
            }
            if (opening.store) {
                // A copy an earlier launch could not finish is made now.
                TranscriptStore& store = *opening.store;
                if (store.pendingSalvage_) {
                    // Not shared yet: no other call runs on it.
                    opening.salvaged = store.salvagePending(store.db_);
                    store.take_salvaged();  // reported here
                    logSalvage(db_path, opening.salvaged);
                }
                return opening;
            }
            // Held across the look at the file, the move, the new store and the copy: another
            // process that found the same file damaged finds the new store here instead.
            detail::FolderLock lock(db_path);
            if (detail::identityOf(db_path) != found) {
                if (round < kOpeningRounds) continue;
                opening.locked = CoreError::databaseError(
                    fmt::format("{}the file changed while it was checked", kTableFailed));
                QC_WARN(kTarget, "Database '{}' changed while it was checked", db_path);
                return opening;
            }
            // The connection is closed: the file is moved, then a new one is made in its place.
            const std::optional<std::string> earlier = detail::readPendingSalvage(db_path);
            try {
                opening.moved_aside_to = db::moveAside(db_path, recordingTheCopy(db_path));
            } catch (const CoreError&) {
                restoreRecord(db_path, earlier);
                throw;
            }
            QC_WARN(kTarget, "Moved unreadable database '{}' to '{}' ({})", db_path,
                    *opening.moved_aside_to, reason);
            try {
                opening.store = openStore(db_path);
            } catch (const CoreError& failure) {
                // The new store cannot be made now (a full disk): the store makes it at a later
                // call, or launch, and copies the rows then. The move is reported all the same.
                QC_WARN(kTarget, "A new history at '{}' could not be made yet: {}", db_path,
                        failure.message());
                opening.store = std::make_shared<TranscriptStore>(Private{}, nullptr, db_path);
            }
            TranscriptStore& store = *opening.store;
            store.pendingSalvage_ = opening.moved_aside_to;
            if (store.db_ != nullptr) {
                opening.salvaged = store.salvagePending(store.db_, true);
                store.take_salvaged();  // reported here
                logSalvage(db_path, opening.salvaged);
            }
            return opening;
        }
    });
}

namespace {
// The insert and the read-back of add_transcript, on a connection whose lock is held.
Transcript insertRow(sqlite3* db, const std::string& text, std::optional<std::int64_t> duration_ms,
                     const std::optional<std::string>& model_name, std::int64_t wordCount) {
    constexpr std::string_view kInsertFailed = "Failed to insert transcript: ";
    {
        db::Statement insert = db::prepare(db, kInsert, kInsertFailed);
        db::bindText(db, insert.get(), 1, text, kInsertFailed);
        db::bindOptionalInt64(db, insert.get(), 2, duration_ms, kInsertFailed);
        db::bindOptionalText(db, insert.get(), 3, model_name, kInsertFailed);
        db::bindInt64(db, insert.get(), 4, wordCount, kInsertFailed);
        db::step(db, insert.get(), kInsertFailed);
    }
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    constexpr std::string_view kFetchFailed = "Failed to fetch created transcript: ";
    db::Statement select = db::prepare(db, kSelectById, kFetchFailed);
    db::bindInt64(db, select.get(), 1, id, kFetchFailed);
    db::stepToRow(db, select.get(), kFetchFailed);
    return readTranscript(select.get(), kFetchFailed);
}
}  // namespace

Transcript TranscriptStore::add_transcript(const std::string& text,
                                           std::optional<std::int64_t> duration_ms,
                                           std::optional<std::string> model_name) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "add_transcript", [&] {
        if (text.empty()) throw CoreError::invalidArgument("Transcript text cannot be empty");
        const std::int64_t wordCount = detail::countWords(text);
        std::optional<std::string> rebuilt;
        std::optional<TranscriptSalvage> salvaged;
        std::optional<Transcript> stored;
        std::optional<CoreError> failure;
        withLock(mutex_, [&] {
            try {
                sqlite3* db = connection(rebuilt);
                salvaged = salvagePending(db);
                checkOnce(db, rebuilt);
                stored = insertRow(db, text, duration_ms, model_name, wordCount);
                landRebuild(db, "Failed to insert transcript: ");
            } catch (const CoreError& error) {
                keepRebuild(db_);
                failure = error;
            }
        });
        // Logged after the lock is released: the log callback must not run under it.
        logRebuilt(path_, rebuilt);
        logSalvage(path_, salvaged);
        if (failure) throw *failure;
        QC_INFO(kTarget, "Added transcript {}: {} words", stored->id, wordCount);
        return *stored;
    });
}

void TranscriptStore::runOrRecover(
    const std::function<void(sqlite3*)>& work,
    const std::function<bool(const db::SqliteFailure&, sqlite3*)>& refused,
    std::optional<std::string>& moved_aside_to) {
    std::string reason;
    std::optional<std::string> moved;
    std::optional<std::string> rebuilt;
    std::optional<TranscriptSalvage> salvaged;
    std::optional<CoreError> failure;  // thrown once the rebuild and the move are logged
    withLock(mutex_, [&] {
        try {
            sqlite3* db = connection(rebuilt);
            salvaged = salvagePending(db);
            std::optional<db::SqliteFailure> refusal;
            // A file too large to check at opening is checked before its first use: damage
            // beyond its indexes refuses it as a failed call would.
            bool checkRefused = false;
            try {
                checkOnce(db, rebuilt);
            } catch (const db::SqliteFailure& error) {
                refusal = error;
                checkRefused = true;
            }
            if (!refusal) {
                try {
                    work(db);
                    landRebuild(db, "Failed to rebuild indexes: ");
                    return;
                } catch (const db::SqliteFailure& error) {
                    refusal = error;
                }
                // Indexes that no longer match their rows are made again, and the call runs
                // once more: nothing is moved for what the rows themselves still hold.
                try {
                    if (auto mended = mendIndexes(db, path_, *refusal)) {
                        rebuilt = std::move(mended);
                        work(db);
                        landRebuild(db, "Failed to rebuild indexes: ");
                        return;
                    }
                } catch (const db::SqliteFailure& error) {
                    refusal = error;
                }
            }
            if (!refused(*refusal, db)) {
                if (checkRefused) checked_ = false;
                throw *refusal;
            }
            dropRebuild(db);
            rebuilt.reset();
            reason = refusal->message();
            // The file as it was when it refused the work, if it is still the one the
            // connection opened.
            std::optional<detail::FileIdentity> found = detail::identityOf(path_);
            if (found && openedFile_ != fileOf(path_)) found.reset();
            moveAndRunAgain(work, found, moved, salvaged);
        } catch (const CoreError& error) {
            keepRebuild(db_);
            failure = error;
        }
    });
    logRebuilt(path_, rebuilt);
    if (moved) {
        moved_aside_to = moved;
        QC_WARN(kTarget, "Moved unreadable database '{}' to '{}' ({})", path_, *moved, reason);
    }
    logSalvage(path_, salvaged);
    if (failure) throw *failure;
}

void TranscriptStore::moveAndRunAgain(const std::function<void(sqlite3*)>& work,
                                      const std::optional<detail::FileIdentity>& found,
                                      std::optional<std::string>& moved,
                                      std::optional<TranscriptSalvage>& salvaged) {
    // Closed before the file moves: a journal this connection wrote later would land beside
    // the new file and be played into it. The close leaves a WAL unplayed, so the file moves
    // as it was.
    db::ConnectionCloser{}(std::exchange(db_, nullptr));
    // Held across the look at the file, the move, the new store and the copy.
    detail::FolderLock lock(path_);
    if (!found || detail::identityOf(path_) != found) {
        // Another process moved the file aside, or changed it, since it refused the work: the
        // history is what lies at the path now, and the work runs there.
        std::optional<std::string> rebuilt;
        openAtPath(rebuilt);
        salvaged = salvagePending(db_, true);
        work(db_);
        return;
    }
    const std::optional<std::string> earlier = detail::readPendingSalvage(path_);
    try {
        moved = db::moveAside(path_, recordingTheCopy(path_));
    } catch (const CoreError&) {
        restoreRecord(path_, earlier);
        // The file stays where it is, and so does the store on it.
        db_ = db::openDatabase(path_).release();
        throw;
    }
    {
        std::lock_guard news(movedAsideMutex_);
        movedAside_ = moved;
    }
    moves_.fetch_add(1);
    // The rows that can still be read are copied into the new store once it is made: a new
    // store that cannot be made now (a full disk) is made, and filled, at a later call.
    pendingSalvage_ = moved;
    std::optional<std::string> rebuilt;
    openAtPath(rebuilt);
    salvaged = salvagePending(db_, true);
    work(db_);
}

Transcript TranscriptStore::add_transcript_or_recover(const std::string& text,
                                                      std::optional<std::int64_t> duration_ms,
                                                      std::optional<std::string> model_name,
                                                      std::optional<std::string>& moved_aside_to) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "add_transcript_or_recover", [&] {
        if (text.empty()) throw CoreError::invalidArgument("Transcript text cannot be empty");
        const std::int64_t wordCount = detail::countWords(text);
        std::optional<Transcript> stored;
        runOrRecover(
            [&](sqlite3* db) { stored = insertRow(db, text, duration_ms, model_name, wordCount); },
            [&](const db::SqliteFailure& failure, sqlite3* db) {
                return refusedSave(failure, db, path_, text.size());
            },
            moved_aside_to);
        QC_INFO(kTarget, "Added transcript {}: {} words", stored->id, wordCount);
        return *stored;
    });
}

void TranscriptStore::runOrRecover(const std::function<void(sqlite3*)>& work) {
    std::optional<std::string> moved;  // reported by take_moved_aside
    runOrRecover(
        work, [](const db::SqliteFailure& failure, sqlite3*) { return refusedRead(failure); },
        moved);
}

std::uint64_t TranscriptStore::move_count() const noexcept { return moves_.load(); }

std::optional<std::string> TranscriptStore::take_moved_aside() {
    std::lock_guard news(movedAsideMutex_);
    return std::exchange(movedAside_, std::nullopt);
}

std::optional<TranscriptSalvage> TranscriptStore::take_salvaged() {
    std::lock_guard news(movedAsideMutex_);
    return std::exchange(salvaged_, std::nullopt);
}

void TranscriptStore::clear_all() {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "clear_all", [&] {
        runOrRecover(
            [&](sqlite3* db) { db::execute(db, kClear, "Failed to clear transcripts: "); });
        QC_INFO(kTarget, "Cleared all transcripts");
    });
}

void TranscriptStore::delete_transcript(std::int64_t id) {
    auto self = shared_from_this();
    detail::runOperation(kTarget, "delete_transcript", [&] {
        std::int64_t deleted = 0;
        runOrRecover([&](sqlite3* db) {
            constexpr std::string_view kFailed = "Failed to delete transcript: ";
            db::Statement stmt = db::prepare(db, kDelete, kFailed);
            db::bindInt64(db, stmt.get(), 1, id, kFailed);
            db::step(db, stmt.get(), kFailed);
            deleted = sqlite3_changes64(db);
        });
        // In a new store that replaced a damaged file, the row is not there either.
        if (deleted == 0) {
            throw CoreError::databaseError(fmt::format("Transcript with id {} not found", id));
        }
        QC_INFO(kTarget, "Deleted transcript {}", id);
    });
}

std::int64_t TranscriptStore::get_count() {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "get_count", [&] {
        std::int64_t count = 0;
        runOrRecover([&](sqlite3* db) { count = readCount(db); });
        return count;
    });
}

std::vector<Transcript> TranscriptStore::get_history(std::int32_t limit, std::int32_t offset) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "get_history", [&] {
        checkPage(limit, offset);
        std::vector<Transcript> rows;
        runOrRecover([&](sqlite3* db) { rows = readPage(db, limit, offset); });
        return rows;
    });
}

std::int64_t TranscriptStore::search_count(const std::string& query) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "search_count", [&] {
        std::int64_t count = 0;
        runOrRecover([&](sqlite3* db) { count = readSearchCount(db, query); });
        return count;
    });
}

std::vector<Transcript> TranscriptStore::search_history(const std::string& query,
                                                        std::int32_t limit, std::int32_t offset) {
    auto self = shared_from_this();
    return detail::runOperation(kTarget, "search_history", [&] {
        checkPage(limit, offset);
        std::vector<Transcript> rows;
        runOrRecover([&](sqlite3* db) { rows = readSearchPage(db, query, limit, offset); });
        QC_DEBUG(kTarget, "Search for '{}' returned {} results", query, rows.size());
        return rows;
    });
}

}  // namespace quorvale::core
