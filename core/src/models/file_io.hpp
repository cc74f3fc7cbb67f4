#pragma once
// Small POSIX file helpers shared across the core: the downloader, the archive unpacker and the
// model file check and load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvale::core::detail {

// The operating system's text for an errno value.
inline std::string osError(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Writes all of `data`, across short and interrupted writes. Returns 0, or the errno value.
inline int writeFully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// A regular file opened for reading, closed with the object; anything else at the path is
// refused. The open does not block, so a FIFO put in the file's place cannot stall it, and
// the kind is taken from the open descriptor, so what is read is the file that was looked at.
class RegularFile {
  public:
    enum class Failure {
        None,
        Open,        // error(): why the open failed (ENOENT for a path with a NUL byte)
        Stat,        // error(): why its kind could not be read
        NotRegular,  // a folder, a FIFO, a device...
    };

    explicit RegularFile(const std::string& path) {
        // A NUL would cut the path short at the system call, so such a path names no file.
        fd_ = path.find('\0') == std::string::npos
                  ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)
                  : (errno = ENOENT, -1);
        if (fd_ < 0) {
            fail(Failure::Open, errno);
            return;
        }
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            fail(Failure::Stat, errno);
        } else if (!S_ISREG(info.st_mode)) {
            fail(Failure::NotRegular, 0);
        }
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    Failure failure() const noexcept { return failure_; }
    int error() const noexcept { return error_; }
    // Valid only when failure() is None.
    int fd() const noexcept { return fd_; }

  private:
    void fail(Failure failure, int error) {
        failure_ = failure;
        error_ = error;
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    int fd_ = -1;
    Failure failure_ = Failure::None;
    int error_ = 0;
};

}  // namespace quorvale::core::detail
