#pragma once
// The rows of a history file moved aside, taken into the new store made in its place.
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace quorvale::core::detail {

struct SalvageCounts {
    std::int64_t kept = 0;
    std::int64_t unreadable = 0;
};

// counts: none when the file holds nothing of this store's (not a database SQLite's recovery
// can read at all, or one without a table or rows of this store's shape);
// again: the new store could not take the rows now (a full disk, an I/O error) and nothing was
// copied: try later.
struct SalvageOutcome {
    std::optional<SalvageCounts> counts;
    bool again = false;
};

// Copies every row SQLite's recovery finds in the file at `from` (left byte for byte as it is,
// with its -wal/-shm) into the open store `into`, in one transaction that lands whole or not at
// all, together with a mark of the copy: a later call for the same file (its name, and the file
// the system knows under it, unchanged) copies nothing again and gives the counts of the copy
// that landed. A row is kept only where each of its values is what the store itself writes
// (valid UTF-8 texts, a date as the store writes dates, its own word count, no negative
// duration); the others count as unreadable. Rows keep their ids, but for one whose id the new
// store already holds or the largest id there is: it takes a free one, never the largest, so
// that saves can follow. The copies the recovery works on lie in the folder `scratch` (made
// when missing, emptied before and removed after; only files in it are removed).
SalvageOutcome salvageRows(const std::string& from, sqlite3* into, const std::string& scratch);

}  // namespace quorvale::core::detail
