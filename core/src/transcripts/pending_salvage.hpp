#pragma once
// What lets a moved history's copy outlive the process that moved it, and keeps two processes
// from moving or copying the same file twice: a record on disk of the copy still to be made,
// a lock on the history's folder, and the identity of a file as it was found.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvale::core::detail {

// Which file a path names, and whether it changed: a file replaced at the path, or written to,
// differs.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeSeconds = 0;
    long mtimeNanoseconds = 0;
    bool sameFile(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileIdentity&) const = default;
};

// None when nothing is there (or its state cannot be read).
std::optional<FileIdentity> identityOf(const std::string& path);
// The same for a file open on `descriptor`.
std::optional<FileIdentity> identityOfOpenFile(int descriptor);

// A flock on the folder of the history, held for the life of the object: between processes
// (and between stores of one process) only one moves the file or copies a moved one at a time
// (exclusive), and none opens the file while another moves it (shared): a connection opened
// on a file just moved would take the journal of the new file beside it for its own, and play
// it into the moved one. The folder itself is locked, so no lock file is left beside the
// history. Waits while another holds it; a folder that cannot be opened or locked is not
// locked (the work goes on unguarded). Never take one while holding another: each has a
// descriptor of its own, and the second would wait for the first.
class FolderLock {
  public:
    enum class Mode { shared, exclusive };
    explicit FolderLock(const std::string& dbPath, Mode mode = Mode::exclusive);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};

// The record of a copy still to be made: "<history>-salvage" beside the history, a symbolic
// link to the name of the moved file in the same folder. A short link takes no data block, so
// it can be written on a full disk, where the new store cannot; it is replaced in one rename,
// so a reader finds the old record or the new one whole. A copy that landed is marked in the
// new store itself, with its rows: a record left by a process that ended before removing it
// names a copy already made (see salvageRows).
std::string pendingSalvageRecord(const std::string& dbPath);

// The folder where the copy is made from: "<history>-recovery" beside the history, there only
// while a copy is made (and until the next one, after a process ended on the way).
std::string recoveryFolder(const std::string& dbPath);

// The moved file the record names, as a path; none without a record (or with something else at
// its name). The file named may be gone: a move that did not happen, or a file the user removed.
std::optional<std::string> readPendingSalvage(const std::string& dbPath);

// Writes the record naming `movedTo` (a file in the history's folder), durably: written, renamed
// into place and the folder synced. Throws CoreError::ioError("Failed to move unreadable
// database aside: ...") when it cannot: the file is then not moved.
void writePendingSalvage(const std::string& dbPath, const std::string& movedTo);

// Removes the record, if any; a failure is ignored (the copy is then looked at again later,
// and the record dropped once its file is gone).
void removePendingSalvage(const std::string& dbPath);

}  // namespace quorvale::core::detail
