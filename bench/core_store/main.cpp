// Inserts rows, pages through them and searches them, once through TranscriptStore and once
// with the same statements run straight through SQLite's C API, and prints the time ratio.
//
//   bench_core_store [rows] [folder]     (defaults: 10000 rows, a fresh folder under /tmp)
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvale/core/transcripts/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPage = 50;
const char* const kQueries[] = {"word 17", "LOREM", "7_9", "nothing matches this"};

std::string rowText(int i) {
    return "lorem ipsum word " + std::to_string(i) + " dolor sit amet " + std::to_string(i * 7);
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timings {
    double insert = 0, page = 0, search = 0;
    double total() const { return insert + page + search; }
};

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The store's statements, prepared per call as the store does, without its interface layer.
class Raw {
  public:
    explicit Raw(const std::string& path) {
        check(sqlite3_open_v2(path.c_str(), &db_, 0x8046, nullptr), db_, "open");
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 5000);
        run("CREATE TABLE IF NOT EXISTS transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "text TEXT NOT NULL, created_at TEXT NOT NULL, duration_ms INTEGER, model_name TEXT, "
            "word_count INTEGER NOT NULL)");
        run("CREATE INDEX IF NOT EXISTS idx_transcripts_created_at "
            "ON transcripts(created_at DESC)");
    }
    ~Raw() { sqlite3_close_v2(db_); }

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
        s = prepare(
            "SELECT id, text, created_at, duration_ms, model_name, word_count "
            "FROM transcripts WHERE id = ?1");
        sqlite3_bind_int64(s, 1, sqlite3_last_insert_rowid(db_));
        std::vector<quorvale::core::Transcript> rows;
        collect(s, rows);
    }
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
    std::size_t search(const std::string& query, int limit) {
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
        check(sqlite3_step(s), db_, "count");
        const auto count = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        return rows.size() + count;
    }

  private:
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

Timings runStore(const std::string& path, int rows) {
    Timings t;
    auto store = quorvale::core::TranscriptStore::create(path);
    auto start = Clock::now();
    for (int i = 0; i < rows; ++i) store->add_transcript(rowText(i), 1000, "ggml-base.bin");
    t.insert = seconds(start);
    start = Clock::now();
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
    std::printf("  store: %zu rows read\n", seen);
    return t;
}

Timings runRaw(const std::string& path, int rows) {
    Timings t;
    Raw raw(path);
    auto start = Clock::now();
    for (int i = 0; i < rows; ++i) {
        // The store counts words itself; give the raw path an equivalent count.
        raw.add(rowText(i), 7);
    }
    t.insert = seconds(start);
    start = Clock::now();
    std::size_t seen = 0;
    for (int offset = 0; offset < rows; offset += kPage) seen += raw.page(kPage, offset);
    t.page = seconds(start);
    start = Clock::now();
    for (const char* q : kQueries) seen += raw.search(q, kPage);
    t.search = seconds(start);
    std::printf("  raw:   %zu rows read\n", seen);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::string folder;
    if (argc > 2) {
        folder = argv[2];
    } else {
        char pattern[] = "/tmp/parlowen-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 1;
        folder = pattern;
    }
    std::printf("TranscriptStore vs SQLite C API, %d rows in %s\n", rows, folder.c_str());
    const Timings raw = runRaw(folder + "/raw.db", rows);
    const Timings store = runStore(folder + "/store.db", rows);
    auto line = [](const char* what, double s, double r) {
        std::printf("%-8s store %9.3f s  raw %9.3f s  ratio %.3f\n", what, s, r, r > 0 ? s / r : 0);
    };
    line("insert", store.insert, raw.insert);
    line("page", store.page, raw.page);
    line("search", store.search, raw.search);
    line("total", store.total(), raw.total());
    if (argc <= 2) std::filesystem::remove_all(folder);
    return 0;
}
