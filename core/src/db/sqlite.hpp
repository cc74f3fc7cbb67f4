#pragma once
// Small RAII helpers over SQLite's C API shared by the two stores. Each failing helper throws
// CoreError::databaseError(prefix + SQLite's text), so callers pick the message's prefix and
// a failure inside a store's lock never counts as a fault.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvale/core/error.hpp"

namespace quorvale::core::db {

// What the helpers throw for a failed SQLite call: the DatabaseError, with SQLite's extended
// result code beside it, so that an opener can tell a damaged file from a locked one.
class SqliteFailure : public CoreError {
  public:
    SqliteFailure(std::string message, int code)
        : CoreError(Kind::DatabaseError, std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }
    // SQLITE_NOTADB or SQLITE_CORRUPT: the file's content cannot be read as a database.
    bool damagedFile() const noexcept;
    // SQLITE_BUSY or SQLITE_LOCKED: another connection holds the file.
    bool locked() const noexcept;
    // SQLITE_MISMATCH: a row holds a value of another storage class than its column is read as.
    bool wrongType() const noexcept;

  private:
    int code_;
};

struct ConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }  // failure ignored
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Checks the path, creates missing parent folders (private to the user) and opens the file
// read-write, created when missing, without SQLite's connection mutex, with extended result
// codes and a 5000 ms busy timeout. A new database file is created private to the user.
// Closing the connection never plays a WAL into the file (SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE):
// a file that is moved aside after its connection closed keeps its "-wal" as it was, and a
// file that stays is read with its WAL at the next opening.
Connection openDatabase(const std::string& dbPath);

// Opens an existing file read-only, with the same settings, for a look that writes nothing
// beside it: a "-shm" there is only read (SQLite builds its own copy of the WAL index in
// memory when no other connection keeps it up to date). A file without a "-shm" gets one, as
// from any reader. Throws a SqliteFailure when SQLite refuses to open it.
Connection openReadOnly(const std::string& dbPath);

// The path checks openDatabase makes first: InvalidArgument for an empty or relative path.
void checkDatabasePath(const std::string& dbPath);

std::string errorText(sqlite3* db);

// True when `dbPath` is a regular file with content that does not begin with SQLite's header:
// SQLite would refuse it (SQLITE_NOTADB), and told so before SQLite opens it, a caller can
// move it aside with its journal files as they are (a failed open may delete them). Anything
// else (no file, an empty one, a folder, a file that cannot be read, a name with a NUL byte)
// is left to the open. Call checkDatabasePath first.
bool lacksDatabaseHeader(const std::string& dbPath);

// A database file is a whole number of pages of the size its header gives. For a file that
// ends inside a page (it has been cut short, and SQLite would read the missing bytes as zeros),
// the size of its whole pages; none for one that does not, or that cannot be read as far as its
// page size (it is left to SQLite).
std::optional<std::uintmax_t> wholePagesOfCutFile(const std::string& dbPath);

// The header's write version (byte 18) when it is above 2, as a later SQLite may write it: this
// one then opens the file read-only. None for another value, or a file too short to tell.
std::optional<int> writeVersionAboveTwo(const std::string& dbPath);

// Moves the database file at `dbPath` aside to "<stem>-unreadable-<local date and time><ext>"
// in its folder, never over an existing file (a counter is added), with its "-journal",
// "-wal" and "-shm" companions under the same new name, each as it is: a journal left beside
// a new file of the old name would be played into it. Close every connection to the file
// first. `beforeMove`, when given, is told each name just before the file is renamed to it (a
// name found taken on the way is followed by the next); what it throws stops the move. Returns
// the new path. Throws CoreError::ioError("Failed to move unreadable database aside: ..."); when
// a companion cannot follow the file, what had moved is put back first, so the file stays whole
// where it was.
std::string moveAside(const std::string& dbPath,
                      const std::function<void(const std::string& target)>& beforeMove = {});

// Whether two SQL texts are the same statement: compared token by token, with white space and
// comments ignored, keywords and identifiers compared without regard to ASCII case or quoting,
// and "IF NOT EXISTS" dropped (SQLite keeps a CREATE statement in its schema without it).
bool sameStatement(std::string_view a, std::string_view b);

Statement prepare(sqlite3* db, std::string_view sql, std::string_view prefix);

void bindInt64(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value,
               std::string_view prefix);
void bindOptionalInt64(sqlite3* db, sqlite3_stmt* stmt, int index,
                       const std::optional<std::int64_t>& value, std::string_view prefix);
void bindText(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view value,
              std::string_view prefix);
void bindOptionalText(sqlite3* db, sqlite3_stmt* stmt, int index,
                      const std::optional<std::string>& value, std::string_view prefix);

// True for a row, false when done.
bool step(sqlite3* db, sqlite3_stmt* stmt, std::string_view prefix);
// Steps once and requires a row.
void stepToRow(sqlite3* db, sqlite3_stmt* stmt, std::string_view prefix);
// Prepares and runs a statement that returns no rows.
void execute(sqlite3* db, std::string_view sql, std::string_view prefix);

// What SQLite's integrity check finds in a file whose b-trees it can walk.
struct Damage {
    // The problem to report, as SQLite words it: the first one beyond the indexes, else the
    // first one.
    std::string problem;
    // Every problem lies in an index that no longer matches its table (an entry missing,
    // one too many or a duplicate): REINDEX rebuilds it from the rows, and nothing is lost.
    bool indexesOnly = false;
};

// Runs PRAGMA integrity_check: no value for a sound file. Stops reading at the first problem
// that does not lie in an index; a file with more problems than it reads counts as damaged
// beyond its indexes.
std::optional<Damage> findDamage(sqlite3* db, std::string_view prefix);

// Columns are read strictly by storage class; anything else is a database error, thrown as a
// SqliteFailure with SQLITE_MISMATCH.
std::int64_t columnInt64(sqlite3_stmt* stmt, int column, std::string_view prefix);
std::optional<std::int64_t> columnOptionalInt64(sqlite3_stmt* stmt, int column,
                                                std::string_view prefix);
std::string columnText(sqlite3_stmt* stmt, int column, std::string_view prefix);
std::optional<std::string> columnOptionalText(sqlite3_stmt* stmt, int column,
                                              std::string_view prefix);

}  // namespace quorvale::core::db
