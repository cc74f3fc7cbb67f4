/*
 * Names feature types for display and reads typed values out of a FeatureValue's variant; each
 * accessor yields nothing when the variant holds a different kind.
 */
#include "ml/FeatureValue.hpp"

namespace platform::ml {

std::string_view featureTypeName(FeatureType type) noexcept {
    switch (type) {
        case FeatureType::invalid:
            return "invalid";
        case FeatureType::int64:
            return "int64";
        case FeatureType::double_:
            return "double";
        case FeatureType::string:
            return "string";
        case FeatureType::image:
            return "image";
        case FeatureType::multiArray:
            return "multiArray";
        case FeatureType::dictionary:
            return "dictionary";
        case FeatureType::sequence:
            return "sequence";
        case FeatureType::state:
            return "state";
    }
    // Reached only for an enumerator value outside the listed cases, such as one produced by a
    // cast.
    return "invalid";
}

FeatureType FeatureValue::type() const noexcept {
    // The type is read from the variant's alternative index, so these numbers must follow the
    // declared order of alternatives; index 0 and any index past 4 report invalid.
    switch (value_.index()) {
        case 1:
            return FeatureType::int64;
        case 2:
            return FeatureType::double_;
        case 3:
            return FeatureType::string;
        case 4:
            return FeatureType::multiArray;
        default:
            return FeatureType::invalid;
    }
}

// Returns a copy; multiArray() gives the stored array without copying.
std::optional<MultiArray> FeatureValue::multiArrayValue() const {
    if (auto* a = std::get_if<MultiArray>(&value_)) return *a;
    return std::nullopt;
}

const MultiArray* FeatureValue::multiArray() const noexcept {
    return std::get_if<MultiArray>(&value_);
}

// Null when another kind is held; otherwise edits reach the stored array.
MultiArray* FeatureValue::multiArray() noexcept { return std::get_if<MultiArray>(&value_); }

std::optional<std::int64_t> FeatureValue::int64Value() const {
    if (auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return std::nullopt;
}

std::optional<double> FeatureValue::doubleValue() const {
    if (auto* v = std::get_if<double>(&value_)) return *v;
    return std::nullopt;
}

std::optional<std::string> FeatureValue::stringValue() const {
    if (auto* v = std::get_if<std::string>(&value_)) return *v;
    return std::nullopt;
}

}  // namespace platform::ml
