#include "files/MappedFile.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "files/RegularFile.hpp"

namespace platform::files {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const RegularFile file(path);
    if (file.size() == 0) return;
    const auto size = static_cast<std::size_t>(file.size());
    // The mapping keeps the file's pages reachable after the descriptor is closed.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
    if (address == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot map \"" + path.string() + "\"");
    }
    data_ = static_cast<const std::byte*>(address);
    size_ = size;
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedFile::release() noexcept {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace platform::files
