#pragma once
// The transcript history: one SQLite file with the table "transcripts".
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvale/core/error.hpp"
#include "quorvale/core/sync.hpp"
#include "quorvale/core/types.hpp"

struct sqlite3;

namespace quorvale::core {

class TranscriptStore;
namespace db {
class SqliteFailure;
}
namespace detail {
struct FileIdentity;
}

// The rows copied from a file moved aside into the new store made in its place: every row
// SQLite's recovery finds in it whose values are what the store itself writes, under its own id
// (a row whose id the new store already holds, or at the largest id there is, gets a free one,
// never the largest). `unreadable` counts what the file held that was not kept: by a walk of its
// table where SQLite can still make one, else of its index (a walk that finds more rows than the
// file has room for counts for nothing), and never fewer than the rows found that failed the
// checks.
struct TranscriptSalvage {
    std::string moved_aside_to;
    std::int64_t kept = 0;
    std::int64_t unreadable = 0;
};

// What TranscriptStore::create_or_recover found.
struct TranscriptStoreOpening {
    // The open store; null only when `locked` is set.
    std::shared_ptr<TranscriptStore> store;
    // Another connection held the file locked beyond the busy timeout: the file was left as
    // it is, and opening can be tried again later. The error the opening stopped at.
    std::optional<CoreError> locked;
    // Where a file that could not serve as the history (damaged, not a database, or a
    // "transcripts" table of another shape) was moved before a new store was created.
    std::optional<std::string> moved_aside_to;
    // The rows of the moved file copied into the new store, once it could be made.
    std::optional<TranscriptSalvage> salvaged;
};

class TranscriptStore : public std::enable_shared_from_this<TranscriptStore> {
  public:
    // Opens (creating when missing) the database at the absolute path db_path. A file that is
    // not a database, is damaged (SQLite's integrity check, for files up to 32 MiB; a file whose
    // size is not a whole number of pages has been cut short), or whose
    // "transcripts" table differs from the one this store creates (other columns or
    // constraints, other indexes, any trigger) is refused with a DatabaseError. Damage that lies
    // in its indexes alone (an index that no longer matches the rows) is mended: the indexes are
    // rebuilt from the rows (logged as "Rebuilt damaged indexes of '<path>' (<problem>)").
    // A larger file is checked the same way at the first call that reads or writes it, on the
    // caller's thread, before anything is listed from it.
    static std::shared_ptr<TranscriptStore> create(const std::string& db_path);
    // As create, but a file that cannot serve as the history is moved aside, never deleted:
    // renamed to "<name>-unreadable-<local date>-<time><extension>" in its folder, with its
    // "-journal", "-wal" and "-shm" files as they were (a file with a WAL is checked without
    // writing to any of them), and a new store is created in its place, into which every row
    // that can still be read from the moved file (opened read-only) is copied: see
    // TranscriptSalvage. A file locked by another connection is left alone and reported in
    // `locked`. A new store that cannot be made after the move (a full disk) leaves a store
    // that makes it, and copies the rows, at a later call. A copy not made (no room for the
    // store or the rows) is recorded beside the history ("<name>-salvage") until it is made: at
    // a later call, or at the opening of a later launch, whose `salvaged` then reports it. A copy
    // that landed is marked in the new store with its rows: a record left by a launch that ended
    // before it removed it is removed, and the copy reported, without copying again. The copy is
    // made through a folder beside the history ("<name>-recovery"), removed once it is made.
    // Another process opening the same file at once: the file is moved only while it is still
    // the one found damaged, unchanged, under a lock on its folder; the other process finds the
    // new store instead. A header that makes SQLite open the file read-only (its write version
    // above 2) counts as damage. Any other failure throws as create does.
    static TranscriptStoreOpening create_or_recover(const std::string& db_path);
    ~TranscriptStore();

    TranscriptStore(const TranscriptStore&) = delete;
    TranscriptStore& operator=(const TranscriptStore&) = delete;

    // Stores text with the current UTC time and its word count; returns the stored row.
    Transcript add_transcript(const std::string& text, std::optional<std::int64_t> duration_ms,
                              std::optional<std::string> model_name);
    // As add_transcript, but a save that the file refuses for good moves the file aside as
    // create_or_recover does, creates a new store file in its place, copies the rows that can
    // still be read into it (reported by take_salvaged) and saves the text there.
    // Refused for good: the file turns out damaged or holds a value of the wrong type, its
    // schema refuses the row (a constraint or a trigger that aborts), its header makes it
    // read-only (changed by another writer while open), or SQLite reports it full
    // ("database or disk is full") for a cause that lies in the file itself: its id sequence or
    // its largest id at the largest id there is, or its page count at SQLite's limit. A disk
    // that is full moves nothing, and neither does a file SQLite blames while its folder lacks
    // the room for a new store. `moved_aside_to` is set when the file was moved, also when the
    // save then failed all the same. A file that cannot be moved stays in use, and the move's
    // error is thrown. A new store that cannot be made after the move (a full disk) is made at
    // a later call, and the rows copied then: until then each call fails with the reason it
    // could not be made.
    Transcript add_transcript_or_recover(const std::string& text,
                                         std::optional<std::int64_t> duration_ms,
                                         std::optional<std::string> model_name,
                                         std::optional<std::string>& moved_aside_to);
    // These recover, as the reads below do, and run again on the new store: the rows copied
    // into it keep their ids. A delete of a row that could not be copied fails with
    // "Transcript with id <id> not found".
    void clear_all();
    void delete_transcript(std::int64_t id);
    // The reads below recover: a read that the file refuses for good (it turns out damaged, or
    // a row holds a value of the wrong type) moves the file aside as add_transcript_or_recover
    // does and reads the new store, with the rows copied, instead. Such a move is reported by
    // move_count and take_moved_aside. A file found damaged in its indexes alone is not moved: they
    // are rebuilt from the rows and the call runs once more (add_transcript_or_recover does the
    // same).
    std::int64_t get_count();
    // Newest first.
    std::vector<Transcript> get_history(std::int32_t limit, std::int32_t offset);
    // Rows whose text contains query (LIKE, ASCII case-insensitive; % and _ are wildcards).
    std::int64_t search_count(const std::string& query);
    std::vector<Transcript> search_history(const std::string& query, std::int32_t limit,
                                           std::int32_t offset);

    // How many times this store has moved its file aside and started a new one, by a read, a
    // delete, a clear or add_transcript_or_recover. A reader that notes it before its first read
    // and finds it changed after its last one may hold rows of the file that was moved aside.
    std::uint64_t move_count() const noexcept;
    // Where the latest move put the file, reported once: null until the next move.
    std::optional<std::string> take_moved_aside();
    // The rows copied from the latest moved file into the new store, reported once.
    std::optional<TranscriptSalvage> take_salvaged();

  private:
    struct Private {};

  public:
    TranscriptStore(Private, sqlite3* connection, std::string db_path);

  private:
    static std::shared_ptr<TranscriptStore> openStore(const std::string& db_path);
    // Under the lock: the check a file too large to check at opening gets before its first use,
    // and the copy of the rows of a moved file once its new store is there.
    void checkOnce(sqlite3* db, std::optional<std::string>& rebuilt);
    // Reports the copy (also for take_salvaged); none when there was nothing to copy, or the new
    // store could not take the rows yet (they are copied at a later call, or launch: the copy
    // still to be made is recorded beside the history until it is made). Takes the folder's
    // lock unless the caller holds it (`locked`).
    std::optional<TranscriptSalvage> salvagePending(sqlite3* db, bool locked = false);
    // The open connection, under the lock. When a recovery left none, the store is opened again
    // at its path first (`rebuilt` tells why its indexes were rebuilt then), and what stops
    // that is thrown.
    sqlite3* connection(std::optional<std::string>& rebuilt);
    // Runs `work` on the connection under the lock. When it fails with the file damaged in its
    // indexes alone, they are rebuilt and `work` runs once more; the rebuild lands with it, and
    // not when the file is then moved aside, which moves as it was found. When it fails in a way
    // `refused` accepts (asked under the same lock, on the connection the work failed on), the
    // file is moved aside, a new store file is created in its place and `work` runs once more,
    // on it. The move is counted and kept for take_moved_aside; `moved_aside_to` is set, also
    // when the work then fails on the new file.
    void runOrRecover(const std::function<void(sqlite3*)>& work,
                      const std::function<bool(const db::SqliteFailure&, sqlite3*)>& refused,
                      std::optional<std::string>& moved_aside_to);
    // runOrRecover for a read, a delete or a clear, which the file refuses for good when it is
    // damaged or holds a value of the wrong type.
    void runOrRecover(const std::function<void(sqlite3*)>& work);
    // The move of runOrRecover, under the lock: closes the connection, moves the file aside,
    // opens a new store in its place and runs `work` there. `moved` is set once the file moved.
    // The file is moved only while it is still the one the connection has open, as it was when
    // the work failed on it (`found`); a file another process replaced or changed meanwhile is
    // opened instead, and the work runs there.
    void moveAndRunAgain(const std::function<void(sqlite3*)>& work,
                         const std::optional<detail::FileIdentity>& found,
                         std::optional<std::string>& moved,
                         std::optional<TranscriptSalvage>& salvaged);
    // Opens the connection at the path (none open): notes the file it opened.
    void openAtPath(std::optional<std::string>& rebuilt);

    // Owned; closed in the destructor. Null after a move aside whose new store could not be
    // made (or a file that could not be moved nor opened again): the next call opens it.
    sqlite3* db_;
    std::string path_;  // where a file refused by a save is moved from
    PoisonMutex mutex_;
    // Moves so far; increased under mutex_, read without it.
    std::atomic<std::uint64_t> moves_{0};
    // Whether the whole file has been checked (at opening, or by checkOnce); under mutex_.
    bool checked_ = true;
    // A moved file whose rows are still to be copied into the new store; under mutex_. Read
    // from the record beside the history at opening.
    std::optional<std::string> pendingSalvage_;
    // Device and inode of the file db_ was opened on; under mutex_.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> openedFile_;
    std::mutex movedAsideMutex_;  // guards the two below alone; never held over file work
    std::optional<std::string> movedAside_;
    std::optional<TranscriptSalvage> salvaged_;
};

}  // namespace quorvale::core
