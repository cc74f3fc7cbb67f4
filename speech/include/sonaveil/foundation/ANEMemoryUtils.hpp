#pragma once
// Multi-arrays laid out for the neural engine: 64-byte aligned memory with the innermost
// dimension padded to a multiple of 16 elements, views into them, strided copies and the
// float16 conversion. Stateless.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "ml/MultiArray.hpp"

namespace sonaveil {

struct ANEMemoryUtils {
    static constexpr std::int64_t alignment = 64;
    static constexpr std::int64_t strideMultiple = 16;

    class ANEMemoryError : public std::runtime_error {
      public:
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Kind kind);
        Kind kind() const noexcept { return kind_; }
        bool operator==(const ANEMemoryError& other) const noexcept { return kind_ == other.kind_; }

      private:
        Kind kind_;
    };

    // Row-major strides with the innermost extent rounded up to a multiple of 16.
    static platform::ml::Shape calculateOptimalStrides(const platform::ml::Shape& shape);

    // A new array owning 64-byte aligned memory with the strides above.
    static platform::ml::MultiArray createAlignedArray(const platform::ml::Shape& shape,
                                                       platform::ml::MultiArrayDataType dataType,
                                                       bool zeroClear = true);

    // A view sharing source's memory from element offset on; strides default to the
    // optimal ones. Fails with invalidShape when the view would reach beyond the source.
    static platform::ml::MultiArray createZeroCopyView(
        const platform::ml::MultiArray& source, std::int64_t offset,
        const platform::ml::Shape& shape,
        const std::optional<platform::ml::Shape>& strides = std::nullopt);

    // Copies the elements of from into to (equal shapes and data types).
    static void stridedCopy(const platform::ml::MultiArray& from,
                            const platform::ml::MultiArray& to);

    // A new float16 array with the elements of a float32 array.
    static platform::ml::MultiArray convertToFloat16(const platform::ml::MultiArray& source);

    static std::size_t elementSize(platform::ml::MultiArrayDataType dataType) noexcept;
};

}  // namespace sonaveil
