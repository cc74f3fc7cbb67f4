/*
 * Builds the text of metadata.json from the parsed model description and from what the program
 * printer gathered. metadataJson turns each input, output and state feature into a schema entry
 * through featureEntry, taking top-level features first and then those of each function with the
 * default function ahead of the rest. It then adds the operation histogram, a compute precision
 * derived from the printed result types, the writer's texts and the default function's name.
 * ProgramPrinter::print must run first, because the histogram, precisions and function names read
 * here are filled only while printing.
 */
#include "ml/detail/PackageMetadata.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace platform::ml::detail::package_compiler {

// Builds one schema entry. A feature must be a multi-array or a state whose element type
// arrayDataType knows, or the compile is refused. Flags are written as the strings "1" and "0",
// not as JSON booleans.
nlohmann::json featureEntry(const Feature& f, const char* role) {
    const std::string name(f.name);
    if (f.kind == Feature::Kind::other) {
        refuse(std::string(role) + " " + shown(name) + " is " + f.otherKind +
               " feature; only multi-arrays and states are supported");
    }
    if (f.kind == Feature::Kind::none)
        refuse(std::string(role) + " " + shown(name) + " has no type");
    const ArrayDataType* dataType = arrayDataType(f.array.dataType);
    if (!dataType) {
        refuse(std::string(role) + " " + shown(name) + " has the array data type " +
               std::to_string(f.array.dataType) + ", which this runtime does not take");
    }
    const char* type = dataType->name;
    const char* kind = f.kind == Feature::Kind::state ? "State" : "MultiArray";
    // formattedType drops the shape part for an empty shape, giving "State (T)" rather than a
    // trailing blank. Otherwise shapeText joins the same dimensions as "shape" with a
    // multiplication sign between them.
    nlohmann::json e = {
        {"name", name},
        {"type", kind},
        {"dataType", type},
        {"shape", "[" + shapeText(f.array.shape, ", ") + "]"},
        {"formattedType",
         std::string(kind) + " (" + type +
             (f.array.shape.empty() ? "" : " " + shapeText(f.array.shape, " \u00d7 ")) + ")"},
        {"shortDescription", std::string(f.shortDescription)},
        {"isOptional", f.optional ? "1" : "0"},
        {"hasShapeFlexibility", f.array.flexible ? "1" : "0"},
    };
    // Enumerated shapes take precedence: when both they and ranges are present, only
    // enumeratedShapes is written. Two shapes {1, 2} and {3, 4} give "[[1, 2], [3, 4]]", because
    // the first gets a bare "[" and each later one gets ", [".
    if (!f.array.enumeratedShapes.empty()) {
        std::string s = "[";
        for (std::size_t k = 0; k < f.array.enumeratedShapes.size(); ++k) {
            s += (k ? ", [" : "[") + shapeText(f.array.enumeratedShapes[k], ", ") + "]";
        }
        e["enumeratedShapes"] = s + "]";
    } else if (!f.array.ranges.empty()) {
        // With no fixed shape the ranges alone give the rank, so the count is checked only against
        // a non-empty shape.
        if (!f.array.shape.empty() && f.array.ranges.size() != f.array.shape.size()) {
            refuse(std::string(role) + " " + shown(name) + " has " +
                   std::to_string(f.array.ranges.size()) + " size ranges for " +
                   std::to_string(f.array.shape.size()) + " dimensions");
        }
        std::string s = "[";
        for (std::size_t k = 0; k < f.array.ranges.size(); ++k) {
            const auto [lo, hi] = f.array.ranges[k];
            // lo is compared as unsigned, and a start above INT64_MAX is refused. A negative upper
            // bound is written as -1, so ranges {(1, 10), (1, -5)} give "[[1, 10], [1, -1]]".
            if (lo > static_cast<std::uint64_t>(INT64_MAX)) {
                refuse(std::string(role) + " " + shown(name) + " has a size range starting at " +
                       std::to_string(lo));
            }
            s += std::string(k ? ", " : "") + "[" + std::to_string(lo) + ", " +
                 std::to_string(hi < 0 ? -1 : hi) + "]";
        }
        e["shapeRange"] = s + "]";
    }
    return e;
}

std::string metadataJson(const Description& description, std::int32_t specification,
                         const ProgramPrinter& program, const std::string& modelName,
                         Budget& budget) {
    nlohmann::json inputs = nlohmann::json::array();
    nlohmann::json outputs = nlohmann::json::array();
    nlohmann::json states = nlohmann::json::array();
    // seen keys on role and name together. The first description of a given input, output or state
    // is kept and later ones with the same name are dropped, while one name may still appear once
    // in each of the three lists.
    std::set<std::string> seen;
    const auto add = [&](nlohmann::json& list, const std::vector<Feature>& features,
                         const char* role) {
        for (const auto& f : features) {
            if (seen.insert(std::string(role) + "/" + std::string(f.name)).second) {
                list.push_back(featureEntry(f, role));
            }
        }
    };
    add(inputs, description.inputs, "input");
    add(outputs, description.outputs, "output");
    add(states, description.states, "state");
    // Of several functions, the default's features first; a name the default already
    // describes keeps that description.
    std::vector<const FunctionDescription*> functions;
    for (const auto& fn : description.functions) {
        if (fn.name == description.defaultFunction)
            functions.insert(functions.begin(), &fn);
        else
            functions.push_back(&fn);
    }
    for (const FunctionDescription* fn : functions) {
        add(inputs, fn->inputs, "input");
        add(outputs, fn->outputs, "output");
        add(states, fn->states, "state");
    }
    nlohmann::json user = nlohmann::json::object();
    for (const auto& [key, value] : description.userDefined) {
        user[std::string(key)] = std::string(value);
    }
    nlohmann::json histogram = nlohmann::json::object();
    for (const auto& [key, count] : program.histogram()) histogram[key] = count;
    // 10 is fp16 in kDataTypes. half is set when any result is fp16, and full when any other
    // floating type appears: {10, 11} gives Mixed, {10} gives Float16, and {11} or an empty set
    // gives Float32.
    const bool half = program.precisions().count(10) > 0;
    const bool full = program.precisions().size() > (half ? 1u : 0u);
    nlohmann::json meta = {
        {"metadataOutputVersion", "3.0"},
        {"specificationVersion", specification},
        {"isUpdatable", "0"},
        {"modelType", {{"name", "MLModelType_mlProgram"}}},
        {"inputSchema", inputs},
        {"outputSchema", outputs},
        {"stateSchema", states},
        {"modelParameters", nlohmann::json::array()},
        {"mlProgramOperationTypeHistogram", histogram},
        {"computePrecision", half && full ? "Mixed (Float16, Float32)"
                             : half       ? "Float16"
                                          : "Float32"},
        {"userDefinedMetadata", user},
        {"generatedClassName", modelName},
        {"method", "predict"},
    };
    const std::pair<const char*, std::string_view> texts[] = {
        {"author", description.author},
        {"shortDescription", description.shortDescription},
        {"version", description.version},
        {"license", description.license},
    };
    // Empty writer texts are left out of the object instead of being written as empty strings.
    for (const auto& [key, value] : texts) {
        if (!value.empty()) meta[key] = std::string(value);
    }
    // functionNames holds only the functions print() reached, so a default that names no printed
    // function is refused.
    if (!description.defaultFunction.empty()) {
        const std::string name(description.defaultFunction);
        if (std::find(program.functionNames().begin(), program.functionNames().end(), name) ==
            program.functionNames().end()) {
            refuse("the default function " + shown(name) + " is not in the program");
        }
        meta["defaultFunctionName"] = name;
    }
    try {
        // The object is wrapped in a one-element array and indented by four spaces. Its size is
        // charged to the budget before it is returned.
        std::string text = nlohmann::json::array({meta}).dump(4);
        budget.charge(text.size());
        return text;
    } catch (const nlohmann::json::exception& e) {
        // Texts that are not UTF-8 cannot be written as JSON.
        refuse("the model's description cannot be written as metadata: " + std::string(e.what()));
    }
}

}  // namespace platform::ml::detail::package_compiler
