#pragma once
// Element types of multi-arrays, with the raw values the model runtime uses (error texts
// print them).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::ml {

enum class MultiArrayDataType : std::int32_t {
    float16 = 65552,
    float32 = 65568,
    float64 = 65600,
    int32 = 131104,
};

// Shapes and strides are counted in elements.
using Shape = std::vector<std::int64_t>;

std::int32_t toRawValue(MultiArrayDataType type) noexcept;
std::optional<MultiArrayDataType> dataTypeFromRawValue(std::int32_t raw) noexcept;
std::size_t elementSize(MultiArrayDataType type) noexcept;
std::string_view dataTypeName(MultiArrayDataType type) noexcept;

}  // namespace platform::ml
