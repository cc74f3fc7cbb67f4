#include "settings/DatedCopy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "files/RegularFile.hpp"

namespace platform::settings {

namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), path.string());
}

std::string localStamp(std::time_t now) {
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
    return stamp;
}

void writeAll(int fd, const std::string& bytes, const std::filesystem::path& path) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, path);
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno, path);
}

// The new name itself reaches the disk with its folder.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // A file system that cannot sync a folder has the copy all the same.
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::filesystem::path copyBeside(const std::filesystem::path& file, std::string_view tag,
                                 std::time_t now) {
    const std::string bytes = platform::files::RegularFile(file).readAll();
    const std::filesystem::path folder = file.parent_path();
    const std::string base = file.stem().string() + "-" + std::string(tag) + "-" + localStamp(now);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::filesystem::path target =
            folder /
            (base + (attempt > 1 ? "-" + std::to_string(attempt) : "") + file.extension().string());
        // Made here and now, or the name is taken: an existing entry is never written.
        const int fd =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) fail(errno, target);
        try {
            writeAll(fd, bytes, target);
        } catch (...) {
            // A part of the file under the copy's name would pass for all of it.
            ::close(fd);
            ::unlink(target.c_str());
            throw;
        }
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(target.c_str());
            fail(error, target);
        }
        syncFolder(folder);
        return target;
    }
    fail(EEXIST, folder / (base + file.extension().string()));
}

}  // namespace platform::settings
