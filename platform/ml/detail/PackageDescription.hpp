#pragma once
// The model's description in the root model file: its inputs, outputs and states (for the
// model, or for each of several functions), their array types and flexible shapes, and the
// metadata its writer gave it. Read as views into the file's bytes, and checked against the
// program as the runtime reads it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/detail/ProgramProto.hpp"
#include "ml/detail/ProgramText.hpp"

namespace platform::ml::detail::package_compiler {

// An array data type of the features this runtime takes: its number in the description, its
// name in metadata.json, and whether its elements are floating-point.
struct ArrayDataType {
    std::uint64_t number;
    const char* name;
    bool floating;
};

// The type of that number; none for one this runtime does not take.
const ArrayDataType* arrayDataType(std::uint64_t number);

// The sizes of a shape, one after another with separator between them.
std::string shapeText(const std::vector<std::int64_t>& shape, const char* separator);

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

// Refuses a description that differs from the program it describes, naming the first
// difference: a feature the function lacks or the description lacks, a rank, a fixed size or
// an element type the runtime cannot exchange with the function. Without function
// descriptions, the model's features describe the default function ("main" unless named);
// with them, the default function must be among them.
// Flexible sizes (unknown in the program, a range or enumerated shapes in the description)
// and outputs described without a shape are no difference.
void checkDescription(const Description& description, const Program& program);

}  // namespace platform::ml::detail::package_compiler
