// Inserts rows, pages through them and searches them, once through TranscriptStore and once
// with the same statements run straight through SQLite's C API, on the same rows. After a
// warm-up pair, the sides alternate which goes first; prints the median of each phase over the
// rounds and the time ratios. Each insert is its own transaction on both sides, so the insert
// phase mostly times the disk's sync and is reported apart; paging and searching run on copies
// of one database filled in a single transaction, so their ratio (against the goal) shows the
// store's own cost.
//
//   bench_core_store [rows] [rounds] [folder]   (defaults: 10000 rows, 5 rounds, a fresh
//                                                 folder under /tmp)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvale/core/transcripts/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Rows per page for both paging and search. With the default 10000 rows the paging loop makes 200
// calls, at offsets 0 to 9950; a row count that is not a multiple of 50 ends on a short page.
constexpr int kPage = 50;
constexpr std::int64_t kWordsPerRow = 8;  // as the store counts rowText's words
// The store's interface layer may cost at most a tenth over the same SQL run directly.
constexpr double kGoal = 1.10;
// Each query runs once per read round on both sides. On the raw side "_" in "7_9" is LIKE's
// one-character wildcard, and "LOREM" matches every row because SQLite's LIKE ignores ASCII case
// and every text contains "lorem". The last query matches no row.
const char* const kQueries[] = {"word 17", "LOREM", "7_9", "nothing matches this"};

// Eight words per row: i = 3 gives "lorem ipsum word 3 dolor sit amet 21". That is the count
// kWordsPerRow records for raw and bulk-filled rows.
std::string rowText(int i) {
    return "lorem ipsum word " + std::to_string(i) + " dolor sit amet " + std::to_string(i * 7);
}

// Elapsed time in seconds from a steady clock, so changes to the system clock cannot skew a phase.
double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One side's results for one round. insert comes from the insert run and the other phases from a
// separate read run; all is filled only after the rounds.
struct Timings {
    double insert = 0, page = 0, search = 0, all = 0;
    std::size_t seen = 0;  // rows read back, the same on both sides
};

// SQLITE_ROW and SQLITE_DONE count as success, so step results pass through the same check. Any
// other code prints the connection's message and ends the process, so no times are reported after
// a failure.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The store's statements, prepared per call as the store does, without its interface layer.
class Raw {
  public:
    // Creates the same table and index with IF NOT EXISTS. A database the store already made, or a
    // copy of the bulk-filled one, is therefore reused unchanged.
    explicit Raw(const std::string& path) {
        check(sqlite3_open_v2(path.c_str(), &db_, 0x8046, nullptr), db_, "open");
        sqlite3_extended_result_codes(db_, 1);
        // Waits up to 5 s on a locked database instead of failing at once.
        sqlite3_busy_timeout(db_, 5000);
        run("CREATE TABLE IF NOT EXISTS transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "text TEXT NOT NULL, created_at TEXT NOT NULL, duration_ms INTEGER, model_name TEXT, "
            "word_count INTEGER NOT NULL)");
        run("CREATE INDEX IF NOT EXISTS idx_transcripts_created_at "
            "ON transcripts(created_at DESC)");
    }
    ~Raw() { sqlite3_close_v2(db_); }

    // No BEGIN is issued, so each call is its own implicit transaction and pays its own sync.
    void add(const std::string& text, std::int64_t words) {
        sqlite3_stmt* s = prepare(
            "INSERT INTO transcripts (text, created_at, duration_ms, model_name, word_count) "
            "VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), ?2, ?3, ?4)");
        sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, 1000);
        sqlite3_bind_text(s, 3, "ggml-base.bin", -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 4, words);
        check(sqlite3_step(s), db_, "insert");
        sqlite3_finalize(s);
        // Reads the new row back by its rowid into a Transcript that is then dropped; collect also
        // finalizes this second statement.
        s = prepare(
            "SELECT id, text, created_at, duration_ms, model_name, word_count "
            "FROM transcripts WHERE id = ?1");
        sqlite3_bind_int64(s, 1, sqlite3_last_insert_rowid(db_));
        std::vector<quorvale::core::Transcript> rows;
        collect(s, rows);
    }
    // Returns how many rows the page held, at most limit; an offset past the end gives 0.
    std::size_t page(int limit, int offset) {
        sqlite3_stmt* s = prepare(
            "SELECT id, text, created_at, duration_ms, model_name, word_count FROM transcripts "
            "ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2");
        sqlite3_bind_int64(s, 1, limit);
        sqlite3_bind_int64(s, 2, offset);
        std::vector<quorvale::core::Transcript> rows;
        collect(s, rows);
        return rows.size();
    }
    // Returns the rows on the first page of matches plus the total match count. readThroughStore
    // adds the same two numbers from search_history and search_count, so seen agrees between the
    // sides.
    std::size_t search(const std::string& query, int limit) {
        // Wraps the query in % for a substring match; any % or _ inside the query still acts as a
        // wildcard.
        const std::string pattern = "%" + query + "%";
        sqlite3_stmt* s = prepare(
            "SELECT id, text, created_at, duration_ms, model_name, word_count FROM transcripts "
            "WHERE text LIKE ?1 COLLATE NOCASE ORDER BY created_at DESC, id DESC "
            "LIMIT ?2 OFFSET ?3");
        sqlite3_bind_text(s, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, limit);
        sqlite3_bind_int64(s, 3, 0);
        std::vector<quorvale::core::Transcript> rows;
        collect(s, rows);
        s = prepare("SELECT COUNT(*) FROM transcripts WHERE text LIKE ?1 COLLATE NOCASE");
        sqlite3_bind_text(s, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
        // COUNT(*) yields exactly one row, so a single step reaches SQLITE_ROW and column 0 holds
        // the count.
        check(sqlite3_step(s), db_, "count");
        const auto count = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        return rows.size() + count;
    }

  private:
    // Prepares fresh on every call and hands the statement to the caller, who must finalize it
    // directly or through collect.
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), db_, "prepare");
        return s;
    }
    void run(const char* sql) {
        sqlite3_stmt* s = prepare(sql);
        check(sqlite3_step(s), db_, "run");
        sqlite3_finalize(s);
    }
    // Steps until no row is left, then finalizes s, so s must not be used after this call. text
    // and created_at are NOT NULL in the schema; duration_ms and model_name are read only when not
    // NULL.
    void collect(sqlite3_stmt* s, std::vector<quorvale::core::Transcript>& rows) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            quorvale::core::Transcript t;
            t.id = sqlite3_column_int64(s, 0);
            t.text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
            t.created_at = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
            if (sqlite3_column_type(s, 3) != SQLITE_NULL)
                t.duration_ms = sqlite3_column_int64(s, 3);
            if (sqlite3_column_type(s, 4) != SQLITE_NULL) {
                t.model_name = reinterpret_cast<const char*>(sqlite3_column_text(s, 4));
            }
            t.word_count = sqlite3_column_int64(s, 5);
            rows.push_back(std::move(t));
        }
        sqlite3_finalize(s);
    }
    sqlite3* db_ = nullptr;
};

// Only the insert loop is timed; opening the store happens before start.
double insertThroughStore(const std::string& path, int rows) {
    auto store = quorvale::core::TranscriptStore::create(path);
    const auto start = Clock::now();
    for (int i = 0; i < rows; ++i) store->add_transcript(rowText(i), 1000, "ggml-base.bin");
    return seconds(start);
}

// Opening the connection and creating the schema happen before start, as on the store side.
double insertRaw(const std::string& path, int rows) {
    Raw raw(path);
    const auto start = Clock::now();
    // The store counts the words itself; the raw path stores the same count.
    for (int i = 0; i < rows; ++i) raw.add(rowText(i), kWordsPerRow);
    return seconds(start);
}

// The store's database with `rows` rows added in one transaction.
void fillInBulk(const std::string& path, int rows) {
    // The store creates the schema and is released at once. The rows then go through a separate
    // connection inside one BEGIN/COMMIT, so the file is synced once instead of once per row.
    quorvale::core::TranscriptStore::create(path);
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO transcripts (text, created_at, duration_ms, model_name, word_count) "
              "VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 1000, 'ggml-base.bin', ?2)",
              -1, &s, nullptr),
          db, "prepare");
    for (int i = 0; i < rows; ++i) {
        const std::string text = rowText(i);
        sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, kWordsPerRow);
        check(sqlite3_step(s), db, "insert");
        // Reset lets the one prepared statement run again for the next row; both parameters are
        // bound anew each time.
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close_v2(db);
}

// Pages through every row in steps of kPage, then runs each query as a first page of matches plus
// a count. The two phases are timed apart and every row seen is summed.
Timings readThroughStore(const std::string& path, int rows) {
    Timings t;
    auto store = quorvale::core::TranscriptStore::create(path);
    auto start = Clock::now();
    std::size_t seen = 0;
    for (int offset = 0; offset < rows; offset += kPage)
        seen += store->get_history(kPage, offset).size();
    t.page = seconds(start);
    start = Clock::now();
    for (const char* q : kQueries) {
        seen += store->search_history(q, kPage, 0).size();
        seen += static_cast<std::size_t>(store->search_count(q));
    }
    t.search = seconds(start);
    t.seen = seen;
    return t;
}

Timings readRaw(const std::string& path, int rows) {
    Timings t;
    Raw raw(path);
    auto start = Clock::now();
    std::size_t seen = 0;
    for (int offset = 0; offset < rows; offset += kPage) seen += raw.page(kPage, offset);
    t.page = seconds(start);
    start = Clock::now();
    for (const char* q : kQueries) seen += raw.search(q, kPage);
    t.search = seconds(start);
    t.seen = seen;
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument gives 0 or less from atoi, which max raises to 1.
    const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::string folder;
    if (argc > 3) {
        folder = argv[3];
    } else {
        // mkdtemp replaces the X's in place and creates the folder, so pattern then holds the real
        // path.
        char pattern[] = "/tmp/parlowen-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 1;
        folder = pattern;
    }
    std::printf("TranscriptStore vs SQLite C API, %d rows in %s, median of %d rounds\n", rows,
                folder.c_str(), rounds);

    // Each insert run starts from a fresh database; each read run from a copy of one filled
    // database. The first pair is a warm-up.
    int run = 0;
    // The shared counter makes every path unique across sides and rounds (store-0, raw-1, ...).
    // Removing the file first leaves the name free, which copy_file needs because by default it
    // fails when the target exists.
    auto fresh = [&](const char* side) {
        const std::string path = folder + "/" + side + "-" + std::to_string(run++) + ".db";
        std::filesystem::remove(path);
        return path;
    };
    const std::string filled = folder + "/filled.db";
    std::filesystem::remove(filled);
    // Built once and only copied, so every read run starts from identical bytes. Its name starts
    // with neither "store-" nor "raw-", so cleanUp keeps it.
    fillInBulk(filled, rows);
    auto copyOfFilled = [&](const char* side) {
        const std::string path = fresh(side);
        std::filesystem::copy_file(filled, path);
        return path;
    };
    // Deletes only the per-side databases, so a folder the user named keeps its other files.
    auto cleanUp = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("store-") || name.starts_with("raw-"))
                std::filesystem::remove(entry.path());
        }
    };
    std::vector<Timings> stores, raws;
    // r starts at -1 for the warm-up pair. In C++ -1 % 2 is -1, so the warm-up takes the else
    // branch and runs raw first; round 0 then runs the store first, round 1 raw first, and so on.
    for (int r = -1; r < rounds; ++r) {
        // Alternate which side goes first, so neither always meets a warmer page cache.
        Timings store, raw;
        if (r % 2 == 0) {
            store.insert = insertThroughStore(fresh("store"), rows);
            raw.insert = insertRaw(fresh("raw"), rows);
            const Timings storeRead = readThroughStore(copyOfFilled("store"), rows);
            const Timings rawRead = readRaw(copyOfFilled("raw"), rows);
            // Combines the insert time with the read timings; all stays 0 until after the loop.
            store = {store.insert, storeRead.page, storeRead.search, 0, storeRead.seen};
            raw = {raw.insert, rawRead.page, rawRead.search, 0, rawRead.seen};
        } else {
            raw.insert = insertRaw(fresh("raw"), rows);
            store.insert = insertThroughStore(fresh("store"), rows);
            const Timings rawRead = readRaw(copyOfFilled("raw"), rows);
            const Timings storeRead = readThroughStore(copyOfFilled("store"), rows);
            store = {store.insert, storeRead.page, storeRead.search, 0, storeRead.seen};
            raw = {raw.insert, rawRead.page, rawRead.search, 0, rawRead.seen};
        }
        cleanUp();
        // Also checked on the warm-up, so a mismatch stops the run before any time is kept.
        if (store.seen != raw.seen) {
            std::fprintf(stderr, "the sides read different rows: store %zu, raw %zu\n", store.seen,
                         raw.seen);
            return 1;
        }
        // The warm-up pair is checked but its times are discarded.
        if (r < 0) continue;
        stores.push_back(store);
        raws.push_back(raw);
    }

    // Takes the phase as a pointer to member and prints both medians. It returns their ratio, or 0
    // when the raw median is 0 so nothing is divided by zero.
    auto line = [&](const char* what, double Timings::*phase) {
        std::vector<double> s, r;
        for (const auto& t : stores) s.push_back(t.*phase);
        for (const auto& t : raws) r.push_back(t.*phase);
        const double ms = median(s), mr = median(r);
        std::printf("%-14s store %9.3f s  raw %9.3f s  ratio %.3f\n", what, ms, mr,
                    mr > 0 ? ms / mr : 0);
        return mr > 0 ? ms / mr : 0;
    };
    std::printf("insert, one transaction per row (mostly the disk's sync):\n");
    line("insert", &Timings::insert);
    std::printf("page and search, on a database filled in one transaction:\n");
    line("page", &Timings::page);
    line("search", &Timings::search);
    // all becomes each round's page plus search, so the combined line is the median of per-round
    // sums, not the sum of the two medians.
    for (auto* set : {&stores, &raws})
        for (auto& t : *set) t.all = t.page + t.search;
    const double reads = line("page + search", &Timings::all);
    std::printf("ratio store/raw, page + search: %.3f (goal <= %.2f)\n", reads, kGoal);
    std::filesystem::remove(filled);
    // A folder the user named is kept; only the temporary one made here is removed whole.
    if (argc <= 3) std::filesystem::remove_all(folder);
    return 0;
}
