/*
 * Low-level file helpers for the hub download code: a shared logger, path and text checks,
 * classification of load failures, directory creation that never follows links, and TemporaryFile.
 * A TemporaryFile is created under a random prefixed name in the target folder, locked with flock
 * for its whole life, written, and renamed onto the destination by commit; the destructor removes
 * any file never committed. Each new TemporaryFile first runs removeStaleTemporaryFiles on its
 * folder, which deletes only prefixed files of the current user whose lock is free, so a live
 * writer's file is never taken. The call order is construct, write, optionally flush, then commit
 * once.
 */
#include "foundation/HubFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "ml/MLError.hpp"
#include "paths/Paths.hpp"
#include "sonaveil/foundation/FileError.hpp"

namespace sonaveil::hub {

namespace {

// Limits applied by isSafeRelativePath: the whole path in bytes, and the number of slash-separated
// parts.
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxPathComponents = 32;

std::system_error systemError(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

}  // namespace

// Built once on first call and shared by every caller.
const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Accepts only relative, slash-separated paths with no backslash or NUL, no empty, "." or ".."
// part, at most 1024 bytes and at most 32 parts. For example "a/b/c" passes, while "a//b", "a/"
// and "a/../b" fail.
bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t components = 0;
    std::size_t start = 0;
    while (true) {
        // find gives npos for the last part, which min clamps to the end of the path.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (++components > kMaxPathComponents) return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

// Control bytes and DEL become \xNN escapes, so a newline appears as "\x0a"; bytes from 0x80 up
// are copied unchanged.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Gives the sibling folder named for repo, ignoring one trailing slash: both "/a/b" and "/a/b/"
// give "/a/" plus folderName(repo).
std::filesystem::path repositoryFolderBeside(const std::filesystem::path& directory, Repo repo) {
    const std::filesystem::path named =
        directory.has_filename() ? directory : directory.parent_path();
    return named.parent_path() / folderName(repo);
}

// Rejects bytes that cannot start a sequence (including stray continuation bytes and 0xF8 to
// 0xFF), truncated sequences, overlong forms, surrogates and values above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Indexed by sequence length; "C0 80" decodes to 0, below the two-byte minimum 0x80, so it
        // is rejected as overlong.
        static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// A null pointer or an exception not derived from std::exception gives the fixed generic message.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "The operation couldn't be completed.";
}

// Every FileError counts as cache damage, an MLError only when its kind is fileMissingOrCorrupt,
// and anything else does not.
bool isDamagedCache(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FileError&) {
        return true;
    } catch (const platform::ml::MLError& e) {
        return e.kind() == platform::ml::MLError::Kind::fileMissingOrCorrupt;
    } catch (...) {
        return false;
    }
}

// Uses lstat, so a dangling link counts as existing and any lstat failure, not just a missing
// entry, reads as absent.
bool existsNoFollow(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Creates root, then walks relative one part at a time with lstat, so no link along the way is
// followed: a link or file at a part is unlinked and replaced by a 0700 folder when
// replaceBlocking is set, and otherwise causes ENOTDIR. Empty, "." and ".." parts are refused with
// EINVAL.
void ensureDirectoryInside(const std::filesystem::path& root, const std::filesystem::path& relative,
                           bool replaceBlocking) {
    platform::paths::createPrivateDirectories(root);
    std::filesystem::path current = root;
    for (const auto& component : relative) {
        if (component.empty() || component == "." || component == "..") {
            throw systemError(EINVAL, "unsafe folder name below " + root.string());
        }
        current /= component;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) throw systemError(errno, current.string());
            // EEXIST is tolerated because another process may create the same folder between the
            // lstat and the mkdir.
            if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
                throw systemError(errno, current.string());
            }
            continue;
        }
        if (S_ISDIR(info.st_mode)) continue;
        if (!replaceBlocking) throw systemError(ENOTDIR, current.string());
        logger().warning("Removing file blocking directory creation: " + current.string());
        // unlink removes a link itself, never what it points to.
        if (::unlink(current.c_str()) != 0) throw systemError(errno, current.string());
        if (::mkdir(current.c_str(), 0700) != 0) throw systemError(errno, current.string());
    }
}

namespace {

// Temporary names are this prefix plus six characters from the 62 letters and digits; creation
// gives up after 100 names.
constexpr std::string_view kTemporaryPrefix = ".sonaveil-download-";
constexpr std::string_view kNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLetters = 6;
constexpr int kNameAttempts = 100;

// Matches only names temporaryName can produce, so cleanup touches nothing else in the folder.
bool isTemporaryName(std::string_view name) {
    if (!name.starts_with(kTemporaryPrefix)) return false;
    const std::string_view rest = name.substr(kTemporaryPrefix.size());
    return rest.size() == kRandomLetters && std::all_of(rest.begin(), rest.end(), [](char c) {
               return kNameLetters.find(c) != std::string_view::npos;
           });
}

std::string temporaryName() {
    // Seeded once per thread, so threads never share generator state.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string name(kTemporaryPrefix);
    std::uniform_int_distribution<std::size_t> letter(0, kNameLetters.size() - 1);
    for (std::size_t i = 0; i < kRandomLetters; ++i) name += kNameLetters[letter(generator)];
    return name;
}

// Two stat results describe the same file when device and inode both match.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new file of ours in `folder`, created with `mode` (less the umask) and locked. A cleaner that
// took the lock first, or removed the file before we locked it, makes us try another name.
int createLocked(const std::filesystem::path& folder, mode_t mode, std::filesystem::path& path) {
    // O_EXCL and O_NOFOLLOW mean an existing file or link is never opened; other open errors
    // return -1 with open's errno, and after 100 failed names errno is EEXIST.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::filesystem::path candidate = folder / temporaryName();
        const int fd =
            ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Where the file system has no locks, no cleaner can take one either and the file stays.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat info {};
        // A link count of zero means a cleaner unlinked the file between our open and our lock.
        if (taken || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        path = std::move(candidate);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

// Silently does nothing when the folder cannot be opened. A candidate must be a regular file owned
// by the effective user, open without following links to the same inode seen in the listing, have
// a free lock, and still be the file under that name before it is unlinked; closing the descriptor
// afterwards releases the lock.
void removeStaleTemporaryFiles(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!isTemporaryName(name)) continue;
        struct stat seen {};
        if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) {
            continue;
        }
        // O_NONBLOCK keeps the open from blocking if the entry was swapped for a FIFO or device
        // after the check above.
        const int fd = ::openat(dirFd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        struct stat now {};
        // Its writer holds the lock until the file is committed or removed; a free lock means
        // the writer is gone. The name must still be the file we locked.
        if (::fstat(fd, &opened) == 0 && sameFile(opened, seen) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(now, opened) && ::unlinkat(dirFd, name.c_str(), 0) == 0) {
            logger().info("Removed a temporary file left by an interrupted write: " +
                          (folder / name).string());
        }
        ::close(fd);
    }
    ::closedir(dir);
}

// For likePlainWrite the file is created as 0666 so the umask shows the mode a plain write would
// give (umask 022 gives 0644), which is saved in plainMode_ before the file is narrowed to 0600.
TemporaryFile::TemporaryFile(const std::filesystem::path& folder, FileAccess access)
    : access_(access) {
    removeStaleTemporaryFiles(folder);
    // A new file gets the umask (and a default ACL) applied: created 0666, its mode is what a
    // plain write would make. Until the commit it is the user's alone.
    fd_ = createLocked(folder, access == FileAccess::likePlainWrite ? 0666 : 0600, path_);
    if (fd_ < 0) throw systemError(errno, "cannot create a temporary file in " + folder.string());
    if (access == FileAccess::likePlainWrite) {
        struct stat info {};
        // The destructor does not run when a constructor throws, so the file is unlinked and
        // closed here.
        if (::fstat(fd_, &info) != 0 || ::fchmod(fd_, 0600) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            ::close(fd_);
            throw systemError(error, "cannot create a temporary file in " + folder.string());
        }
        plainMode_ = info.st_mode & 0777;
    }
}

// The moved-from object is left with no descriptor and an empty path, so its destructor does
// nothing.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      size_(other.size_),
      access_(other.access_),
      plainMode_(other.plainMode_) {
    other.fd_ = -1;
    other.path_.clear();
}

// After commit the path is empty, so the committed file is not touched.
TemporaryFile::~TemporaryFile() {
    // Removed before it is closed: the lock keeps cleaners away until the name is gone.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

// Loops over partial writes and retries on EINTR; size_ counts every byte written.
void TemporaryFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw systemError(errno, "cannot write " + path_.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        size_ += static_cast<std::uint64_t>(written);
    }
}

// Forces written data to disk; does nothing once commit has closed the descriptor.
void TemporaryFile::flush() {
    if (fd_ >= 0 && ::fsync(fd_) != 0) throw systemError(errno, "cannot write " + path_.string());
}

// Sets the final mode, syncs, clears away a folder at the destination, renames, then closes,
// throwing EBADF if already committed. rename cannot cross file systems; the callers shown create
// the file in the destination's own parent folder.
void TemporaryFile::commit(const std::filesystem::path& destination) {
    if (fd_ < 0) throw systemError(EBADF, "cannot write " + destination.string());
    if (access_ == FileAccess::likePlainWrite) {
        // A plain write into an existing file keeps its mode.
        struct stat existing {};
        // stat follows links, so for a link to a regular file the target's mode is the one copied.
        const bool replaces =
            ::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
        const mode_t mode = replaces ? existing.st_mode & 0777 : plainMode_;
        if (::fchmod(fd_, mode) != 0) throw systemError(errno, "cannot write " + path_.string());
    }
    if (::fsync(fd_) != 0) throw systemError(errno, "cannot write " + path_.string());
    struct stat info {};
    // lstat does not follow links, so a link to a folder is left in place and the rename replaces
    // the link.
    if (::lstat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        // A folder cannot be replaced in one step; it is named like a file we must store.
        std::filesystem::remove_all(destination);
    }
    // On failure the path is kept, so the destructor still removes the temporary file.
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
        throw systemError(errno, "cannot move the download to " + destination.string());
    }
    path_.clear();
    // Closed only now, so the lock lasts while the name exists; the data is on disk already.
    ::close(fd_);
    fd_ = -1;
}

// Stores bytes at destination through a TemporaryFile in its folder with a plain write's
// permissions; failure is the message used when a folder, or a link to one, stands there.
void writeChosenFile(const std::filesystem::path& destination, std::string_view bytes,
                     const std::string& failure) {
    // Making the path absolute gives a bare name like "out.txt" a real parent folder.
    const std::filesystem::path absolute = std::filesystem::absolute(destination);
    struct stat info {};
    // The commit would remove a folder standing at the destination.
    if (::stat(absolute.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw systemError(EISDIR, failure);
    }
    TemporaryFile file(absolute.parent_path(), FileAccess::likePlainWrite);
    file.write(bytes);
    file.commit(absolute);
}

// Keeps ASCII letters, digits and the listed characters, slash included, and writes every other
// byte as %XX in upper case: a space becomes "%20" and the UTF-8 bytes of "é" become "%C3%A9".
std::string percentEncodePath(std::string_view path) {
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // The byte check limits kept letters and digits to ASCII whatever the locale's isalnum
        // accepts.
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            out += c;
        } else if (kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            char escaped[4];
            // Four bytes fit "%", two hex digits and the terminating NUL.
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace sonaveil::hub
