#pragma once
// The weight file of a compiled model folder: blob storage version 2, little-endian.
// Every size and offset is checked against the file before anything is read.
#include <cstdint>
#include <filesystem>
#include <vector>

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

    // The tensor whose metadata record starts at offset, which must hold type's elements.
    TensorPtr blob(const TypeSpec& type, std::uint64_t offset) const;

  private:
    std::filesystem::path path_;
    std::vector<unsigned char> bytes_;
};

}  // namespace platform::ml::detail
