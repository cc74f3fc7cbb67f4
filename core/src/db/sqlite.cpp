#include "db/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "paths/Paths.hpp"
#include "quorvale/core/error.hpp"

namespace quorvale::core::db {

namespace {

// Read-write, create, URI file names, no per-connection mutex (the store's lock serialises).
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

// At most this many problems are read from SQLite's integrity check.
constexpr int kMostProblems = 10000;

[[noreturn]] void fail(std::string_view prefix, std::string_view text) {
    throw CoreError::databaseError(std::string(prefix) + std::string(text));
}

// The connection's last failure, with its result code.
[[noreturn]] void failWith(sqlite3* db, std::string_view prefix) {
    throw SqliteFailure(std::string(prefix) + errorText(db),
                        db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

// mkdir -p with folders private to the user.
void createFolders(const std::string& folder) {
    try {
        platform::paths::createPrivateDirectories(folder);
    } catch (const std::system_error& e) {
        throw CoreError::ioError("Failed to create database directory: " + e.code().message());
    }
}

// Parent folder: the path without its last component; empty when there is none ("/db").
std::string parentFolder(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string parent = trimmed.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent == "/" ? std::string() : parent;
}

// The files SQLite keeps beside a database: they belong to it and move with it.
constexpr std::string_view kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// An entry whose state cannot be read counts as present: it is never replaced.
bool entryExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// A rename that never replaces an entry: false with errno set (EEXIST when the target is
// there, ENOENT when the source is not).
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: check first (the folder is the user's own).
    if (entryExists(to)) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// The settings every connection gets once SQLite opened it.
void configure(sqlite3* db, const std::string& dbPath) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
        throw CoreError::databaseError(
            fmt::format("Failed to open database '{}': {}", dbPath, errorText(db)));
    }
}

// "file:" and the path, every byte but the unreserved ones written as %XX.
std::string fileUri(const std::string& path) {
    std::string uri = "file:";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' ||
                                c == '_' || c == '~';
        if (unreserved) {
            uri += c;
        } else {
            uri += fmt::format("%{:02X}", byte);
        }
    }
    return uri;
}

// A line of SQLite's integrity check about an index alone: "row N missing from index X",
// "wrong # of entries in index X" or "non-unique entry in index X". A report about the
// b-trees themselves spans several lines.
bool aboutAnIndexAlone(std::string_view line) {
    if (line.find('\n') != std::string_view::npos) return false;
    if (line.starts_with("wrong # of entries in index ") ||
        line.starts_with("non-unique entry in index ")) {
        return true;
    }
    constexpr std::string_view kRow = "row ";
    constexpr std::string_view kMissing = " missing from index ";
    if (!line.starts_with(kRow)) return false;
    std::size_t at = kRow.size();
    const std::size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at > digits && line.substr(at).starts_with(kMissing);
}

[[noreturn]] void failToMoveAside(const std::string& detail) {
    throw CoreError::ioError("Failed to move unreadable database aside: " + detail);
}

// ASCII only: the C locale the application runs in must not change what a statement is.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordStart(char c) { return isAsciiLetter(c) || c == '_'; }
bool isWordChar(char c) { return isWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The tokens of an SQL text as SQLite reads them, enough to compare two CREATE statements:
// words lowered and unquoted, string literals as written, anything else one character each.
std::vector<std::string> sqlTokens(std::string_view sql) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    const auto quoted = [&](char close) {
        // From the opening quote to its closing one; a doubled quote stands for itself.
        std::string inner;
        for (++i; i < sql.size(); ++i) {
            if (sql[i] != close) {
                inner += sql[i];
            } else if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
                inner += close;
                ++i;
            } else {
                ++i;
                break;
            }
        }
        return inner;
    };
    while (i < sql.size()) {
        const char c = sql[i];
        if (isBlank(c)) {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            const auto end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else if (isWordStart(c)) {
            const std::size_t start = i;
            while (i < sql.size() && isWordChar(sql[i])) ++i;
            tokens.push_back(lowered(sql.substr(start, i - start)));
        } else if (c == '"' || c == '`' || c == '[') {
            tokens.push_back(lowered(quoted(c == '[' ? ']' : c)));
        } else if (c == '\'') {
            tokens.push_back("'" + quoted('\'') + "'");
        } else {
            tokens.emplace_back(1, c);
            ++i;
        }
    }
    // "CREATE TABLE IF NOT EXISTS" is kept as "CREATE TABLE".
    for (std::size_t at = 0; at + 3 <= tokens.size(); ++at) {
        if (tokens[at] == "if" && tokens[at + 1] == "not" && tokens[at + 2] == "exists") {
            tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at),
                         tokens.begin() + static_cast<std::ptrdiff_t>(at + 3));
            break;
        }
    }
    return tokens;
}

}  // namespace

bool sameStatement(std::string_view a, std::string_view b) { return sqlTokens(a) == sqlTokens(b); }

bool SqliteFailure::damagedFile() const noexcept {
    const int primary = code_ & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool SqliteFailure::locked() const noexcept {
    const int primary = code_ & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool SqliteFailure::wrongType() const noexcept { return (code_ & 0xff) == SQLITE_MISMATCH; }

namespace {
// The first `count` bytes of the regular file at the path (fewer when it is shorter); none when
// no regular file can be read there. Non-blocking: a FIFO at the path must not hang the check.
std::optional<std::string> headOfRegularFile(const std::string& dbPath, std::size_t count) {
    if (dbPath.find('\0') != std::string::npos) return std::nullopt;
    const int fd = ::open(dbPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> head;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        head.emplace(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::read(fd, head->data() + got, count - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        head->resize(got);
    }
    ::close(fd);
    return head;
}
}  // namespace

bool lacksDatabaseHeader(const std::string& dbPath) {
    static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
    const std::optional<std::string> head = headOfRegularFile(dbPath, sizeof kHeader);
    if (!head || head->empty()) return false;
    return head->size() < sizeof kHeader || std::memcmp(head->data(), kHeader, sizeof kHeader) != 0;
}

std::optional<std::uintmax_t> wholePagesOfCutFile(const std::string& dbPath) {
    if (dbPath.find('\0') != std::string::npos) return std::nullopt;
    const int fd = ::open(dbPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    unsigned char field[2] = {};
    // The page size, big-endian at offset 16 of the header; 1 stands for 65536.
    const bool read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 100 &&
                      ::pread(fd, field, sizeof field, 16) == static_cast<ssize_t>(sizeof field);
    ::close(fd);
    if (!read) return std::nullopt;
    std::uintmax_t pageSize = static_cast<std::uintmax_t>(field[0]) << 8 | field[1];
    if (pageSize == 1) pageSize = 65536;
    // Not a power of two from 512 on: SQLite refuses the file itself.
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return std::nullopt;
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size % pageSize == 0) return std::nullopt;
    return size - size % pageSize;
}

std::optional<int> writeVersionAboveTwo(const std::string& dbPath) {
    const std::optional<std::string> head = headOfRegularFile(dbPath, 100);
    if (!head || head->size() < 100) return std::nullopt;
    const auto version = static_cast<unsigned char>((*head)[18]);
    if (version <= 2) return std::nullopt;
    return version;
}

std::string moveAside(const std::string& dbPath,
                      const std::function<void(const std::string& target)>& beforeMove) {
    const std::filesystem::path path(dbPath);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
    }
    const std::string base = path.stem().string() + "-unreadable-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string name =
            base + (attempt > 1 ? "-" + std::to_string(attempt) : "") + path.extension().string();
        const std::string target = (path.parent_path() / name).string();
        bool taken = entryExists(target);
        for (const auto suffix : kCompanionSuffixes) {
            taken = taken || entryExists(target + std::string(suffix));
        }
        if (taken) continue;
        if (beforeMove) beforeMove(target);
        if (!renameNoReplace(dbPath, target)) {
            if (errno == EEXIST) continue;
            failToMoveAside(std::generic_category().message(errno));
        }
        // What has moved, the file first: put back in reverse when a companion cannot follow.
        std::vector<std::pair<std::string, std::string>> moved{{dbPath, target}};
        for (const auto suffix : kCompanionSuffixes) {
            const std::string from = dbPath + std::string(suffix);
            const std::string to = target + std::string(suffix);
            if (renameNoReplace(from, to)) {
                moved.emplace_back(from, to);
                continue;
            }
            if (errno == ENOENT) continue;
            // The file stays where it was, whole: a WAL or journal parted from its file would
            // be dropped or played into the new file the caller may make under the old name.
            std::string failure = from + ": " + std::generic_category().message(errno);
            for (auto back = moved.rbegin(); back != moved.rend(); ++back) {
                if (!renameNoReplace(back->second, back->first)) {
                    failure += "; " + back->second +
                               " could not be put back: " + std::generic_category().message(errno);
                }
            }
            failToMoveAside(failure);
        }
        return target;
    }
    failToMoveAside("no free name beside " + dbPath);
}

std::string errorText(sqlite3* db) {
    if (db == nullptr) return "out of memory";
    return sqlite3_errmsg(db);
}

void checkDatabasePath(const std::string& dbPath) {
    if (dbPath.empty()) throw CoreError::invalidArgument("Database path cannot be empty");
    if (dbPath.front() != '/') {
        throw CoreError::invalidArgument("Database path must be absolute, got: " + dbPath);
    }
}

Connection openDatabase(const std::string& dbPath) {
    checkDatabasePath(dbPath);
    // The C calls below would silently cut the path at a NUL byte and use another file.
    constexpr std::string_view kNulText = "path contains a NUL byte";
    const std::string parent = parentFolder(dbPath);
    if (parent.find('\0') != std::string::npos) {
        throw CoreError::ioError("Failed to create database directory: " + std::string(kNulText));
    }
    if (!parent.empty()) createFolders(parent);
    if (dbPath.find('\0') != std::string::npos) {
        throw CoreError::databaseError(
            fmt::format("Failed to open database '{}': {}", dbPath, kNulText));
    }

    // A new file starts out private; SQLite gives its journal files the same mode. If this
    // fails (the file exists, or the folder is not writable) the open below decides.
    const int fd = ::open(dbPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(dbPath.c_str(), &raw, kOpenFlags, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        throw CoreError::databaseError(
            fmt::format("Failed to open database '{}': {}", dbPath, errorText(raw)));
    }
    configure(raw, dbPath);
    return connection;
}

Connection openReadOnly(const std::string& dbPath) {
    checkDatabasePath(dbPath);
    if (dbPath.find('\0') != std::string::npos) {
        throw CoreError::databaseError(
            fmt::format("Failed to open database '{}': path contains a NUL byte", dbPath));
    }
    // Without a "-shm" SQLite would refuse to read the WAL with this option.
    std::string uri = fileUri(dbPath) + "?mode=ro";
    if (entryExists(dbPath + "-shm")) uri += "&readonly_shm=1";
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        throw SqliteFailure(fmt::format("Failed to open database '{}': {}", dbPath, errorText(raw)),
                            raw != nullptr ? sqlite3_extended_errcode(raw) : SQLITE_NOMEM);
    }
    configure(raw, dbPath);
    return connection;
}

Statement prepare(sqlite3* db, std::string_view sql, std::string_view prefix) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK) failWith(db, prefix);
    if (!stmt) fail(prefix, "empty statement");
    return stmt;
}

void bindInt64(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value,
               std::string_view prefix) {
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) failWith(db, prefix);
}

void bindOptionalInt64(sqlite3* db, sqlite3_stmt* stmt, int index,
                       const std::optional<std::int64_t>& value, std::string_view prefix) {
    const int rc = value ? sqlite3_bind_int64(stmt, index, *value) : sqlite3_bind_null(stmt, index);
    if (rc != SQLITE_OK) failWith(db, prefix);
}

void bindText(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view value,
              std::string_view prefix) {
    // 64-bit length: texts are taken whole, embedded NUL bytes included; SQLite reports
    // texts beyond its size limit as an error.
    if (sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        failWith(db, prefix);
    }
}

void bindOptionalText(sqlite3* db, sqlite3_stmt* stmt, int index,
                      const std::optional<std::string>& value, std::string_view prefix) {
    if (value) {
        bindText(db, stmt, index, *value, prefix);
    } else if (sqlite3_bind_null(stmt, index) != SQLITE_OK) {
        failWith(db, prefix);
    }
}

bool step(sqlite3* db, sqlite3_stmt* stmt, std::string_view prefix) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    failWith(db, prefix);
}

void stepToRow(sqlite3* db, sqlite3_stmt* stmt, std::string_view prefix) {
    if (!step(db, stmt, prefix)) fail(prefix, "Query returned no rows");
}

void execute(sqlite3* db, std::string_view sql, std::string_view prefix) {
    Statement stmt = prepare(db, sql, prefix);
    while (step(db, stmt.get(), prefix)) {
    }
}

std::optional<Damage> findDamage(sqlite3* db, std::string_view prefix) {
    Statement check = prepare(db, fmt::format("PRAGMA integrity_check({})", kMostProblems), prefix);
    std::optional<Damage> damage;
    int problems = 0;
    while (step(db, check.get(), prefix)) {
        const std::string line = columnText(check.get(), 0, prefix);
        if (problems == 0 && line == "ok") return std::nullopt;
        ++problems;
        if (!aboutAnIndexAlone(line)) return Damage{line, false};
        if (!damage) damage = Damage{line, true};
    }
    // Problems past the last one read may lie beyond the indexes.
    if (damage && problems >= kMostProblems) damage->indexesOnly = false;
    return damage;
}

namespace {
const char* storageClassName(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

[[noreturn]] void wrongType(sqlite3_stmt* stmt, int column, std::string_view prefix) {
    const char* name = sqlite3_column_name(stmt, column);
    throw SqliteFailure(
        fmt::format("{}Invalid column type {} at index: {}, name: {}", prefix,
                    storageClassName(sqlite3_column_type(stmt, column)), column, name ? name : "?"),
        SQLITE_MISMATCH);
}
}  // namespace

std::int64_t columnInt64(sqlite3_stmt* stmt, int column, std::string_view prefix) {
    if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) wrongType(stmt, column, prefix);
    return sqlite3_column_int64(stmt, column);
}

std::optional<std::int64_t> columnOptionalInt64(sqlite3_stmt* stmt, int column,
                                                std::string_view prefix) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    return columnInt64(stmt, column, prefix);
}

std::string columnText(sqlite3_stmt* stmt, int column, std::string_view prefix) {
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) wrongType(stmt, column, prefix);
    const auto* text = sqlite3_column_text(stmt, column);
    const int bytes = sqlite3_column_bytes(stmt, column);
    if (text == nullptr) fail(prefix, "out of memory");
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

std::optional<std::string> columnOptionalText(sqlite3_stmt* stmt, int column,
                                              std::string_view prefix) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    return columnText(stmt, column, prefix);
}

}  // namespace quorvale::core::db
