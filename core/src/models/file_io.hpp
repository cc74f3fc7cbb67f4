#pragma once
// Small POSIX file helpers shared by the downloader and the archive unpacker.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace quorvale::core::detail
