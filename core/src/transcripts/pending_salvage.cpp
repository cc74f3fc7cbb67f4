/*
 * Implements the salvage record, the folder lock and file identities with POSIX calls. The record
 * is a symbolic link made at a temporary name and renamed over "<history>-salvage", after which
 * the folder is fsynced so the rename lasts; readers accept only a bare file name from it.
 * FolderLock holds a flock on a descriptor of the history's folder for the object's lifetime.
 */
#include "transcripts/pending_salvage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "quorvale/core/error.hpp"

namespace quorvale::core::detail {

namespace {
std::string folderOf(const std::string& dbPath) {
    const std::string folder = std::filesystem::path(dbPath).parent_path().string();
    return folder.empty() ? std::string("/") : folder;
}

// The record is part of the move: a file whose copy could not be recorded is not moved.
[[noreturn]] void failToRecord(const std::string& detail) {
    throw CoreError::ioError("Failed to move unreadable database aside: " + detail);
}

std::string errnoText() { return std::generic_category().message(errno); }

void syncFolder(const std::string& folder) {
    // Failures to open or sync are ignored; syncing the folder is what makes a rename or unlink in
    // it survive a crash.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

FileIdentity identityFrom(const struct stat& info) {
    // Device and inode name the file; size and nanosecond modification time also change when it is
    // written, which operator== compares and sameFile does not.
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                        info.st_mtim.tv_nsec};
}
}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identityFrom(info);
}

std::optional<FileIdentity> identityOfOpenFile(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return std::nullopt;
    return identityFrom(info);
}

FolderLock::FolderLock(const std::string& dbPath, Mode mode) {
    fd_ = ::open(folderOf(dbPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const int operation = mode == Mode::shared ? LOCK_SH : LOCK_EX;
    int rc = 0;
    // A flock interrupted by a signal is retried; any other failure closes the folder and leaves
    // the object unlocked.
    while ((rc = ::flock(fd_, operation)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

FolderLock::~FolderLock() {
    // Closing the folder releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::string pendingSalvageRecord(const std::string& dbPath) { return dbPath + "-salvage"; }

std::string recoveryFolder(const std::string& dbPath) { return dbPath + "-recovery"; }

std::optional<std::string> readPendingSalvage(const std::string& dbPath) {
    char target[4096];
    const ssize_t length =
        ::readlink(pendingSalvageRecord(dbPath).c_str(), target, sizeof target - 1);
    // At most 4095 bytes are read; no link, something that is not a link, or an empty target all
    // give none.
    if (length <= 0) return std::nullopt;
    const std::string name(target, static_cast<std::size_t>(length));
    // Only a name in the history's own folder is ours.
    if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    return (std::filesystem::path(folderOf(dbPath)) / name).string();
}

void writePendingSalvage(const std::string& dbPath, const std::string& movedTo) {
    const std::string name = std::filesystem::path(movedTo).filename().string();
    const std::string record = pendingSalvageRecord(dbPath);
    // The ".new" name is cleared first because symlink fails on an existing name; rename then
    // replaces the record in one step.
    const std::string written = record + ".new";
    ::unlink(written.c_str());
    if (::symlink(name.c_str(), written.c_str()) != 0) failToRecord(errnoText());
    // On a failed rename the half-made link is removed, and the rename's error is read before
    // unlink can change errno.
    if (std::rename(written.c_str(), record.c_str()) != 0) {
        const std::string failure = errnoText();
        ::unlink(written.c_str());
        failToRecord(failure);
    }
    syncFolder(folderOf(dbPath));
}

void removePendingSalvage(const std::string& dbPath) {
    const std::string record = pendingSalvageRecord(dbPath);
    struct stat info {};
    // Something else at the name is not ours to remove.
    if (::lstat(record.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
    // The folder is synced only when a link was actually removed.
    if (::unlink(record.c_str()) == 0) syncFolder(folderOf(dbPath));
}

}  // namespace quorvale::core::detail
