#pragma once
// The program text of a compiled model folder ("model.mil"), parsed into functions of
// typed statements. Syntax faults raise fileMissingOrCorrupt; well-formed types we cannot
// represent raise unsupportedFormat.
#include <cstdint>
#include <functional>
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
    enum class Kind { variable, tensor, string, tuple };
    Kind kind = Kind::variable;
    std::string name;             // variable
    int slot = -1;                // variable, once resolved
    TensorPtr tensor;             // tensor literal
    std::string text;             // string literal
    std::vector<ArgValue> items;  // tuple
};

using NamedArgs = std::vector<std::pair<std::string, ArgValue>>;

struct Statement {
    std::vector<std::pair<std::string, TypeSpec>> results;
    std::vector<int> resultSlots;
    std::string op;
    NamedArgs args;
    NamedArgs attributes;
    int line = 0;

    const ArgValue* arg(const std::string& key) const;
    const ArgValue* attribute(const std::string& key) const;
    std::string label() const;  // "op 'name'" for messages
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

// Reads the tensor that a BLOBFILE(path, offset) literal of the given type names.
using BlobResolver =
    std::function<TensorPtr(const TypeSpec& type, const std::string& path, std::uint64_t offset)>;

Program parseProgram(const std::string& text, const BlobResolver& resolveBlob);

}  // namespace platform::ml::detail
