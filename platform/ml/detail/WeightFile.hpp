#pragma once
// The weight file of a compiled model folder: blob storage version 2, little-endian.
// Every size and offset is checked against the file before anything is read. The file is
// mapped, not read: only the blobs a program names are touched.
#include <cstdint>
#include <filesystem>

#include "files/MappedFile.hpp"

#include "ml/detail/ProgramText.hpp"
#include "ml/detail/Tensor.hpp"

namespace platform::ml::detail {

class WeightFile {
  public:
    static constexpr std::uint32_t kSentinel = 0xDEADBEEF;
    static constexpr std::uint32_t kVersion = 2;
    static constexpr std::size_t kRecordSize = 64;

    enum BlobType : std::uint32_t { blobFloat16 = 1, blobFloat32 = 2, blobUInt8 = 3, blobInt8 = 4 };

    explicit WeightFile(const std::filesystem::path& path);

    // The tensor whose metadata record starts at offset, which must hold type's elements. It is
    // allocated through the memory budget current on this thread.
    TensorPtr blob(const TypeSpec& type, std::uint64_t offset) const;

  private:
    const unsigned char* bytes() const {
        return reinterpret_cast<const unsigned char*>(file_.data());
    }

    std::filesystem::path path_;
    platform::files::MappedFile file_;
};

}  // namespace platform::ml::detail
