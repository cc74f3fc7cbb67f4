#include "files/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::files {
namespace {

class FileErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "platform.files"; }
    std::string message(int value) const override {
        switch (static_cast<FileError>(value)) {
            case FileError::notRegularFile:
                return "Not a regular file";
        }
        return "Unknown file error";
    }
};

[[noreturn]] void fail(std::error_code code, const std::filesystem::path& path, const char* what) {
    throw std::system_error(code, std::string(what) + " \"" + path.string() + "\"");
}

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

const std::error_category& fileErrorCategory() noexcept {
    static const FileErrorCategory category;
    return category;
}

std::error_code make_error_code(FileError error) noexcept {
    return {static_cast<int>(error), fileErrorCategory()};
}

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    // Non-blocking, so that opening a FIFO without a writer returns at once; the type check
    // below refuses it before anything is read.
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail(lastError(), path, "Cannot open");
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const std::error_code error = lastError();
        ::close(fd_);
        fail(error, path, "Cannot open");
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        fail(FileError::notRegularFile, path, "Cannot open");
    }
    // Reads of a regular file never wait anyway; the flag goes so the descriptor reads plainly.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = static_cast<std::uint64_t>(info.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::size_t RegularFile::read(std::span<char> buffer) {
    ssize_t got;
    do {
        got = ::read(fd_, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail(lastError(), path_, "Cannot read");
    return static_cast<std::size_t>(got);
}

std::string RegularFile::readAll() {
    std::string text;
    // The size is a hint only: the file may have grown or shrunk since it was opened.
    text.reserve(static_cast<std::size_t>(size_));
    char chunk[65536];
    for (;;) {
        const std::size_t got = read(chunk);
        if (got == 0) return text;
        text.append(chunk, got);
    }
}

}  // namespace platform::files
