/*
 * Prints a program message as model.mil text while recording what the metadata needs. print reads
 * the program's version, functions and attributes. printFunction then checks each function's
 * operation set, records its name and prints its signature, and printBlock prints that function's
 * statements and outputs. printOperation prints one statement and updates the histogram and the
 * set of floating result types. All text passes through put, so the budget is charged for every
 * byte, and names are checked through the value printer as they are written.
 */
#include "ml/detail/ProgramPrinter.hpp"

#include <string>

namespace platform::ml::detail::package_compiler {

// Operation sets of the program and their text words.
std::optional<int> opsetNumber(std::string_view opset) {
    // Linear lookup of an operation-set word. The number is what the signature prints after "ios"
    // and what histogram keys carry. Unknown words give nullopt, which printFunction refuses.
    static constexpr std::pair<std::string_view, int> kOpsets[] = {
        {"CoreML5", 15}, {"CoreML6", 16}, {"CoreML7", 17}, {"CoreML8", 18}, {"CoreML9", 26},
    };
    for (const auto& [name, number] : kOpsets) {
        if (name == opset) return number;
    }
    return std::nullopt;
}

ProgramPrinter::ProgramPrinter(const ProtoReader& root, const ProtoReader& program, bool legacy,
                               Budget& budget)
    : root_(root),
      program_(program),
      legacy_(legacy),
      budget_(budget),
      values_(root, legacy, budget) {}

void ProgramPrinter::put(std::string_view s) {
    // Charging before appending makes the budget bound the total size of the printed text.
    budget_.charge(s.size());
    text_ += s;
}

void ProgramPrinter::print() {
    ProtoReader r = program_;
    Field f;
    std::int64_t version = 0;
    std::vector<std::pair<std::string_view, Field>> functions;
    std::vector<std::pair<std::string_view, Field>> attributes;
    // Field 1 is the version, 2 holds function map entries and 4 holds attribute map entries;
    // other fields are skipped. Each entry is charged a flat 64 units.
    while (r.next(f)) {
        if (f.number == 1) {
            r.expect(f, ProtoReader::varint);
            version = static_cast<std::int64_t>(f.value);
        } else if (f.number == 2) {
            budget_.charge(64);
            functions.push_back(entry(r.nested(f)));
        } else if (f.number == 4) {
            budget_.charge(64);
            attributes.push_back(entry(r.nested(f)));
        }
    }
    // The version is checked only after the whole message is read, so a missing version field
    // counts as 0 and is refused.
    if (version != 1) refuse("the program has version " + std::to_string(version) + ", not 1");
    lastWins(functions);
    lastWins(attributes);
    if (functions.empty()) refuse("the program has no function");

    // The header spelling depends only on legacy_. Attributes, if any, follow on one bracketed
    // line such as "[a = v, b = w]".
    put(legacy_ ? "program(1.0)\n" : "program(1.3)\n");
    if (!attributes.empty()) {
        put("[");
        bool first = true;
        for (const auto& [key, field] : attributes) {
            values_.checkName(key, "a program attribute", field.offset);
            put(std::string(first ? "" : ", ") + std::string(key) + " = " +
                values_.valueText(readValue(root_.nested(field), field.offset, budget_)));
            first = false;
        }
        put("]\n");
    }
    put("{\n");
    // Functions print in the order left by lastWins. Each one's block line closes it before the
    // final brace.
    for (const auto& [name, field] : functions) printFunction(name, field);
    put("}\n");
}

void ProgramPrinter::printFunction(std::string_view name, const Field& field) {
    values_.checkName(name, "function", field.offset);
    ProtoReader r = root_.nested(field);
    Field f;
    std::vector<NamedType> inputs;
    std::string_view opset;
    std::vector<std::pair<std::string_view, Field>> blocks;
    while (r.next(f)) {
        // Field 1 holds the inputs, 2 the operation-set word and 3 the blocks keyed by operation
        // set. A repeated field 2 keeps the last word.
        if (f.number == 1) {
            budget_.charge(sizeof(NamedType));
            inputs.push_back(readNamedType(r.nested(f), budget_));
        } else if (f.number == 2) {
            opset = bytesOf(r, f);
        } else if (f.number == 3) {
            budget_.charge(64);
            blocks.push_back(entry(r.nested(f)));
        }
    }
    // The operation set is validated before any block is searched, and the refusal shows at most
    // 64 characters of it.
    const auto number = opsetNumber(opset);
    if (!number) {
        refuse("function " + std::string(name) + " uses the operation set '" +
               shown(opset.substr(0, 64)) + "', which this compiler does not know");
    }
    lastWins(blocks);
    const Field* block = nullptr;
    // Only the block keyed by the function's own operation set is printed; a later match overrides
    // an earlier one.
    for (const auto& [key, b] : blocks) {
        if (key == opset) block = &b;
    }
    if (!block) {
        refuse("function " + std::string(name) + " has no block for its operation set " +
               std::string(opset));
    }
    // The name is recorded before the signature is printed, so metadataJson can confirm the
    // default function. With an operation set numbered 17, the signature begins "    func
    // main<ios17>(".
    functionNames_.push_back(std::string(name));
    put("    func " + std::string(name) + "<ios" + std::to_string(*number) + ">(");
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        values_.checkName(inputs[k].name, "input", field.offset);
        // Inputs must be tensors or states; lists, tuples and dictionaries are refused here.
        if (inputs[k].type.kind != ValueType::Kind::tensor &&
            inputs[k].type.kind != ValueType::Kind::state) {
            refuse("input " + std::string(inputs[k].name) + " of function " + std::string(name) +
                   " is neither a tensor nor a state");
        }
        put(std::string(k ? ", " : "") + values_.typeText(inputs[k].type, field.offset) + " " +
            std::string(inputs[k].name));
    }
    // The signature's opening brace is closed by printBlock's "} -> (...)" line.
    put(") {\n");
    printBlock(*block, *number);
}

void ProgramPrinter::printBlock(const Field& field, int opset) {
    ProtoReader r = root_.nested(field);
    Field f;
    std::vector<std::string_view> outputs;
    std::vector<Field> operations;
    // Block inputs are refused. Outputs and operations are gathered first, so statements always
    // print before the output list, whatever their order in the message.
    while (r.next(f)) {
        if (f.number == 1) {
            refuse("a function's block has inputs, which only nested blocks take");
        } else if (f.number == 2) {
            budget_.charge(sizeof(std::string_view));
            outputs.push_back(bytesOf(r, f));
        } else if (f.number == 3) {
            r.expect(f, ProtoReader::lengthDelimited);
            // Operations are kept as fields and printed after the loop; each is charged the size
            // of one Field.
            budget_.charge(sizeof(Field));
            operations.push_back(f);
        }
    }
    for (const Field& op : operations) printOperation(op, opset);
    put("        } -> (");
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        values_.checkName(outputs[k], "output", field.offset);
        put(std::string(k ? ", " : "") + std::string(outputs[k]));
    }
    put(");\n");
}

void ProgramPrinter::printOperation(const Field& field, int opset) {
    ProtoReader r = root_.nested(field);
    Field f;
    std::string_view type;
    std::vector<std::pair<std::string_view, Field>> inputs;
    std::vector<std::pair<std::string_view, Field>> attributes;
    std::vector<NamedType> outputs;
    // Field 1 is the operation type, 2 the input arguments, 3 the results, 4 nested blocks and 5
    // attributes. Unknown fields are ignored.
    while (r.next(f)) {
        switch (f.number) {
            case 1:
                type = bytesOf(r, f);
                break;
            case 2:
                budget_.charge(64);
                inputs.push_back(entry(r.nested(f)));
                break;
            case 3:
                budget_.charge(sizeof(NamedType));
                outputs.push_back(readNamedType(r.nested(f), budget_));
                break;
            case 4:
                // The refusal names the type only if field 1 came before field 4.
                refuse("operation " + shown(type.substr(0, 64)) +
                       " holds nested blocks, which this runtime does not run");
            case 5:
                budget_.charge(64);
                attributes.push_back(entry(r.nested(f)));
                break;
            default:
                break;
        }
    }
    values_.checkName(type, "operation", field.offset);
    lastWins(inputs);
    lastWins(attributes);
    // A statement reads like "<T> y = add(x = a, y = b)[k = v];". The results and " = " appear
    // only when there are results, and the brackets only when there are attributes.
    std::string line = "            ";
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        values_.checkName(outputs[k].name, "result", field.offset);
        line += (k ? ", " : "") + values_.typeText(outputs[k].type, field.offset) + " " +
                std::string(outputs[k].name);
    }
    if (!outputs.empty()) line += " = ";
    line += std::string(type) + "(";
    bool first = true;
    for (const auto& [key, arg] : inputs) {
        values_.checkName(key, "argument", arg.offset);
        line += std::string(first ? "" : ", ") + std::string(key) + " = " + argumentText(arg);
        first = false;
    }
    line += ")";
    if (!attributes.empty()) {
        line += "[";
        first = true;
        for (const auto& [key, value] : attributes) {
            values_.checkName(key, "attribute", value.offset);
            line += std::string(first ? "" : ", ") + std::string(key) + " = " +
                    values_.valueText(readValue(root_.nested(value), value.offset, budget_));
            first = false;
        }
        line += "]";
    }
    put(line + ";\n");
    // Constants are printed but not counted. An add in operation set 17 counts under "Ios17.add".
    if (type != "const") {
        ++histogram_["Ios" + std::to_string(opset) + "." + std::string(type)];
    }
    // Only tensor results add precisions, and only floating ones, so states and integer results
    // never affect computePrecision.
    for (const auto& o : outputs) {
        if (o.type.kind == ValueType::Kind::tensor &&
            dataType(o.type.tensor.dataType).kind == DataTypeInfo::floating) {
            precisions_.insert(o.type.tensor.dataType);
        }
    }
}

// An argument: one binding as it is, several as a tuple.
std::string ProgramPrinter::argumentText(const Field& field) {
    // Each field 1 is a binding that holds a value name in field 1 or a literal value in field 2.
    // When both appear, the later one wins.
    ProtoReader r = root_.nested(field);
    Field f;
    std::vector<std::string> bindings;
    while (r.next(f)) {
        if (f.number != 1) continue;
        ProtoReader b = r.nested(f);
        Field g;
        std::optional<std::string> binding;
        while (b.next(g)) {
            if (g.number == 1) {
                const std::string_view name = bytesOf(b, g);
                values_.checkName(name, "a value", g.offset);
                binding = std::string(name);
            } else if (g.number == 2) {
                binding = values_.valueText(readValue(b.nested(g), g.offset, budget_));
            }
        }
        // A binding with neither name nor value is rejected, and so is an argument with no binding
        // at all.
        if (!binding) root_.fail("an argument binding to nothing", f.offset);
        budget_.charge(binding->size() + sizeof(std::string));
        bindings.push_back(std::move(*binding));
    }
    if (bindings.empty()) root_.fail("an argument without a value", field.offset);
    // A single binding prints bare; bindings a and b print as "(a, b)".
    if (bindings.size() == 1) return bindings[0];
    std::string s = "(";
    for (std::size_t k = 0; k < bindings.size(); ++k) s += (k ? ", " : "") + bindings[k];
    return s + ")";
}

}  // namespace platform::ml::detail::package_compiler
