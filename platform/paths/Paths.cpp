/*
 * Resolves the user's home, data, cache and temporary folders from the environment with fallbacks,
 * and makes or tightens folders and files so that only their owner can reach them. The data and
 * cache lookups fall back on homeDirectory, which prefers an absolute $HOME over the password
 * database; the folder functions report errno failures as std::system_error.
 */
#include "paths/Paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace platform::paths {

namespace {
// Relative values are invalid under the XDG rules and must be ignored.
std::optional<std::filesystem::path> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // An unset or empty variable counts as absent, so the caller moves on to its fallback.
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}
}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
    if (auto home = absoluteEnv("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the limit is indeterminate, and 16384 bytes is used then; an entry
    // that does not fit makes getpwuid_r fail, giving none.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> dataHome() {
    if (auto p = absoluteEnv("XDG_DATA_HOME")) return p;
    if (auto home = homeDirectory()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> cacheHome() {
    if (auto p = absoluteEnv("XDG_CACHE_HOME")) return p;
    if (auto home = homeDirectory()) return *home / ".cache";
    return std::nullopt;
}

std::filesystem::path temporaryDirectory() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    // Falls back to /tmp whenever the standard library reports an error, such as a TMPDIR that
    // names no folder.
    return ec ? std::filesystem::path("/tmp") : p;
}

void createPrivateDirectories(const std::filesystem::path& folder) {
    const std::string& text = folder.native();
    // stat and mkdir read c_str() only up to the first NUL, so such a name would act on a shorter
    // path.
    if (text.find('\0') != std::string::npos) {
        throw std::system_error(EINVAL, std::generic_category(), "folder name with a NUL byte");
    }
    // From the folder upwards to the first one that exists, then created downwards.
    std::filesystem::path current = folder.lexically_normal();
    // A trailing slash leaves an empty last part: "/a/b/" becomes "/a/b", so parent_path() climbs
    // a real level; "/" has no relative part and stays.
    if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
    std::vector<std::filesystem::path> missing;
    struct stat info {};
    for (; !current.empty() && ::stat(current.c_str(), &info) != 0;
         current = current.parent_path()) {
        if (errno != ENOENT) {
            throw std::system_error(errno, std::generic_category(), current.string());
        }
        missing.push_back(current);
        // The root is its own parent, so the climb stops there.
        if (current == current.parent_path()) break;
    }
    // Reversed so parents are made before their children: /a/b, then /a/b/c.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another creator may have made it meanwhile; that is as good.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), it->string());
        }
    }
}

bool restrictToOwner(const std::filesystem::path& entry) {
    struct stat info {};
    if (::stat(entry.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        throw std::system_error(errno, std::generic_category(), entry.string());
    }
    // The set-id and sticky bits stay with the owner's bits, so 02775 becomes 02700.
    const mode_t mode = info.st_mode & 07777;
    if ((mode & 077) == 0) return false;
    if (::chmod(entry.c_str(), mode & ~mode_t{077}) != 0) {
        throw std::system_error(errno, std::generic_category(), entry.string());
    }
    return true;
}

}  // namespace platform::paths
