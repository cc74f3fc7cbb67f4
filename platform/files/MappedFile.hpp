#pragma once
// A whole file mapped read-only into memory. Pages are read from disk only when touched, and
// nothing is copied: large tables can be used in place. The mapping stays valid while the object
// lives, also when the file is replaced or deleted meanwhile (replacing a file gives it a new
// inode); a file cut shorter in place by another writer is outside what this guards against.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace platform::files {

class MappedFile {
  public:
    // Opens (as RegularFile does) and maps the file. An empty file gives an empty view. Throws
    // std::system_error naming the file when it cannot be opened, is not a regular file (a
    // folder, FIFO or device), or cannot be mapped.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }
    const std::byte* data() const noexcept { return data_; }

  private:
    void release() noexcept;

    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform::files
