#pragma once
// The transcript history: one SQLite file with the table "transcripts".
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
};

class TranscriptStore : public std::enable_shared_from_this<TranscriptStore> {
  public:
    // Opens (creating when missing) the database at the absolute path db_path. A file that is
    // not a database, is damaged (SQLite's integrity check, for files up to 32 MiB), or whose
    // "transcripts" table differs from the one this store creates (other columns or
    // constraints, other indexes, any trigger) is refused with a DatabaseError. Damage that lies
    // in its indexes alone (an index that no longer matches the rows) is mended: the indexes are
    // rebuilt from the rows (logged as "Rebuilt damaged indexes of '<path>' (<problem>)").
    static std::shared_ptr<TranscriptStore> create(const std::string& db_path);
    // As create, but a file that cannot serve as the history is moved aside, never deleted:
    // renamed to "<name>-unreadable-<local date>-<time><extension>" in its folder, with its
    // "-journal", "-wal" and "-shm" files as they were (a file with a WAL is checked without
    // writing to any of them), and a new store is created in its place; a file locked by another
    // connection is left alone and reported in `locked`. Any other failure throws as create does.
    static TranscriptStoreOpening create_or_recover(const std::string& db_path);
    ~TranscriptStore();

    TranscriptStore(const TranscriptStore&) = delete;
    TranscriptStore& operator=(const TranscriptStore&) = delete;

    // Stores text with the current UTC time and its word count; returns the stored row.
    Transcript add_transcript(const std::string& text, std::optional<std::int64_t> duration_ms,
                              std::optional<std::string> model_name);
    // As add_transcript, but a save that the file refuses for good moves the file aside as
    // create_or_recover does, creates a new store file in its place and saves the text there.
    // Refused for good: the file turns out damaged or holds a value of the wrong type, its
    // schema refuses the row (a constraint or a trigger that aborts), or SQLite reports it full
    // ("database or disk is full") for a cause that lies in the file itself: its id sequence or
    // its largest id at the largest id there is, or its page count at SQLite's limit. A disk
    // that is full moves nothing, and neither does a file SQLite blames while its folder lacks
    // the room for a new store. `moved_aside_to` is set when the file was moved, also when the
    // save then failed all the same. A file that cannot be moved stays in use, and the move's
    // error is thrown. A new store that cannot be made after the move (a full disk) is made at
    // a later call: until then each call fails with the reason it could not be made.
    Transcript add_transcript_or_recover(const std::string& text,
                                         std::optional<std::int64_t> duration_ms,
                                         std::optional<std::string> model_name,
                                         std::optional<std::string>& moved_aside_to);
    // These recover, as the reads below do. A clear in a new store clears nothing; a delete
    // there fails with "Transcript with id <id> not found".
    void clear_all();
    void delete_transcript(std::int64_t id);
    // The reads below recover: a read that the file refuses for good (it turns out damaged, or
    // a row holds a value of the wrong type) moves the file aside as add_transcript_or_recover
    // does and reads the new, empty store instead. Such a move is reported by move_count and
    // take_moved_aside. A file found damaged in its indexes alone is not moved: they are rebuilt
    // from the rows and the call runs once more (add_transcript_or_recover does the same).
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

  private:
    struct Private {};

  public:
    TranscriptStore(Private, sqlite3* connection, std::string db_path);

  private:
    static std::shared_ptr<TranscriptStore> openStore(const std::string& db_path);
    // The open connection, under the lock. When a recovery left none, the store is opened again
    // at its path first (`rebuilt` tells why its indexes were rebuilt then), and what stops
    // that is thrown.
    sqlite3* connection(std::optional<std::string>& rebuilt);
    // Runs `work` on the connection under the lock. When it fails with the file damaged in its
    // indexes alone, they are rebuilt and `work` runs once more. When it fails in a way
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
    void moveAndRunAgain(const std::function<void(sqlite3*)>& work,
                         std::optional<std::string>& moved);

    // Owned; closed in the destructor. Null after a move aside whose new store could not be
    // made (or a file that could not be moved nor opened again): the next call opens it.
    sqlite3* db_;
    std::string path_;  // where a file refused by a save is moved from
    PoisonMutex mutex_;
    // Moves so far; increased under mutex_, read without it.
    std::atomic<std::uint64_t> moves_{0};
    std::mutex movedAsideMutex_;  // guards movedAside_ alone; never held over file work
    std::optional<std::string> movedAside_;
};

}  // namespace quorvale::core
