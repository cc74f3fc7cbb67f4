/*
 * Maps a weight file into memory and serves its blobs. The constructor checks the header's
 * version. data then finds one blob record, checks it against the type the program reads it as,
 * and returns a BlobData that points into the mapping. BlobData decodes any range of elements as
 * floats or 32-bit integers. A single table of blob kinds gives each kind's width, whether it is
 * floating and its integer range; holds decides which program types a kind may feed, and
 * alwaysFits decides when integer values need no check. blob and checkValues walk a blob in fixed
 * chunks and call release after each one, advising the kernel to drop mapped pages already read.
 */
#include "ml/detail/WeightFile.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "accel/Half.hpp"

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {
// memcpy reads a value of any alignment from the mapped bytes.
template <class T>
T readLE(const unsigned char* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);  // the hosts we build for are little-endian
    return v;
}

// Passing an error_code makes a failing status query count as "not a regular file" instead of
// throwing, and a system_error from mapping is rethrown as an MLError that names the path.
platform::files::MappedFile mapWeightFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw MLError::fileMissingOrCorrupt("weight file missing or not a regular file: " +
                                            path.string());
    }
    try {
        return platform::files::MappedFile(path);
    } catch (const std::system_error& e) {
        throw MLError::fileMissingOrCorrupt("cannot read weight file " + path.string() + ": " +
                                            e.code().message());
    }
}
}  // namespace

// shownAs replaces the path in the constructor's messages only when it is non-empty; the file must
// hold at least one record's worth of header, and its version is read little-endian at byte 4.
WeightFile::WeightFile(const std::filesystem::path& path, const std::string& shownAs)
    : path_(path), file_(mapWeightFile(path)) {
    const std::string shown = shownAs.empty() ? path.string() : shownAs;
    if (file_.size() < kRecordSize) {
        throw MLError::fileMissingOrCorrupt("weight file is truncated: " + shown + " has " +
                                            std::to_string(file_.size()) +
                                            " bytes, less than its header");
    }
    const auto version = readLE<std::uint32_t>(bytes() + 4);
    if (version != kVersion) {
        throw MLError::unsupportedFormat("weight file " + shown + " has version " +
                                         std::to_string(version) + "; only version 2 is supported");
    }
}

namespace {

// One kind of stored blob element: its type code, display name, bit width, whether it is floating,
// and the value range of integer kinds ({0, 0} for floating ones).
struct BlobKind {
    std::uint32_t blobType;
    const char* name;
    int bits;
    bool floating;
    IntRange range;  // integer kinds
};

// Lookup is a linear search by type code, so the order of entries does not matter.
constexpr BlobKind kBlobKinds[] = {
    {WeightFile::blobFloat16, "fp16", 16, true, {0, 0}},
    {WeightFile::blobFloat32, "fp32", 32, true, {0, 0}},
    {WeightFile::blobUInt8, "uint8", 8, false, {0, 255}},
    {WeightFile::blobInt8, "int8", 8, false, {-128, 127}},
    {WeightFile::blobBFloat16, "bf16", 16, true, {0, 0}},
    {WeightFile::blobInt16, "int16", 16, false, {-32768, 32767}},
    {WeightFile::blobUInt16, "uint16", 16, false, {0, 65535}},
    {WeightFile::blobInt4, "int4", 4, false, {-8, 7}},
    {WeightFile::blobUInt1, "uint1", 1, false, {0, 1}},
    {WeightFile::blobUInt2, "uint2", 2, false, {0, 3}},
    {WeightFile::blobUInt4, "uint4", 4, false, {0, 15}},
    {WeightFile::blobUInt3, "uint3", 3, false, {0, 7}},
    {WeightFile::blobUInt6, "uint6", 6, false, {0, 63}},
    {WeightFile::blobInt32, "int32", 32, false, {INT32_MIN, INT32_MAX}},
    {WeightFile::blobUInt32, "uint32", 32, false, {0, 4294967295}},
    {WeightFile::blobFloat8E4M3, "fp8 (e4m3)", 8, true, {0, 0}},
    {WeightFile::blobFloat8E5M2, "fp8 (e5m2)", 8, true, {0, 0}},
};

// Returns nullptr for an unknown code; data and ints throw on that, while checkValues and release
// simply return.
const BlobKind* blobKind(std::uint32_t blobType) {
    for (const auto& k : kBlobKinds) {
        if (k.blobType == blobType) return &k;
    }
    return nullptr;
}

// Whether every value a blob of that kind can hold fits the program's type and the 32-bit
// integers this runtime holds: then no value read needs a check.
bool alwaysFits(const BlobKind& kind, ElemType type) {
    // The kind's range must lie inside both the program type's range and int32: a uint8 blob
    // feeding a uint4 type fails because 255 > 15, and a uint32 blob always fails because
    // 4294967295 > INT32_MAX.
    const IntRange range = fullRange(type);
    return range.lowest <= kind.range.lowest &&
           kind.range.highest <= std::min<std::int64_t>(range.highest, INT32_MAX);
}

// Whether a blob of that type holds values of the program's type. Sub-byte values may also
// be held one to a byte; 8-bit floats are read as the halves they widen to exactly.
bool holds(std::uint32_t blobType, ElemType elem) {
    using E = ElemType;
    // Each sub-byte program type also accepts one element per byte (int4 from int8, the unsigned
    // ones from uint8), and any other program type is refused.
    switch (elem) {
        case E::fp16:
            return blobType == WeightFile::blobFloat16 || blobType == WeightFile::blobFloat8E4M3 ||
                   blobType == WeightFile::blobFloat8E5M2;
        case E::fp32:
            return blobType == WeightFile::blobFloat32;
        case E::bf16:
            return blobType == WeightFile::blobBFloat16;
        case E::uint8:
            return blobType == WeightFile::blobUInt8;
        case E::int8:
            return blobType == WeightFile::blobInt8;
        case E::int16:
            return blobType == WeightFile::blobInt16;
        case E::uint16:
            return blobType == WeightFile::blobUInt16;
        case E::int32:
            return blobType == WeightFile::blobInt32;
        case E::uint32:
            return blobType == WeightFile::blobUInt32;
        case E::int4:
            return blobType == WeightFile::blobInt4 || blobType == WeightFile::blobInt8;
        case E::uint1:
            return blobType == WeightFile::blobUInt1 || blobType == WeightFile::blobUInt8;
        case E::uint2:
            return blobType == WeightFile::blobUInt2 || blobType == WeightFile::blobUInt8;
        case E::uint3:
            return blobType == WeightFile::blobUInt3 || blobType == WeightFile::blobUInt8;
        case E::uint4:
            return blobType == WeightFile::blobUInt4 || blobType == WeightFile::blobUInt8;
        case E::uint6:
            return blobType == WeightFile::blobUInt6 || blobType == WeightFile::blobUInt8;
        default:
            return false;
    }
}

// Decodes a byte laid out as 1 sign, 4 exponent and 3 mantissa bits; only exponent 15 with
// mantissa 7 is NaN, and there is no infinity.
float fp8e4m3(unsigned char b) {
    const int e = (b >> 3) & 0xF;
    const int m = b & 7;
    float v = 0;
    if (e == 0xF && m == 7) {
        v = NAN;
    } else if (e == 0) {
        // A zero exponent gives m·2^-9, so 0x01 is 2^-9.
        v = std::ldexp(static_cast<float>(m), -9);
    } else {
        // Normal values are (8+m)·2^(e-10); 0x38 has e = 7 and m = 0, giving 8·2^-3 = 1.0.
        v = std::ldexp(static_cast<float>(8 + m), e - 10);
    }
    return (b & 0x80) ? -v : v;
}

}  // namespace

// first and n count elements, and nothing here checks first + n against count; callers stay within
// it.
void BlobData::floats(std::uint64_t first, std::uint64_t n, float* out) const {
    switch (blobType) {
        case WeightFile::blobFloat16:
            platform::accel::convertHalfToFloat(
                {reinterpret_cast<const std::uint16_t*>(bytes) + first, n}, {out, n});
            break;
        case WeightFile::blobFloat32:
            std::memcpy(out, bytes + 4 * first, 4 * n);
            break;
        // A bfloat16 is the top half of a float32, so its 16 bits are shifted up and the lower
        // mantissa bits are zeros.
        case WeightFile::blobBFloat16:
            for (std::uint64_t k = 0; k < n; ++k) {
                const std::uint32_t bits =
                    std::uint32_t{readLE<std::uint16_t>(bytes + 2 * (first + k))} << 16;
                std::memcpy(out + k, &bits, sizeof bits);
            }
            break;
        case WeightFile::blobFloat8E4M3:
            for (std::uint64_t k = 0; k < n; ++k) out[k] = fp8e4m3(bytes[first + k]);
            break;
        // The e5m2 byte is exactly the high byte of a half, so 0x3C becomes half 0x3C00, which is
        // 1.0.
        case WeightFile::blobFloat8E5M2:
            for (std::uint64_t k = 0; k < n; ++k) {
                out[k] = platform::accel::halfToFloat(
                    static_cast<std::uint16_t>(std::uint16_t{bytes[first + k]} << 8));
            }
            break;
        default:
            throw MLError::fileMissingOrCorrupt("weight blob at " + where +
                                                " does not hold floating values");
    }
}

// Throws for unknown or floating kinds; otherwise every element is decoded, checked against the
// program type and int32, and written as int32.
void BlobData::ints(std::uint64_t first, std::uint64_t n, std::int32_t* out) const {
    const BlobKind* kind = blobKind(blobType);
    if (!kind || kind->floating) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where +
                                            " does not hold integer values");
    }
    const int bits = kind->bits;
    const IntRange range = fullRange(type);
    // The fast path needs values that always fit, an unsigned kind, and a width of 1, 2, 4 or 8,
    // so no element crosses a byte.
    if (alwaysFits(*kind, type) && kind->range.lowest == 0 && 8 % bits == 0) {
        // Unsigned values of 1, 2, 4 or 8 bits never straddle a byte and need no check: the
        // common form of lookup-table indices, unpacked quickly.
        const int shift = bits == 1 ? 3 : bits == 2 ? 2 : bits == 4 ? 1 : 0;
        // shift is log2 of elements per byte; with 2-bit elements, element 5 sits in byte 5>>2 = 1
        // at bit (5 & 3)·2 = 2.
        const std::uint64_t within = (std::uint64_t{1} << shift) - 1;
        const unsigned mask = (1u << bits) - 1;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t e = first + k;
            out[k] = static_cast<std::int32_t>(
                (bytes[e >> shift] >> ((e & within) * static_cast<unsigned>(bits))) & mask);
        }
        return;
    }
    // Any other kind is decoded one element at a time with both range checks.
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t e = first + k;
        std::int64_t v = 0;
        switch (bits) {
            case 8:
                v = kind->range.lowest < 0 ? std::int64_t{static_cast<std::int8_t>(bytes[e])}
                                           : std::int64_t{bytes[e]};
                break;
            case 16:
                v = kind->range.lowest < 0 ? std::int64_t{readLE<std::int16_t>(bytes + 2 * e)}
                                           : std::int64_t{readLE<std::uint16_t>(bytes + 2 * e)};
                break;
            case 32:
                v = kind->range.lowest < 0 ? std::int64_t{readLE<std::int32_t>(bytes + 4 * e)}
                                           : std::int64_t{readLE<std::uint32_t>(bytes + 4 * e)};
                break;
            // The widths left here (3, 4 and 6) start at most 7 bits into a byte and so span at
            // most two bytes; a 3-bit element 2 takes bits 6 and 7 of byte 0 and bit 0 of byte 1.
            default: {
                const std::uint64_t bit = e * static_cast<std::uint64_t>(bits);
                const std::uint64_t at = bit / 8;
                std::uint32_t word = bytes[at];
                // The second byte is read only when it lies inside the blob, so the last element
                // never reads past dataSize.
                if (at + 1 < size) word |= std::uint32_t{bytes[at + 1]} << 8;
                v = (word >> (bit % 8)) & ((1u << bits) - 1);
                // Signed values have their top bit folded back: a 4-bit 9 becomes 9 - 16 = -7.
                if (kind->range.lowest < 0 && v >= (std::int64_t{1} << (bits - 1))) {
                    v -= std::int64_t{1} << bits;
                }
            }
        }
        // This catches stored values the program type cannot hold, such as 16 in a uint8 blob read
        // as uint4.
        if (v < range.lowest || v > range.highest) {
            throw MLError::fileMissingOrCorrupt("weight blob at " + where + " holds " +
                                                std::to_string(v) + ", outside " +
                                                elemTypeName(type));
        }
        // Values that fit the program type but exceed int32, which only uint32 can hold, are
        // reported as unsupported and not as corrupt.
        if (v > INT32_MAX) {
            throw MLError::unsupportedFormat("weight blob at " + where + " holds " +
                                             std::to_string(v) +
                                             ", beyond the 32-bit integers this runtime holds");
        }
        out[k] = static_cast<std::int32_t>(v);
    }
}

// Does nothing when every value is known to fit; otherwise ints decodes the whole blob into one
// reused buffer only for its range checks, and pages are released as it goes.
void BlobData::checkValues() const {
    const BlobKind* kind = blobKind(blobType);
    if (!kind || kind->floating || alwaysFits(*kind, type)) return;
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;
    // The buffer holds at most one chunk, and with count 0 it is empty and the loop never runs.
    std::vector<std::int32_t> values(static_cast<std::size_t>(std::min(kChunk, count)));
    for (std::uint64_t first = 0; first < count; first += kChunk) {
        const std::uint64_t n = std::min(kChunk, count - first);
        ints(first, n, values.data());
        release(first, n);
    }
}

// Works on byte addresses of the element range, computed by rounding each end down to a whole
// byte.
void BlobData::release(std::uint64_t first, std::uint64_t n) const {
    const BlobKind* kind = blobKind(blobType);
    if (!kind || n == 0) return;
    const auto bits = static_cast<std::uint64_t>(kind->bits);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(bytes) + first * bits / 8;
    const auto end = reinterpret_cast<std::uintptr_t>(bytes) + (first + n) * bits / 8;
    // Whole pages from the one holding the first byte: reading goes front to back, so a page
    // shared with what comes before was read already (and would only be read in again).
    const std::uintptr_t from = start / page * page;
    // The end is rounded down as well, so a page still partly unread stays mapped; with 4096-byte
    // pages, bytes 5000 to 9000 drop only the page from 4096 to 8192, and a range inside one page
    // drops nothing.
    const std::uintptr_t to = end / page * page;
    if (to > from) {
        // Advice only: a failure leaves the pages where they are.
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
}

// Checks run in this order: the record's place, the sentinel, a known kind, its match to the
// program's type, the exact data size and padding, and finally the data's place in the file.
BlobData WeightFile::data(const TypeSpec& type, std::uint64_t offset) const {
    const std::uint64_t size = file_.size();
    const std::string where = path_.filename().string() + " offset " + std::to_string(offset);
    // Records sit on kRecordSize boundaries past the header, so an offset of zero or one inside
    // the header is refused.
    if (offset < kRecordSize || offset % kRecordSize != 0) {
        throw MLError::fileMissingOrCorrupt("weight blob record at " + where +
                                            " is not on a 64-byte boundary after the header");
    }
    // offset > size is tested first so that size - offset cannot wrap.
    if (offset > size || size - offset < kRecordSize) {
        throw MLError::fileMissingOrCorrupt("weight blob record at " + where +
                                            " lies past the end of the weight file (" +
                                            std::to_string(size) + " bytes)");
    }
    const unsigned char* record = bytes() + offset;
    const auto sentinel = readLE<std::uint32_t>(record);
    if (sentinel != kSentinel) {
        throw MLError::fileMissingOrCorrupt("weight blob record at " + where +
                                            " has a wrong sentinel");
    }
    const auto blobType = readLE<std::uint32_t>(record + 4);
    const auto dataSize = readLE<std::uint64_t>(record + 8);
    const auto dataOffset = readLE<std::uint64_t>(record + 16);
    const auto paddingBits = readLE<std::uint64_t>(record + 24);

    const BlobKind* kind = blobKind(blobType);
    if (!kind) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where + " has unknown data type " +
                                            std::to_string(blobType));
    }
    // String types are refused even when the element type would match.
    if (!holds(blobType, type.elem) || type.isString) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where + " holds " + kind->name +
                                            " values but the program reads " + type.describe());
    }
    const Shape shape = type.knownShape();
    const auto count = static_cast<std::uint64_t>(elementCount(shape));
    // At most 2^40 elements of at most 32 bits: no overflow.
    const std::uint64_t bits = count * static_cast<std::uint64_t>(kind->bits);
    // needed rounds the bit total up to bytes: 10 int4 elements make 40 bits, so 5 bytes and 0
    // padding bits; 10 uint3 elements make 30 bits, so 4 bytes and 2 padding bits.
    const std::uint64_t needed = (bits + 7) / 8;
    if (dataSize != needed) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where + " holds " +
                                            std::to_string(dataSize) + " bytes but " +
                                            type.describe() + " needs " + std::to_string(needed));
    }
    // The declared padding must equal exactly the unused bits of the last byte.
    if (paddingBits != needed * 8 - bits) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where + " declares " +
                                            std::to_string(paddingBits) + " padding bits but " +
                                            type.describe() + " as " + kind->name + " leaves " +
                                            std::to_string(needed * 8 - bits));
    }
    // The data must start on a boundary after its own record.
    if (dataOffset % kRecordSize != 0 || dataOffset < offset + kRecordSize) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where +
                                            " has a misplaced data offset " +
                                            std::to_string(dataOffset));
    }
    // As above, dataOffset > size is tested first so the subtraction cannot wrap.
    if (dataOffset > size || size - dataOffset < dataSize) {
        throw MLError::fileMissingOrCorrupt("weight file is truncated: the blob at " + where +
                                            " needs bytes up to " + std::to_string(dataOffset) +
                                            " + " + std::to_string(dataSize) +
                                            " but the file has " + std::to_string(size));
    }
    // where is kept in the BlobData for its later error messages.
    return {bytes() + dataOffset, dataSize, blobType, type.elem, count, where};
}

// The tensor is created unset and filled directly, chunk by chunk, choosing floats or ints by the
// tensor's own storage.
TensorPtr WeightFile::blob(const TypeSpec& type, std::uint64_t offset) const {
    const BlobData data = this->data(type, offset);
    auto tensor = std::make_shared<Tensor>(Tensor::unset(type.elem, type.knownShape()));
    // Chunks of 2^22 elements let each chunk's mapped pages be released after they are copied, so
    // the blob is not kept resident twice.
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 22;
    for (std::uint64_t first = 0; first < data.count; first += kChunk) {
        const std::uint64_t n = std::min(kChunk, data.count - first);
        if (tensor->floating()) {
            data.floats(first, n, tensor->f.data() + first);
        } else {
            data.ints(first, n, tensor->i.data() + first);
        }
        data.release(first, n);
    }
    return tensor;
}

}  // namespace platform::ml::detail
