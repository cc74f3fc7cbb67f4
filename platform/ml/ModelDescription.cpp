/*
 * Decides whether an array shape meets a feature's constraint, and finds feature descriptions by
 * name among a model's inputs, outputs and states.
 */
#include "ml/ModelDescription.hpp"

#include <algorithm>

namespace platform::ml {

bool MultiArrayConstraint::allows(const Shape& s) const {
    switch (shapeConstraintType) {
        case ShapeConstraintType::unspecified:
            // An empty default shape accepts any shape; otherwise only that exact shape is
            // accepted, so a default of [1, 3] refuses [2, 3].
            return shape.empty() || s == shape;
        case ShapeConstraintType::enumerated:
            // Exact membership; an empty list accepts no shape.
            return std::find(enumeratedShapes.begin(), enumeratedShapes.end(), s) !=
                   enumeratedShapes.end();
        case ShapeConstraintType::range:
            // Rank must match, then each extent must lie in its closed range: ranges {1,
            // unbounded} and {1, 8} accept [5, 8] and refuse [5, 9] or [5].
            if (s.size() != sizeRangeForDimension.size()) return false;
            for (std::size_t k = 0; k < s.size(); ++k) {
                const auto& r = sizeRangeForDimension[k];
                if (s[k] < r.lower || (r.upper && s[k] > *r.upper)) return false;
            }
            return true;
    }
    return false;
}

namespace {
const FeatureDescription* find(const std::vector<FeatureDescription>& list,
                               const std::string& name) {
    // Linear scan; with duplicate names the first declared wins.
    for (const auto& d : list) {
        if (d.name == name) return &d;
    }
    return nullptr;
}
}  // namespace

FeatureDescription FeatureDescription::multiArray(std::string name, Shape shape,
                                                  MultiArrayDataType dataType) {
    FeatureDescription d;
    d.name = std::move(name);
    MultiArrayConstraint c;
    c.shape = std::move(shape);
    c.dataType = dataType;
    d.multiArrayConstraint = std::move(c);
    return d;
}

const FeatureDescription* ModelDescription::input(const std::string& name) const {
    return find(inputDescriptions, name);
}
const FeatureDescription* ModelDescription::output(const std::string& name) const {
    return find(outputDescriptions, name);
}
const FeatureDescription* ModelDescription::state(const std::string& name) const {
    return find(stateDescriptions, name);
}

}  // namespace platform::ml
