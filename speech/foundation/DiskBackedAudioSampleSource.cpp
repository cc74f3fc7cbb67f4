/*
 * Memory-maps a file read-only and serves float samples from it by copying bytes out of the
 * mapping. The mapping is shared through shared_ptr and unmapped when the last holder releases it.
 * cleanup deletes the file, and on POSIX an existing mapping stays readable after that.
 */
#include "sonaveil/foundation/DiskBackedAudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sonaveil {

std::shared_ptr<const MappedFile> MappedFile::map(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), path.string());
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* address = nullptr;
    // mmap rejects a zero length, so an empty file gets a null address and size 0, which the
    // destructor skips.
    if (size > 0) {
        address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), path.string());
        }
    }
    ::close(fd);  // the mapping stays valid without the descriptor
    return std::shared_ptr<const MappedFile>(
        new MappedFile(static_cast<const std::byte*>(address), size));
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    std::shared_ptr<const MappedFile> mappedData, std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<std::int64_t>(mappedData_->size()) / floatStride) {}

void DiskBackedAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                              std::int64_t count) const {
    // stretchToCopy decides the range; an empty stretch copies nothing and leaves the destination
    // untouched.
    const Stretch stretch = stretchToCopy(sampleCount_, destination.size(), offset, count);
    if (stretch.length == 0) return;
    std::memcpy(destination.data(), mappedData_->data() + stretch.first * floatStride,
                static_cast<std::size_t>(stretch.length * floatStride));
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    // Errors are ignored, so a file that is already gone is not reported.
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace sonaveil
