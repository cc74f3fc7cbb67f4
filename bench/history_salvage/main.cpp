// The first list of a large history, as the History page asks for it (the newest 20 rows), in
// two cases:
//   check:   a sound file too large to check at opening. The store checks it whole before the
//            first list; the other side reads every row once and lists.
//   salvage: the same file with an index leaf's header damaged. The store finds it, moves it
//            aside, copies every row SQLite's recovery finds in it into a new file and lists;
//            the other side moves it and copies the rows with one INSERT ... SELECT over the
//            table.
// Each side gets the same fresh copy of the file, made outside the timing; after a warm-up pair
// the sides alternate which goes first, and the median of the rounds and the ratio are printed.
//
//   bench_history_salvage [MiB] [rounds] [folder]   (defaults: 130 MiB, 5 rounds, a fresh
//                                                     folder under /tmp)
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchAudio.hpp"
#include "PairedRounds.hpp"
#include "quorvale/core/transcripts/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvale::core::TranscriptStore;

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
        std::exit(1);
    }
}

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), message ? message : "?");
        std::exit(1);
    }
}

sqlite3* open(const std::string& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          db, "open");
    return db;
}

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " text TEXT NOT NULL, created_at TEXT NOT NULL, duration_ms INTEGER, model_name TEXT,"
    " word_count INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_transcripts_created_at ON transcripts(created_at DESC);";

// Dictations of some 450 bytes, a minute apart, until the file holds `mib` MiB; the row count.
std::int64_t makeHistory(const std::string& path, std::uintmax_t mib) {
    sqlite3* db = open(path);
    exec(db, kSchema);
    exec(db, "PRAGMA synchronous = OFF");
    std::int64_t rows = 0;
    while (fs::file_size(path) < (mib << 20)) {
        const std::int64_t batch = 20000;
        exec(db, "BEGIN; WITH RECURSIVE n(i) AS (SELECT " + std::to_string(rows + 1) +
                     " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows + batch) +
                     ") INSERT INTO transcripts (text, created_at, duration_ms, model_name,"
                     " word_count) SELECT 'dictation number ' || i || ' ' ||"
                     " hex(randomblob(210)), strftime('%Y-%m-%dT%H:%M:%SZ', '2020-01-01', '+' ||"
                     " i || ' minutes'), 4000, 'ggml-base.bin', 4 FROM n; COMMIT;");
        rows += batch;
    }
    sqlite3_close(db);
    return rows;
}

// Overwrites the header of the index leaf in the middle of the file, past its type byte.
void damageIndexLeaf(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r+b");
    unsigned char header[100];
    if (!file || std::fread(header, 1, sizeof header, file) != sizeof header) std::exit(1);
    const long pageSize = header[16] << 8 | header[17];
    std::vector<long> leaves;
    std::vector<unsigned char> page(static_cast<std::size_t>(pageSize));
    for (long at = pageSize;; at += pageSize) {
        std::fseek(file, at, SEEK_SET);
        if (std::fread(page.data(), 1, page.size(), file) != page.size()) break;
        if (page[0] == 0x0a) leaves.push_back(at);
    }
    if (leaves.empty()) std::exit(1);
    const unsigned char damage[7] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::fseek(file, leaves[leaves.size() / 2] + 1, SEEK_SET);
    std::fwrite(damage, 1, sizeof damage, file);
    std::fclose(file);
}

std::size_t rawFirstPage(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db,
                             "SELECT id, text, created_at, duration_ms, model_name, word_count"
                             " FROM transcripts ORDER BY created_at DESC, id DESC LIMIT 20",
                             -1, &s, nullptr),
          db, "prepare");
    std::size_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++rows;
    sqlite3_finalize(s);
    return rows;
}

void removeHistory(const std::string& path) {
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("transcripts") || name.starts_with("old")) fs::remove(entry.path());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uintmax_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 130;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::path();
    if (folder.empty()) {
        std::string pattern = (fs::temp_directory_path() / "bench-history-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        folder = pattern;
    }
    const std::string sound = (folder / "sound.db").string();
    const std::string damaged = (folder / "damaged.db").string();
    const std::string work = (folder / "work" / "transcripts.db").string();
    fs::create_directories(folder / "work");
    const std::int64_t rows = makeHistory(sound, mib);
    fs::copy_file(sound, damaged, fs::copy_options::overwrite_existing);
    damageIndexLeaf(damaged);
    std::printf("history: %ju MiB, %lld rows, %d rounds\n",
                static_cast<std::uintmax_t>(fs::file_size(sound) >> 20),
                static_cast<long long>(rows), rounds);

    // The check before the first list of a sound file, against one read of every row.
    std::size_t listed[2] = {0, 0};
    const auto checked = bench_support::pairedMedians(
        rounds,
        [&] {
            auto store = TranscriptStore::create(sound);
            listed[0] = store->get_history(20, 0).size();
        },
        [&] {
            sqlite3* db = open(sound);
            sqlite3_stmt* s = nullptr;
            check(sqlite3_prepare_v2(db,
                                     "SELECT count(*), sum(length(text)) FROM transcripts"
                                     " NOT INDEXED",
                                     -1, &s, nullptr),
                  db, "prepare");
            check(sqlite3_step(s), db, "scan");
            sqlite3_finalize(s);
            listed[1] = rawFirstPage(db);
            sqlite3_close(db);
        });
    if (listed[0] != 20 || listed[1] != 20) {
        std::fprintf(stderr, "the first lists differ: %zu, %zu\n", listed[0], listed[1]);
        return 1;
    }
    std::printf(
        "check:   store (checked, then listed) %.3f s, one read of every row, then"
        " listed %.3f s, ratio %.2f\n",
        checked.first, checked.second, checked.first / checked.second);

    // The salvage of the damaged file: each side on a fresh copy made outside the timing.
    std::int64_t kept[2] = {0, 0};
    const auto salvageByStore = [&] {
        auto opening = TranscriptStore::create_or_recover(work);
        opening.store->get_history(20, 0);
        const auto salvaged = opening.store->take_salvaged();
        kept[0] = salvaged ? salvaged->kept : -1;
    };
    const auto salvageRaw = [&] {
        fs::rename(work, (folder / "work" / "old.db"));
        sqlite3* db = open(work);
        exec(db, kSchema);
        exec(db, "ATTACH '" + (folder / "work" / "old.db").string() + "' AS old");
        exec(db,
             "BEGIN; INSERT INTO transcripts (text, created_at, duration_ms, model_name,"
             " word_count) SELECT text, created_at, duration_ms, model_name, word_count"
             " FROM old.transcripts NOT INDEXED ORDER BY id; COMMIT;");
        exec(db, "DETACH old");
        rawFirstPage(db);
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT count(*) FROM transcripts", -1, &s, nullptr), db,
              "prepare");
        check(sqlite3_step(s), db, "count");
        kept[1] = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
    };
    const auto timedOnACopy = [&](const std::function<void()>& side) {
        removeHistory(work);
        fs::copy_file(damaged, work);
        const double seconds = bench_support::secondsOf(side);
        removeHistory(work);
        return seconds;
    };
    const bench_support::PairedMedians times = bench_support::pairedMediansOfTimed(
        rounds, [&] { return timedOnACopy(salvageByStore); },
        [&] { return timedOnACopy(salvageRaw); });
    if (kept[0] != rows || kept[1] != rows) {
        std::fprintf(stderr, "rows kept: store %lld, raw %lld, of %lld\n",
                     static_cast<long long>(kept[0]), static_cast<long long>(kept[1]),
                     static_cast<long long>(rows));
        return 1;
    }
    const double storeMedian = times.first;
    const double rawMedian = times.second;
    std::printf(
        "salvage: store (found, moved, %lld rows copied, listed) %.3f s, one INSERT ..."
        " SELECT %.3f s, ratio %.2f\n",
        static_cast<long long>(kept[0]), storeMedian, rawMedian, storeMedian / rawMedian);
    if (argc <= 3) fs::remove_all(folder);
    return 0;
}
