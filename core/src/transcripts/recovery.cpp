#include "transcripts/recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sqlite3recover.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <unicode/utf8.h>

#include "db/sqlite.hpp"
#include "models/file_io.hpp"
#include "quorvale/core/logging.hpp"
#include "transcripts/pending_salvage.hpp"
#include "words.hpp"

namespace quorvale::core::detail {

namespace {
constexpr std::string_view kTarget = "quorvale_core::transcripts";
constexpr std::int64_t kLastId = std::numeric_limits<std::int64_t>::max();

// The folder for the copy of the moved file and the recovered database: made private when
// missing, emptied before the work and removed after it, so that a recovery cut off (a kill, a
// power cut) leaves its copies only until the next one, in one folder. Only regular files in the
// folder itself are removed; a symbolic link or anything but a folder at its name, or anything
// but regular files in it, keeps it from being used (SQLite would follow a link planted at the
// name of a journal it makes there).
class ScratchFolder {
  public:
    explicit ScratchFolder(std::string path) : path_(std::move(path)), folder_(openFolder(path_)) {
        error_ = folder_.get() < 0 ? errno : empty();
    }
    ~ScratchFolder() {
        if (folder_.get() >= 0 && empty() == 0) ::rmdir(path_.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }
    // 0, or the errno value of what kept the folder from being made, opened or emptied.
    int error() const { return error_; }

  private:
    static int openFolder(const std::string& path) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

    // Removes the regular files in the folder: 0, or an errno value when one could not be
    // removed, or something else lies there.
    int empty() const {
        // The listing closes a descriptor of its own, and starts at the folder's first entry.
        const int listing = ::dup(folder_.get());
        if (listing < 0) return errno;
        DIR* const entries = ::fdopendir(listing);
        if (entries == nullptr) {
            const int error = errno;
            ::close(listing);
            return error;
        }
        ::rewinddir(entries);
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        const int listed = errno;
        ::closedir(entries);
        if (listed != 0) return listed;
        int error = 0;
        for (const std::string& name : names) {
            struct stat info {};
            if (::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) error = errno;
            } else if (!S_ISREG(info.st_mode)) {
                error = ENOTEMPTY;
            } else if (::unlinkat(folder_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                error = errno;
            }
        }
        return error;
    }

    std::string path_;
    Fd folder_;
    int error_ = 0;
};

// The page size a database file's header gives; 0 when it gives none SQLite could have written.
off_t headerPageSize(int fd) {
    unsigned char field[2];
    if (::pread(fd, field, sizeof field, 16) != static_cast<ssize_t>(sizeof field)) return 0;
    const off_t size = field[0] == 0 && field[1] == 1 ? 65536 : field[0] << 8 | field[1];
    return size >= 512 && (size & (size - 1)) == 0 ? size : 0;
}

// Copies the file's data, its holes left as holes; no error, or what failed (a path that names
// no regular file fails with FileError::notRegularFile, before anything waits on it). With
// `asDatabase`, the room past the last data that holds nothing is left out (rounded up to the
// largest page size, so the copy ends on a page whatever page size it has): a sparse file of
// terabytes would otherwise be read page by page by the recovery, for hours. And a file cut
// inside a page gets the rest of that page as zeros: the recovery reads whole pages only, and
// would drop the rows the cut left whole (and the page's newer version in the WAL); the values
// of a row the cut reached read as zeros there, which its checks refuse. `copied`, when given,
// is set to the file that was copied, as the system knew it when it was opened.
std::error_code copyFile(const std::string& from, const std::string& to, bool asDatabase,
                         FileIdentity* copied = nullptr) {
    std::optional<platform::files::RegularFile> opened;
    try {
        opened.emplace(openRegularFile(from));
    } catch (const std::system_error& failure) {
        return failure.code();
    }
    const platform::files::RegularFile& in = *opened;
    const auto fail = [] { return std::error_code(errno, std::generic_category()); };
    if (copied != nullptr) {
        const std::optional<FileIdentity> identity = identityOfOpenFile(in.descriptor());
        if (!identity) return fail();
        *copied = *identity;
    }
    const Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail();
    const auto size = static_cast<off_t>(in.size());
    std::vector<char> buffer(1 << 20);
    off_t dataEnd = 0;
    // Each region starts at or past the end of the one before and ends past its start: the loop
    // ends at the file's end.
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(in.descriptor(), at, SEEK_DATA);
        off_t hole = data < 0 ? -1 : ::lseek(in.descriptor(), data, SEEK_HOLE);
        if (data < 0 && errno == ENXIO) break;  // no data past `at`
        if (data < 0 || hole < 0) {
            // A file system that cannot tell: everything from here on is data.
            data = at;
            hole = size;
        }
        hole = std::min(hole, size);
        if (hole <= data) break;
        for (off_t pos = data; pos < hole;) {
            const auto want = static_cast<std::size_t>(
                std::min<off_t>(static_cast<off_t>(buffer.size()), hole - pos));
            const ssize_t read = ::pread(in.descriptor(), buffer.data(), want, pos);
            if (read < 0 && errno == EINTR) continue;
            if (read < 0) return fail();
            if (read == 0) break;  // the file was cut meanwhile
            for (ssize_t done = 0; done < read;) {
                const ssize_t written = ::pwrite(out.get(), buffer.data() + done,
                                                 static_cast<std::size_t>(read - done), pos + done);
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) return written < 0 ? fail() : std::make_error_code(std::errc::io_error);
                done += written;
            }
            pos += read;
        }
        dataEnd = hole;
        at = hole;
    }
    const auto roundedUp = [](off_t length, off_t unit) {
        return (length + unit - 1) / unit * unit;
    };
    off_t end = size;
    if (asDatabase) {
        end = std::min(size, roundedUp(dataEnd, 65536));
        if (const off_t page = headerPageSize(in.descriptor())) end = roundedUp(end, page);
    }
    if (::ftruncate(out.get(), end) != 0) return fail();
    return {};
}

struct RecoverFinisher {
    void operator()(sqlite3_recover* recover) const noexcept { sqlite3_recover_finish(recover); }
};
using db::Connection;
using db::Statement;

Connection open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_extended_result_codes(raw, 1);
    return connection;
}

// None when SQLite refuses the statement (a table or column the file does not have).
Statement prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Statement(raw);
}

std::optional<std::int64_t> count(sqlite3* db, std::string_view sql) {
    const Statement stmt = prepare(db, sql);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW ||
        sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) {
        return std::nullopt;
    }
    return sqlite3_column_int64(stmt.get(), 0);
}

struct Row {
    std::int64_t id = 0;
    std::string text;
    std::string created_at;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> model_name;
    std::int64_t word_count = 0;
};

std::string textAt(sqlite3_stmt* stmt, int column) {
    const auto* bytes = sqlite3_column_text(stmt, column);
    return {reinterpret_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// The row of columns id, text, created_at, duration_ms, model_name, word_count in that order;
// none when a value is of another storage class than the store writes there.
std::optional<Row> readRow(sqlite3_stmt* stmt) {
    const auto type = [&](int column) { return sqlite3_column_type(stmt, column); };
    if (type(0) != SQLITE_INTEGER || type(1) != SQLITE_TEXT || type(2) != SQLITE_TEXT ||
        (type(3) != SQLITE_INTEGER && type(3) != SQLITE_NULL) ||
        (type(4) != SQLITE_TEXT && type(4) != SQLITE_NULL) || type(5) != SQLITE_INTEGER) {
        return std::nullopt;
    }
    Row row;
    row.id = sqlite3_column_int64(stmt, 0);
    row.text = textAt(stmt, 1);
    row.created_at = textAt(stmt, 2);
    if (type(3) == SQLITE_INTEGER) row.duration_ms = sqlite3_column_int64(stmt, 3);
    if (type(4) == SQLITE_TEXT) row.model_name = textAt(stmt, 4);
    row.word_count = sqlite3_column_int64(stmt, 5);
    return row;
}

bool validUtf8(std::string_view text) {
    // SQLite keeps a value under 2^31 bytes, within ICU's 32-bit offsets.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Exactly as the store writes a date: "YYYY-MM-DDTHH:MM:SSZ", a day the calendar has.
bool storeDate(std::string_view date) {
    constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
    if (date.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = date[i] >= '0' && date[i] <= '9';
        if (kShape[i] == '0' ? !digit : date[i] != kShape[i]) return false;
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        unsigned value = 0;
        std::from_chars(date.data() + at, date.data() + at + length, value);
        return value;
    };
    const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(number(0, 4))),
                                          std::chrono::month(number(5, 2)),
                                          std::chrono::day(number(8, 2))};
    return day.ok() && number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

// Whether every value is one the store itself could have written for this text.
bool writtenByTheStore(const Row& row) {
    return validUtf8(row.text) && (!row.model_name || validUtf8(*row.model_name)) &&
           storeDate(row.created_at) && (!row.duration_ms || *row.duration_ms >= 0) &&
           row.word_count == countWords(row.text);
}

// A write into the new store that failed, with SQLite's result code.
struct StoreRefused {
    int code;
};

// The rows of one salvage into the new store, in the transaction the caller holds.
class Copier {
  public:
    explicit Copier(sqlite3* into) : into_(into) {
        insert_ = prepare(into,
                          "INSERT INTO transcripts (id, text, created_at, duration_ms, model_name,"
                          " word_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        taken_ = prepare(into, "SELECT 1 FROM transcripts WHERE id = ?1");
        bounds_ = prepare(into,
                          "SELECT max(id), (SELECT CAST(seq AS INTEGER) FROM"
                          " sqlite_sequence WHERE name = 'transcripts') FROM transcripts");
        ids_ = prepare(into, "SELECT id FROM transcripts WHERE id >= 1 ORDER BY id");
        if (!insert_ || !taken_ || !bounds_ || !ids_)
            throw StoreRefused{sqlite3_extended_errcode(into)};
    }

    // A recovered row; a second copy of an id already offered is passed over.
    void offer(const Row& row) {
        if (kept_.contains(row.id)) return;
        if (!writtenByTheStore(row)) {
            failed_.insert(row.id);
            return;
        }
        kept_.insert(row.id);
        // A save may have landed in the new store before the copy; and no save could follow a
        // row at the largest id.
        if (row.id == kLastId || taken(row.id)) {
            later_.push_back(row);
        } else {
            insert(row, row.id);
        }
    }

    // Gives the rows whose ids were not free ids that are.
    void finish() {
        for (const Row& row : later_) {
            const std::optional<std::optional<std::int64_t>> id = freshId();
            if (!id) {
                kept_.erase(row.id);
                failed_.insert(row.id);
                continue;
            }
            insert(row, *id);
        }
        later_.clear();
    }

    std::int64_t kept() const { return static_cast<std::int64_t>(kept_.size()); }
    // Ids found in a row that failed the checks, with no sound copy kept.
    std::int64_t failedAlone() const {
        return static_cast<std::int64_t>(std::count_if(
            failed_.begin(), failed_.end(), [&](std::int64_t id) { return !kept_.contains(id); }));
    }

  private:
    bool taken(std::int64_t id) {
        sqlite3_reset(taken_.get());
        sqlite3_bind_int64(taken_.get(), 1, id);
        const int rc = sqlite3_step(taken_.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw StoreRefused{rc};
        return rc == SQLITE_ROW;
    }

    // The id to give a row whose own one is taken: none inside (the table's own next one, after
    // all the others) while that lies below the largest id; else the first free one from 1 up.
    // Never the largest id: the store's saves take the next id after the largest one there is,
    // and no save could follow a row there. None when every id below it is taken.
    std::optional<std::optional<std::int64_t>> freshId() {
        sqlite3_reset(bounds_.get());
        int rc = sqlite3_step(bounds_.get());
        if (rc != SQLITE_ROW) throw StoreRefused{rc};
        const auto value = [&](int column) -> std::int64_t {
            if (sqlite3_column_type(bounds_.get(), column) != SQLITE_INTEGER) return 0;
            return sqlite3_column_int64(bounds_.get(), column);
        };
        if (std::max(value(0), value(1)) < kLastId - 1) return std::optional<std::int64_t>();
        // The ids in order, each past the one before: the first one past an id that is not
        // taken is free. The loop ends with the rows.
        sqlite3_reset(ids_.get());
        std::int64_t next = 1;
        while ((rc = sqlite3_step(ids_.get())) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(ids_.get(), 0);
            if (id > next) break;
            if (id >= kLastId - 1) return std::nullopt;
            next = id + 1;
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw StoreRefused{rc};
        return std::optional<std::int64_t>(next);
    }

    void insert(const Row& row, std::optional<std::int64_t> id) {
        sqlite3_stmt* stmt = insert_.get();
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (id) sqlite3_bind_int64(stmt, 1, *id);
        sqlite3_bind_text64(stmt, 2, row.text.data(), row.text.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text64(stmt, 3, row.created_at.data(), row.created_at.size(), SQLITE_STATIC,
                            SQLITE_UTF8);
        if (row.duration_ms) sqlite3_bind_int64(stmt, 4, *row.duration_ms);
        if (row.model_name) {
            sqlite3_bind_text64(stmt, 5, row.model_name->data(), row.model_name->size(),
                                SQLITE_STATIC, SQLITE_UTF8);
        }
        sqlite3_bind_int64(stmt, 6, row.word_count);
        if (sqlite3_step(stmt) != SQLITE_DONE) throw StoreRefused{sqlite3_extended_errcode(into_)};
    }

    sqlite3* into_;
    Statement insert_;
    Statement taken_;
    Statement bounds_;
    Statement ids_;
    std::unordered_set<std::int64_t> kept_;
    std::unordered_set<std::int64_t> failed_;
    std::vector<Row> later_;
};

// Offers every row of a finished statement; false when it stopped on an error.
bool offerAll(sqlite3_stmt* rows, Copier& copier) {
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        if (const std::optional<Row> row = readRow(rows)) copier.offer(*row);
    }
    return rc == SQLITE_DONE;
}

// The recovered table "transcripts", read by column name: a column a later build added is left
// out, and the row is kept. None when the recovery found no such table with the store's columns.
Statement recoveredTable(sqlite3* recovered) {
    if (count(recovered,
              "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"
              " AND lower(name) = 'transcripts'")
            .value_or(0) != 1) {
        return nullptr;
    }
    return prepare(recovered,
                   "SELECT id, text, created_at, duration_ms, model_name, word_count"
                   " FROM transcripts ORDER BY id");
}

// The rows of pages the recovery could not place in a table, in its lost-and-found table (whose
// own leading columns are rootpgno, pgno, nfield and id, the row's key, then c0, c1, ... the
// record's fields). A row of the store's table has six fields: the id stored as NULL (the key
// holds it), then text, created_at, duration_ms, model_name and word_count, each of the storage
// class the store writes there. A column a later build added gives a row more fields: it is
// taken by its first six. Rows of an index (no key) and of any other table do not fit.
Statement lostAndFound(sqlite3* recovered) {
    // The recovery takes another name when the file has a table of that name itself; its own
    // table is the one it made last.
    const Statement named =
        prepare(recovered,
                "SELECT name FROM sqlite_schema WHERE type = 'table'"
                " AND (name = 'lost_and_found' OR name GLOB 'lost_and_found_[0-9]*')"
                " AND substr(sql, length(name) + 14) GLOB"
                " '(rootpgno INTEGER, pgno INTEGER, nfield INTEGER, id INTEGER, c0*'"
                " ORDER BY rowid DESC LIMIT 1");
    if (!named || sqlite3_step(named.get()) != SQLITE_ROW) return nullptr;
    const std::string name = textAt(named.get(), 0);
    return prepare(recovered,
                   "SELECT id, c1, c2, c3, c4, c5 FROM \"" + name +
                       "\" WHERE nfield >= 6 AND c0 IS NULL AND typeof(id) = 'integer'"
                       " AND typeof(c1) = 'text' AND typeof(c2) = 'text'"
                       " AND typeof(c3) IN ('integer', 'null') AND typeof(c4) IN ('text', 'null')"
                       " AND typeof(c5) = 'integer' ORDER BY id");
}

// Failures that lie in the machine rather than in the file: a later try may get past them.
bool passing(int code) {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_CANTOPEN:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
            return true;
        default:
            return false;
    }
}

// What the moved file's table held, by a walk of it where SQLite can still make one, else of its
// index; none when neither can be walked. A walk stops past the most rows a file of `bytes` has
// room for, and then counts for nothing: a damaged tree can lead to one page many times over
// (every child of its interior pages the same page, say), which a count would meet billions
// of times.
std::optional<std::int64_t> rowsHeld(sqlite3* source, std::uintmax_t bytes) {
    // A row as the store writes it takes more than 26 bytes of a page in the table, and at least
    // that in the index: its date alone takes 20.
    const auto most = static_cast<std::int64_t>(
        std::min<std::uintmax_t>(bytes / 26, std::numeric_limits<std::int64_t>::max() - 1));
    for (const std::string_view walk : {"NOT INDEXED", "INDEXED BY idx_transcripts_created_at"}) {
        const Statement stmt = prepare(source, "SELECT count(*) FROM (SELECT 1 FROM transcripts " +
                                                   std::string(walk) + " LIMIT ?1)");
        if (!stmt) continue;
        sqlite3_bind_int64(stmt.get(), 1, most + 1);
        if (sqlite3_step(stmt.get()) != SQLITE_ROW ||
            sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
            continue;
        const std::int64_t rows = sqlite3_column_int64(stmt.get(), 0);
        if (rows <= most) return rows;
    }
    return std::nullopt;
}

// The moved file a copy is made from: its name in the history's folder, and the file the system
// knew under that name when it was copied (a file moved later under the same name is another).
struct CopiedFile {
    std::string name;
    FileIdentity identity;
};

// The marks of the copies that landed in a store, written with their rows. A row of it begins
// with a text: a recovery of the store never takes one for a dictation.
constexpr const char* kCreateMarks =
    "CREATE TABLE IF NOT EXISTS copied_histories (name TEXT NOT NULL, device INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, size INTEGER NOT NULL, modified_s INTEGER NOT NULL,"
    " modified_ns INTEGER NOT NULL, kept INTEGER NOT NULL, unreadable INTEGER NOT NULL)";

void bindFile(sqlite3_stmt* stmt, const CopiedFile& file) {
    sqlite3_bind_text64(stmt, 1, file.name.data(), file.name.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(stmt, 2, static_cast<std::int64_t>(file.identity.device));
    sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(file.identity.inode));
    sqlite3_bind_int64(stmt, 4, file.identity.size);
    sqlite3_bind_int64(stmt, 5, file.identity.mtimeSeconds);
    sqlite3_bind_int64(stmt, 6, file.identity.mtimeNanoseconds);
}

// The counts of a copy of `file` that landed in `into`; none when none did. Throws StoreRefused
// when the store cannot tell.
std::optional<SalvageCounts> landedBefore(sqlite3* into, const CopiedFile& file) {
    const Statement stmt = prepare(into,
                                   "SELECT kept, unreadable FROM copied_histories WHERE name = ?1"
                                   " AND device = ?2 AND inode = ?3 AND size = ?4"
                                   " AND modified_s = ?5 AND modified_ns = ?6");
    if (!stmt) {
        // A store no copy landed in has no such table.
        if ((sqlite3_extended_errcode(into) & 0xff) == SQLITE_ERROR) return std::nullopt;
        throw StoreRefused{sqlite3_extended_errcode(into)};
    }
    bindFile(stmt.get(), file);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw StoreRefused{sqlite3_extended_errcode(into)};
    return SalvageCounts{sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1)};
}

// Marks the copy of `file`, in the transaction that holds its rows.
void markLanded(sqlite3* into, const CopiedFile& file, const SalvageCounts& counts) {
    if (sqlite3_exec(into, kCreateMarks, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw StoreRefused{sqlite3_extended_errcode(into)};
    const Statement stmt = prepare(into,
                                   "INSERT INTO copied_histories (name, device, inode, size,"
                                   " modified_s, modified_ns, kept, unreadable)"
                                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!stmt) throw StoreRefused{sqlite3_extended_errcode(into)};
    bindFile(stmt.get(), file);
    sqlite3_bind_int64(stmt.get(), 7, counts.kept);
    sqlite3_bind_int64(stmt.get(), 8, counts.unreadable);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) throw StoreRefused{sqlite3_extended_errcode(into)};
}

SalvageOutcome nothingToCopy(const std::string& from, std::string_view why) {
    QC_WARN(kTarget, "No entries of '{}' could be copied ({})", from, why);
    return {};
}

SalvageOutcome notYet(const std::string& from, std::string_view why) {
    QC_WARN(kTarget, "The entries of '{}' could not be copied yet: {}", from, why);
    return {std::nullopt, true};
}

}  // namespace

SalvageOutcome salvageRows(const std::string& from, sqlite3* into, const std::string& folder) {
    // The recovery reads a private copy: even a read-only connection to the moved file would
    // make a "-shm" beside it, or could not play back a journal left by a crash.
    const ScratchFolder scratch(folder);
    if (scratch.error() != 0) {
        return notYet(from, "the folder '" + folder +
                                "' for the recovery cannot be used: " + osError(scratch.error()));
    }
    const std::string copy = scratch.path() + "/moved.db";
    CopiedFile copied{std::filesystem::path(from).filename().string(), {}};
    if (const std::error_code error = copyFile(from, copy, true, &copied.identity)) {
        if (error == std::errc::no_such_file_or_directory)
            return nothingToCopy(from, error.message());
        return notYet(from, error.message());
    }
    // A process that ended after its copy landed, before it removed the record of the copy still
    // to be made, left the rows where they are.
    try {
        if (const std::optional<SalvageCounts> landed = landedBefore(into, copied)) {
            QC_INFO(kTarget, "The entries of '{}' were copied before", from);
            return {landed, false};
        }
    } catch (const StoreRefused& refused) {
        return notYet(from, sqlite3_errstr(refused.code));
    }
    // A companion that is not a file (a FIFO, say) holds no journal to play back.
    for (const char* companion : {"-wal", "-journal"}) {
        const std::error_code error = copyFile(from + companion, copy + companion, false);
        if (error && error != std::errc::no_such_file_or_directory &&
            error != platform::files::FileError::notRegularFile)
            return notYet(from, error.message());
    }

    const Connection source = open(copy, SQLITE_OPEN_READWRITE);
    if (!source) return notYet(from, "the copy could not be opened");
    const std::string recoveredPath = scratch.path() + "/recovered.db";
    {
        const std::unique_ptr<sqlite3_recover, RecoverFinisher> recover(
            sqlite3_recover_init(source.get(), "main", recoveredPath.c_str()));
        if (!recover) return notYet(from, sqlite3_errstr(SQLITE_NOMEM));
        sqlite3_recover_config(recover.get(), SQLITE_RECOVER_LOST_AND_FOUND,
                               const_cast<char*>("lost_and_found"));
        const int rc = sqlite3_recover_run(recover.get());
        if (rc != SQLITE_OK) {
            const char* message = sqlite3_recover_errmsg(recover.get());
            const std::string why = message != nullptr ? message : sqlite3_errstr(rc);
            return passing(rc) ? notYet(from, why) : nothingToCopy(from, why);
        }
    }
    const Connection recovered = open(recoveredPath, SQLITE_OPEN_READONLY);
    if (!recovered) return notYet(from, "the recovered rows could not be opened");
    const Statement table = recoveredTable(recovered.get());
    const Statement lost = lostAndFound(recovered.get());
    // Counted before the copy lands, and marked with it.
    const auto sizeOf = [](const std::string& path) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        return error ? std::uintmax_t{0} : size;
    };
    const std::optional<std::int64_t> held =
        rowsHeld(source.get(), sizeOf(copy) + sizeOf(copy + "-wal"));

    if (sqlite3_exec(into, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return notYet(from, sqlite3_errmsg(into));
    SalvageCounts counts;
    bool found = table != nullptr;
    try {
        Copier copier(into);
        // The table's rows first: a copy of one of them in the lost-and-found rows is passed over.
        if (table && !offerAll(table.get(), copier)) {
            throw StoreRefused{sqlite3_extended_errcode(recovered.get())};
        }
        const std::int64_t fromTable = copier.kept() + copier.failedAlone();
        if (lost && !offerAll(lost.get(), copier)) {
            throw StoreRefused{sqlite3_extended_errcode(recovered.get())};
        }
        found = found || copier.kept() + copier.failedAlone() > fromTable;
        copier.finish();
        if (!found) {
            sqlite3_exec(into, "ROLLBACK", nullptr, nullptr, nullptr);
            return nothingToCopy(from, "no entries of this history found");
        }
        // What the file held but was not kept, by the best count at hand (the walk of the moved
        // table or of its index), and never fewer than the ids found only in rows that failed
        // the checks (a walk misses rows on pages cut off from the tree, which the recovery
        // still finds).
        counts.kept = copier.kept();
        counts.unreadable = std::max<std::int64_t>(
            {held ? *held - counts.kept : 0, copier.failedAlone(), std::int64_t{0}});
        markLanded(into, copied, counts);
        if (sqlite3_exec(into, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw StoreRefused{sqlite3_extended_errcode(into)};
    } catch (const StoreRefused& refused) {
        sqlite3_exec(into, "ROLLBACK", nullptr, nullptr, nullptr);
        return notYet(from, sqlite3_errstr(refused.code));
    }
    return {counts, false};
}

}  // namespace quorvale::core::detail
