#pragma once
// Small POSIX file helpers shared across the core: the downloader, the archive unpacker, the
// model file check and load, and the history's recovery.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "files/RegularFile.hpp"

namespace quorvale::core::detail {

// Owns a file descriptor (none when negative) and closes it at the end.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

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

// Reads up to `n` bytes at `offset` with positioned reads, across short and interrupted reads.
// Returns how many were read: `n`, or fewer when the file ends first (error set to 0) or a read
// fails (error set to its errno value).
inline std::size_t readFullyAt(int fd, std::uint64_t offset, void* out, std::size_t n, int& error) {
    auto* bytes = static_cast<char*>(out);
    std::size_t got = 0;
    error = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, bytes + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// The file at `path` opened for reading as a regular file; throws as
// platform::files::RegularFile does. A NUL would cut the path short at the system call, so such
// a path names no file: it fails as a missing file does.
inline platform::files::RegularFile openRegularFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "Cannot open a path with a NUL byte");
    }
    return platform::files::RegularFile(path);
}

// Whether openRegularFile failed because the path names something other than a regular file;
// any other failure's code holds the errno value.
inline bool isNotRegularFile(const std::system_error& failure) {
    return failure.code() == platform::files::FileError::notRegularFile;
}

}  // namespace quorvale::core::detail
