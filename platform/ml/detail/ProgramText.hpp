#pragma once
// The program text of a compiled model folder ("model.mil"), parsed into functions of
// typed statements. Syntax faults raise fileMissingOrCorrupt; well-formed types we cannot
// represent raise unsupportedFormat.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ml/detail/Tensor.hpp"

namespace platform::ml::detail {

struct TypeSpec {
    ElemType elem = ElemType::fp32;
    bool isString = false;
    bool isTensor = false;                          // tensor<...> (else a scalar type)
    bool isState = false;                           // state<tensor<...>>
    std::vector<std::optional<std::int64_t>> dims;  // absent entries: unknown size

    bool fullyKnown() const;
    Shape knownShape() const;  // only when fullyKnown()
    std::string describe() const;
};

struct ArgValue {
    enum class Kind { variable, tensor, string, tuple, blob };
    Kind kind = Kind::variable;
    std::string name;             // variable
    int slot = -1;                // variable, once resolved
    TensorPtr tensor;             // tensor literal
    std::string text;             // string literal; a blob's path
    std::vector<ArgValue> items;  // tuple
    TypeSpec blobType;            // blob: BLOBFILE(path, offset), read by the loader
    std::uint64_t blobOffset = 0;
};

using NamedArgs = std::vector<std::pair<std::string, ArgValue>>;

// A statement with no results (a state write) has an empty result list.
struct Statement {
    std::vector<std::pair<std::string, TypeSpec>> results;
    std::vector<int> resultSlots;
    std::string op;
    NamedArgs args;
    NamedArgs attributes;
    int line = 0;

    const ArgValue* arg(const std::string& key) const;
    const ArgValue* attribute(const std::string& key) const;
    std::string label() const;  // "op 'name'" for messages (the first result or the name)
};

struct FunctionInput {
    std::string name;
    TypeSpec type;
};

struct Function {
    std::string name;
    std::string opset;
    std::vector<FunctionInput> inputs;
    std::vector<Statement> body;
    std::vector<std::string> outputs;
};

struct Program {
    std::vector<Function> functions;
    const Function* function(const std::string& name) const;
};

// Weight references stay references (ArgValue::Kind::blob): only the function that runs reads
// them, and compressed weights are read in place.
Program parseProgram(const std::string& text);

}  // namespace platform::ml::detail
