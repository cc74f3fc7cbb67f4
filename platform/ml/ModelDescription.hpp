#pragma once
// What a model takes and gives: features in the order the model declares them, the allowed
// shapes of its multi-arrays, its states and the metadata its creator wrote.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ml/FeatureValue.hpp"
#include "ml/MultiArrayDataType.hpp"

namespace platform::ml {

enum class ShapeConstraintType { unspecified, enumerated, range };

struct SizeRange {
    std::int64_t lower = 0;
    std::optional<std::int64_t> upper;  // absent: unbounded
};

struct MultiArrayConstraint {
    Shape shape;  // the default shape
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    ShapeConstraintType shapeConstraintType = ShapeConstraintType::unspecified;
    std::vector<Shape> enumeratedShapes;
    std::vector<SizeRange> sizeRangeForDimension;

    // Whether an array of this shape satisfies the constraint.
    bool allows(const Shape& shape) const;
};

struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::multiArray;
    bool isOptional = false;
    std::optional<MultiArrayConstraint> multiArrayConstraint;

    // A multi-array feature whose constraint gives its default shape and element type only.
    static FeatureDescription multiArray(std::string name, Shape shape,
                                         MultiArrayDataType dataType = MultiArrayDataType::float32);
};

struct ModelDescription {
    std::vector<FeatureDescription> inputDescriptions;
    std::vector<FeatureDescription> outputDescriptions;
    std::vector<FeatureDescription> stateDescriptions;

    std::string author;
    std::string shortDescription;
    std::string versionString;
    std::string license;
    std::map<std::string, std::string> creatorDefinedMetadata;

    const FeatureDescription* input(const std::string& name) const;
    const FeatureDescription* output(const std::string& name) const;
    const FeatureDescription* state(const std::string& name) const;
};

}  // namespace platform::ml
