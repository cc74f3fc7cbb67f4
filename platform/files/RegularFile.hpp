#pragma once
// A file opened for reading only when it is a regular file. An ordinary open of a FIFO waits for
// a writer that may never come, a device can wait or never end, and a folder reads as nothing:
// every loader of outside files opens through here, so each of those fails at once instead.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>

namespace platform::files {

enum class FileError {
    // The path names a folder, FIFO, socket or device.
    notRegularFile = 1,
};

const std::error_category& fileErrorCategory() noexcept;
std::error_code make_error_code(FileError error) noexcept;

}  // namespace platform::files

template <>
struct std::is_error_code_enum<platform::files::FileError> : std::true_type {};

namespace platform::files {

class RegularFile {
  public:
    // Opens the file (links followed) without waiting on a FIFO or device. Throws
    // std::system_error naming the file: the system's error when it cannot be opened, or
    // FileError::notRegularFile when it is not a regular file.
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    int descriptor() const noexcept { return fd_; }
    // The size when the file was opened.
    std::uint64_t size() const noexcept { return size_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Reads up to buffer.size() bytes from the current position; 0 at the end of the file.
    // Throws std::system_error naming the file when the read fails.
    std::size_t read(std::span<char> buffer);
    // Everything from the current position to the end of the file.
    std::string readAll();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace platform::files
