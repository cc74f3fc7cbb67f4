/*
 * Maps each element type to and from the runtime's raw value, and gives each type's size in bytes
 * and its printable name. Only the four listed types are recognised when a raw value is looked up.
 */
#include "ml/MultiArrayDataType.hpp"

namespace platform::ml {

std::int32_t toRawValue(MultiArrayDataType type) noexcept {
    return static_cast<std::int32_t>(type);
}

// Each of the four types is tried in turn. A raw value that matches none of them yields nullopt
// instead of being cast into the enum unchecked.
std::optional<MultiArrayDataType> dataTypeFromRawValue(std::int32_t raw) noexcept {
    for (auto t : {MultiArrayDataType::float16, MultiArrayDataType::float32,
                   MultiArrayDataType::float64, MultiArrayDataType::int32}) {
        if (toRawValue(t) == raw) return t;
    }
    return std::nullopt;
}

std::size_t elementSize(MultiArrayDataType type) noexcept {
    switch (type) {
        case MultiArrayDataType::float16:
            return 2;
        case MultiArrayDataType::float64:
            return 8;
        case MultiArrayDataType::float32:
        case MultiArrayDataType::int32:
            return 4;
    }
    // Reached only by a value outside the four enumerators, which the switch does not cover. Such
    // a value is sized like float32 and int32.
    return 4;
}

std::string_view dataTypeName(MultiArrayDataType type) noexcept {
    switch (type) {
        case MultiArrayDataType::float16:
            return "float16";
        case MultiArrayDataType::float32:
            return "float32";
        case MultiArrayDataType::float64:
            return "float64";
        case MultiArrayDataType::int32:
            return "int32";
    }
    // Likewise for a value outside the enumerators.
    return "unknown";
}

}  // namespace platform::ml
