#pragma once
// One named input or output of a model: a multi-array, a number or a string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ml/MultiArray.hpp"

namespace platform::ml {

// Raw values as the model runtime numbers its feature types.
enum class FeatureType : std::int32_t {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

std::string_view featureTypeName(FeatureType type) noexcept;

class FeatureValue {
  public:
    FeatureValue() = default;
    FeatureValue(MultiArray array) : value_(std::move(array)) {}  // NOLINT: wraps implicitly
    static FeatureValue fromInt64(std::int64_t v) { return FeatureValue(Value(v)); }
    static FeatureValue fromDouble(double v) { return FeatureValue(Value(v)); }
    static FeatureValue fromString(std::string v) { return FeatureValue(Value(std::move(v))); }

    FeatureType type() const noexcept;
    std::optional<MultiArray> multiArrayValue() const;
    // The held array itself, null when the value is no array: for reading it, or replacing it,
    // without taking a handle.
    const MultiArray* multiArray() const noexcept;
    MultiArray* multiArray() noexcept;
    std::optional<std::int64_t> int64Value() const;
    std::optional<double> doubleValue() const;
    std::optional<std::string> stringValue() const;

  private:
    using Value = std::variant<std::monostate, std::int64_t, double, std::string, MultiArray>;
    explicit FeatureValue(Value v) : value_(std::move(v)) {}
    Value value_;
};

}  // namespace platform::ml
