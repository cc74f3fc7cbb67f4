#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "sonaveil/foundation/AudioSampleSource.hpp"

namespace sonaveil {

// A read-only memory mapping of a whole file, released with its last owner.
class MappedFile {
  public:
    // Throws std::system_error when the file cannot be opened or mapped.
    static std::shared_ptr<const MappedFile> map(const std::filesystem::path& path);

    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}

    const std::byte* data_;
    std::size_t size_;
};

// Mono 32-bit float samples in a temporary raw file mapped into memory. Copies share the
// mapping; the file itself stays until cleanup().
class DiskBackedAudioSampleSource : public AudioSampleSource {
  public:
    DiskBackedAudioSampleSource(std::shared_ptr<const MappedFile> mappedData,
                                std::filesystem::path fileURL);

    static constexpr std::int64_t floatStride = 4;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(std::span<float> destination, std::int64_t offset,
                     std::int64_t count) const override;

    // Deletes the raw file; a failure is ignored, so calling it twice is harmless.
    void cleanup() const;

  private:
    std::shared_ptr<const MappedFile> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_;
};

}  // namespace sonaveil
