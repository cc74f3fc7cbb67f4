#include "ml/detail/WeightFile.hpp"

#include <cstring>
#include <system_error>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {
template <class T>
T readLE(const unsigned char* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);  // the hosts we build for are little-endian
    return v;
}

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

WeightFile::WeightFile(const std::filesystem::path& path)
    : path_(path), file_(mapWeightFile(path)) {
    if (file_.size() < kRecordSize) {
        throw MLError::fileMissingOrCorrupt("weight file is truncated: " + path.string() + " has " +
                                            std::to_string(file_.size()) +
                                            " bytes, less than its header");
    }
    const auto version = readLE<std::uint32_t>(bytes() + 4);
    if (version != kVersion) {
        throw MLError::unsupportedFormat("weight file " + path.string() + " has version " +
                                         std::to_string(version) + "; only version 2 is supported");
    }
}

TensorPtr WeightFile::blob(const TypeSpec& type, std::uint64_t offset) const {
    const std::uint64_t size = file_.size();
    const std::string where = path_.filename().string() + " offset " + std::to_string(offset);
    if (offset < kRecordSize || offset % kRecordSize != 0) {
        throw MLError::fileMissingOrCorrupt("weight blob record at " + where +
                                            " is not on a 64-byte boundary after the header");
    }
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

    if (blobType == blobUInt8 || blobType == blobInt8) {
        throw MLError::unsupportedFormat("weight blob at " + where +
                                         " holds 8-bit integers, which are not supported");
    }
    if (blobType != blobFloat16 && blobType != blobFloat32) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where + " has unknown data type " +
                                            std::to_string(blobType));
    }
    const ElemType elem = blobType == blobFloat16 ? ElemType::fp16 : ElemType::fp32;
    if (elem != type.elem || type.isString) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where + " holds " +
                                            elemTypeName(elem) + " values but the program reads " +
                                            type.describe());
    }
    const Shape shape = type.knownShape();
    const auto count = static_cast<std::uint64_t>(elementCount(shape));
    const std::uint64_t elemBytes = elem == ElemType::fp16 ? 2 : 4;
    if (dataSize != count * elemBytes) {
        throw MLError::fileMissingOrCorrupt(
            "weight blob at " + where + " holds " + std::to_string(dataSize) + " bytes but " +
            type.describe() + " needs " + std::to_string(count * elemBytes));
    }
    if (dataOffset % kRecordSize != 0 || dataOffset < offset + kRecordSize) {
        throw MLError::fileMissingOrCorrupt("weight blob at " + where +
                                            " has a misplaced data offset " +
                                            std::to_string(dataOffset));
    }
    if (dataOffset > size || size - dataOffset < dataSize) {
        throw MLError::fileMissingOrCorrupt("weight file is truncated: the blob at " + where +
                                            " needs bytes up to " + std::to_string(dataOffset) +
                                            " + " + std::to_string(dataSize) +
                                            " but the file has " + std::to_string(size));
    }
    auto tensor = std::make_shared<Tensor>(Tensor::zeros(elem, shape));
    const unsigned char* data = bytes() + dataOffset;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (elem == ElemType::fp16) {
            tensor->f[k] = static_cast<float>(readLE<Float16>(data + 2 * k));
        } else {
            tensor->f[k] = readLE<float>(data + 4 * k);
        }
    }
    return tensor;
}

}  // namespace platform::ml::detail
