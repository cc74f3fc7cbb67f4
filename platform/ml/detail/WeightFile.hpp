#pragma once
// The weight file of a compiled model folder: blob storage version 2, little-endian.
// Every size and offset is checked against the file before anything is read. The file is
// mapped, not read: only the blobs a program names are touched.
#include <cstdint>
#include <filesystem>
#include <string>

#include "files/MappedFile.hpp"

#include "ml/detail/ProgramText.hpp"
#include "ml/detail/Tensor.hpp"

namespace platform::ml::detail {

// The checked data of one blob, read in place: count elements of the program's type, stored
// as the blob's type (sub-byte types packed, element k at bits [k·b, k·b + b) of the
// little-endian bit stream).
struct BlobData {
    const unsigned char* bytes = nullptr;
    std::uint64_t size = 0;  // bytes
    std::uint32_t blobType = 0;
    ElemType type = ElemType::fp32;  // as the program reads it
    std::uint64_t count = 0;
    std::string where;  // "weight.bin offset N", for messages

    // Elements [first, first + n) as floats (floating types) or as integers (the others, each
    // checked against the program's type).
    void floats(std::uint64_t first, std::uint64_t n, float* out) const;
    void ints(std::uint64_t first, std::uint64_t n, std::int32_t* out) const;
    // Reads every value through ints(), a chunk at a time, where one may lie outside what the
    // program reads (sub-byte values held one to a byte, unsigned 32-bit ones): a blob that
    // decoding would refuse is refused now. The values of other blobs always fit.
    void checkValues() const;
    // Tells the system the bytes of elements [first, first + n) are no longer needed in memory
    // (they stay in the file), so that decoding a large blob does not hold it twice.
    void release(std::uint64_t first, std::uint64_t n) const;
};

class WeightFile {
  public:
    static constexpr std::uint32_t kSentinel = 0xDEADBEEF;
    static constexpr std::uint32_t kVersion = 2;
    static constexpr std::size_t kRecordSize = 64;

    // The blob types of the record's data type field.
    enum BlobType : std::uint32_t {
        blobFloat16 = 1,
        blobFloat32 = 2,
        blobUInt8 = 3,
        blobInt8 = 4,
        blobBFloat16 = 5,
        blobInt16 = 6,
        blobUInt16 = 7,
        blobInt4 = 8,
        blobUInt1 = 9,
        blobUInt2 = 10,
        blobUInt4 = 11,
        blobUInt3 = 12,
        blobUInt6 = 13,
        blobInt32 = 14,
        blobUInt32 = 15,
        blobFloat8E4M3 = 16,
        blobFloat8E5M2 = 17,
    };

    // shownAs: what messages about the file's header call it (its path when empty).
    explicit WeightFile(const std::filesystem::path& path, const std::string& shownAs = {});

    // The data of the blob whose metadata record starts at offset, which must hold type's
    // elements; valid while this file is.
    BlobData data(const TypeSpec& type, std::uint64_t offset) const;
    // The same blob decoded into a tensor, allocated through the memory budget current on this
    // thread.
    TensorPtr blob(const TypeSpec& type, std::uint64_t offset) const;

  private:
    const unsigned char* bytes() const {
        return reinterpret_cast<const unsigned char*>(file_.data());
    }

    std::filesystem::path path_;
    platform::files::MappedFile file_;
};

}  // namespace platform::ml::detail
