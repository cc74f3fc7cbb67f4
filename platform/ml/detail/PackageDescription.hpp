#pragma once
// The model's description in the root model file: its inputs, outputs and states (for the
// model, or for each of several functions), their array types and flexible shapes, and the
// metadata its writer gave it. Read as views into the file's bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/detail/ProgramProto.hpp"

namespace platform::ml::detail::package_compiler {

struct ArrayFeature {
    std::vector<std::int64_t> shape;
    std::uint64_t dataType = 0;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    std::vector<std::pair<std::uint64_t, std::int64_t>> ranges;
    bool flexible = false;
};

struct Feature {
    std::string_view name;
    std::string_view shortDescription;
    enum class Kind { none, array, state, other } kind = Kind::none;
    std::string otherKind;
    bool optional = false;
    ArrayFeature array;
};

struct FunctionDescription {
    std::string_view name;
    std::vector<Feature> inputs, outputs, states;
};

struct Description {
    std::vector<Feature> inputs, outputs, states;
    std::vector<FunctionDescription> functions;
    std::string_view defaultFunction;
    std::string_view shortDescription, version, author, license;
    std::vector<std::pair<std::string_view, std::string_view>> userDefined;
};

// Adds what one ModelDescription message holds to description (a message seen twice merges).
void readDescription(ProtoReader r, Description& description, Budget& budget);

}  // namespace platform::ml::detail::package_compiler
