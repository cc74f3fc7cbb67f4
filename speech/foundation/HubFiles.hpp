#pragma once
// File handling of the hub client. Paths from a hub listing are outside input: they are checked
// before use, and every write and removal stays inside the folder the caller names.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil::hub {

// The "DownloadUtils" logger.
const AppLogger& logger();

// A relative "/"-separated path without empty, "." or ".." components, backslashes or NUL,
// of bounded length and depth.
bool isSafeRelativePath(std::string_view path);

// The text with control characters escaped, for error messages about outside input.
std::string printable(std::string_view text);

bool isValidUtf8(std::string_view text);

// A hub path for an address: RFC 3986 path characters and "/" stay, every other byte is
// percent-encoded.
std::string percentEncodePath(std::string_view path);

// what() of a standard exception, else a generic text.
std::string describe(const std::exception_ptr& error);

// Only a folder that is missing or damaged (FileError, or a model file the runtime calls
// missing or corrupt) is worth deleting and fetching again. A cancellation, a network or hub
// failure, or a sound model this runtime cannot run would fail the same way after a fresh
// download, so the cache is kept.
bool isDamagedCache(const std::exception_ptr& failure);

// The folder the repository loader fills when handed `directory`: the repository's folder beside
// it, which is the directory itself when it is named after the repository. Trailing separators
// are ignored: "…/name/" is "…/name", not a folder inside it.
std::filesystem::path repositoryFolderBeside(const std::filesystem::path& directory, Repo repo);

// Whether anything (also a dangling link) is at the path.
bool existsNoFollow(const std::filesystem::path& path);

// Creates root/relative folder by folder, each new folder private to the user (0700). A plain
// file, link or other non-folder in the way is replaced by a folder when `replaceBlocking` (with
// a warning), else it fails. `root` itself is created with its parents as ordinary private
// folders.
void ensureDirectoryInside(const std::filesystem::path& root, const std::filesystem::path& relative,
                           bool replaceBlocking);

// Who may read a file once it is in place.
enum class FileAccess {
    // 0600: downloads, caches and other private state.
    privateToUser,
    // A file at a path the caller chose: the mode a plain write would give, that is the mode of
    // the file it replaces, else 0666 less the umask.
    likePlainWrite,
};

// A file being written beside its destination; removed unless committed. It is named
// ".sonaveil-download-XXXXXX" and stays locked (flock) while this object lives, so a file of
// that name whose lock can be taken was left by a writer that died; making one removes such
// leftovers from its folder. Until the commit only the user can read it.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::filesystem::path& folder,
                           FileAccess access = FileAccess::privateToUser);
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void write(std::string_view bytes);
    std::uint64_t size() const noexcept { return size_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Gives the file its final mode, flushes it to disk and puts it at `destination` in one
    // rename, so the destination is never missing nor partly written; a folder standing there
    // is removed first.
    void commit(const std::filesystem::path& destination);
    // Flushes the file to disk for a caller that moves it itself; it stays at path(), locked,
    // until this object goes.
    void flush();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    FileAccess access_ = FileAccess::privateToUser;
    unsigned plainMode_ = 0600;  // what a new file gets in this folder (likePlainWrite)
};

// Removes the temporary files of writers that died (kill -9, power loss) from `folder`: only
// regular files of this user named like ours whose lock nobody holds. Anything else stays.
void removeStaleTemporaryFiles(const std::filesystem::path& folder);

// Writes a file at a path the caller chose, whole or not at all, with the mode a plain write
// would give. A folder at the path is refused (EISDIR, with `failure` as the message) rather
// than removed.
void writeChosenFile(const std::filesystem::path& destination, std::string_view bytes,
                     const std::string& failure);

}  // namespace sonaveil::hub
