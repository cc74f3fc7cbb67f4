#include "ml/CompiledModel.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>

#include "files/RegularFile.hpp"
#include "ml/MLError.hpp"
#include "ml/detail/Operations.hpp"
#include "ml/detail/ProgramText.hpp"
#include "ml/detail/WeightFile.hpp"

namespace platform::ml {

namespace fs = std::filesystem;
using namespace detail;

struct CompiledModel::Program {
    struct Input {
        std::string name;
        TypeSpec type;
        int slot = -1;
        int stateIndex = -1;
    };
    struct Output {
        std::string name;
        TypeSpec type;
        int slot = -1;
    };
    // What the constants were charged to while loading; declared first so that it outlives
    // them (freeing them refunds it).
    std::unique_ptr<MemoryBudget> loadBudget;
    Function function;  // the statements to run (constants already evaluated)
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    std::vector<std::string> stateNames;
    std::vector<Slot> constants;  // one entry per slot; constants filled in at load
};

namespace {

// A special file in a model folder (a FIFO, a device) is refused on the descriptor that is then
// read, before anything waits on it.
std::string readFile(const fs::path& path) {
    try {
        return platform::files::RegularFile(path).readAll();
    } catch (const std::system_error& error) {
        if (error.code() == platform::files::FileError::notRegularFile) {
            throw MLError::fileMissingOrCorrupt(path.string() + " is not a regular file");
        }
        throw MLError::fileMissingOrCorrupt("cannot read " + path.string());
    }
}

// Runs one statement; every error it raises names the statement.
std::vector<Tensor> runStatement(const Statement& st, const OpContext& context) {
    try {
        return findOperation(st.op)->run(context);
    } catch (const MLError& e) {
        const std::string label = st.label();
        if (std::string_view(e.what()).substr(0, label.size()) == label) throw;
        throw MLError(e.kind(), label + ": " + e.what());
    }
}

MultiArrayDataType arrayType(ElemType t) {
    switch (t) {
        case ElemType::fp16:
            return MultiArrayDataType::float16;
        case ElemType::fp32:
            return MultiArrayDataType::float32;
        default:
            return MultiArrayDataType::int32;
    }
}

// Result of an operation, made to match what the program declares for it.
Tensor conform(Tensor t, const TypeSpec& declared, const Statement& st) {
    if (declared.isString)
        throw MLError::invalidInput(st.label() + ": string results are not supported");
    if (declared.isTensor) {
        bool fits = declared.dims.size() == t.shape.size();
        for (std::size_t k = 0; fits && k < t.shape.size(); ++k) {
            fits = !declared.dims[k] || *declared.dims[k] == t.shape[k];
        }
        if (!fits) {
            throw MLError::shapeMismatch(st.label() + " produced shape " + describeShape(t.shape) +
                                         " but the program declares " + declared.describe());
        }
    } else if (t.count() != 1) {
        throw MLError::shapeMismatch(st.label() + " produced shape " + describeShape(t.shape) +
                                     " for a scalar result");
    } else {
        t.shape.clear();
    }
    if (t.type == declared.elem) return t;  // moved, not copied
    return t.convertedTo(declared.elem);
}

// A constant's value as the program declares it: the tensor itself when it already fits,
// so that a weight referenced by many constants is held once.
TensorPtr conformConstant(const TensorPtr& t, const TypeSpec& declared, const Statement& st) {
    if (declared.isTensor && !declared.isString && t->type == declared.elem &&
        declared.dims.size() == t->shape.size()) {
        bool fits = true;
        for (std::size_t k = 0; fits && k < t->shape.size(); ++k) {
            fits = !declared.dims[k] || *declared.dims[k] == t->shape[k];
        }
        if (fits) return t;
    }
    return std::make_shared<Tensor>(conform(*t, declared, st));
}

// The blob resolver: only files inside the model folder, each mapped once, and each blob
// decoded once for each type it is read as.
class Weights {
  public:
    explicit Weights(fs::path folder) : folder_(std::move(folder)) {}
    TensorPtr operator()(const TypeSpec& type, const std::string& path, std::uint64_t offset) {
        static const std::string prefix = "@model_path/";
        if (path.rfind(prefix, 0) != 0) {
            throw MLError::fileMissingOrCorrupt("weight path " + path +
                                                " is not inside the model folder");
        }
        const fs::path relative = fs::path(path.substr(prefix.size())).lexically_normal();
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
            throw MLError::fileMissingOrCorrupt("weight path " + path +
                                                " is not inside the model folder");
        }
        BlobKey key{relative.string(), offset, type.describe()};
        if (auto known = blobs_.find(key); known != blobs_.end()) return known->second;
        auto it = files_.find(relative.string());
        if (it == files_.end()) {
            it = files_.emplace(relative.string(), std::make_unique<WeightFile>(folder_ / relative))
                     .first;
        }
        TensorPtr blob = it->second->blob(type, offset);
        blobs_.emplace(std::move(key), blob);
        return blob;
    }

  private:
    using BlobKey = std::tuple<std::string, std::uint64_t, std::string>;
    fs::path folder_;
    std::map<std::string, std::unique_ptr<WeightFile>> files_;
    std::map<BlobKey, TensorPtr> blobs_;
};

MultiArrayConstraint constraintFor(const TypeSpec& t) {
    MultiArrayConstraint c;
    c.dataType = arrayType(t.elem);
    c.shape = t.knownShape();
    if (t.fullyKnown()) return c;
    c.shapeConstraintType = ShapeConstraintType::range;
    for (const auto& d : t.dims) {
        if (d) {
            c.sizeRangeForDimension.push_back({*d, *d});
        } else {
            c.sizeRangeForDimension.push_back({1, std::nullopt});
        }
    }
    return c;
}

// Deeper than any metadata.json the model runtime writes (a few levels), shallow enough that
// code walking a value level by level cannot exhaust the stack.
constexpr int kMaxMetadataDepth = 16;

// Parses metadata.json text, refusing nesting beyond kMaxMetadataDepth as it is read.
nlohmann::json parseMetadata(const std::string& text) {
    return nlohmann::json::parse(
        text, [](int depth, nlohmann::json::parse_event_t event, const nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= kMaxMetadataDepth) {
                throw MLError::fileMissingOrCorrupt("metadata.json: values nested too deeply");
            }
            return true;
        });
}

// Sizes in metadata.json may be written as JSON or as a string holding JSON; the latter is
// parsed into parsed, which the result then refers to.
const nlohmann::json& unwrap(const nlohmann::json& v, nlohmann::json& parsed) {
    if (!v.is_string()) return v;
    parsed = parseMetadata(v.get_ref<const std::string&>());
    return parsed;
}

bool isScalar(const nlohmann::json& v) { return v.is_number() || v.is_boolean() || v.is_null(); }

// A size in metadata.json: an integer of at most 64 bits (a float there is refused, not cast).
std::int64_t sizeValue(const nlohmann::json& v) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
        return v.get<std::int64_t>();
    }
    if (isScalar(v)) {
        throw MLError::fileMissingOrCorrupt("metadata.json: size " + v.dump() +
                                            " is not an integer");
    }
    throw MLError::fileMissingOrCorrupt(std::string("metadata.json: a size that is ") +
                                        (v.is_string()  ? "text"
                                         : v.is_array() ? "a list"
                                                        : "an object") +
                                        " is not an integer");
}

Shape shapeValue(const nlohmann::json& v) {
    if (!v.is_array()) throw MLError::fileMissingOrCorrupt("metadata.json: a shape is not a list");
    Shape shape;
    for (const auto& d : v) shape.push_back(sizeValue(d));
    return shape;
}

std::string textField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void readMetadata(const fs::path& path, ModelDescription& description) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    try {
        const nlohmann::json file = parseMetadata(readFile(path));
        const nlohmann::json empty = nlohmann::json::object();
        const nlohmann::json& doc = file.is_array() ? (file.empty() ? empty : file.front()) : file;
        if (!doc.is_object()) throw MLError::fileMissingOrCorrupt("metadata.json is not an object");
        description.author = textField(doc, "author");
        description.shortDescription = textField(doc, "shortDescription");
        description.versionString = textField(doc, "version");
        description.license = textField(doc, "license");
        if (auto it = doc.find("userDefinedMetadata"); it != doc.end() && it->is_object()) {
            // The runtime's metadata is text: numbers and flags read as they are written, while
            // a list or object is not metadata of this form and is left out.
            for (const auto& [k, v] : it->items()) {
                if (v.is_string()) {
                    description.creatorDefinedMetadata[k] = v.get<std::string>();
                } else if (isScalar(v)) {
                    description.creatorDefinedMetadata[k] = v.dump();
                }
            }
        }
        auto schema = doc.find("inputSchema");
        if (schema == doc.end() || !schema->is_array()) return;
        for (const auto& entry : *schema) {
            if (!entry.is_object()) continue;
            FeatureDescription* input = nullptr;
            for (auto& d : description.inputDescriptions) {
                if (d.name == textField(entry, "name")) input = &d;
            }
            if (!input || !input->multiArrayConstraint) continue;
            auto& c = *input->multiArrayConstraint;
            if (textField(entry, "isOptional") == "1") input->isOptional = true;
            if (auto e = entry.find("enumeratedShapes"); e != entry.end()) {
                c.shapeConstraintType = ShapeConstraintType::enumerated;
                c.enumeratedShapes.clear();
                nlohmann::json parsed;
                for (const auto& s : unwrap(*e, parsed)) {
                    c.enumeratedShapes.push_back(shapeValue(s));
                }
                if (!c.enumeratedShapes.empty()) c.shape = c.enumeratedShapes.front();
            } else if (auto r = entry.find("shapeRange"); r != entry.end()) {
                c.shapeConstraintType = ShapeConstraintType::range;
                c.sizeRangeForDimension.clear();
                nlohmann::json parsed;
                for (const auto& pair : unwrap(*r, parsed)) {
                    const auto lo = sizeValue(pair.at(0));
                    const auto hi = sizeValue(pair.at(1));
                    c.sizeRangeForDimension.push_back(
                        {lo, hi < 0 ? std::nullopt : std::optional<std::int64_t>(hi)});
                }
                if (c.sizeRangeForDimension.size() != c.shape.size()) {
                    throw MLError::fileMissingOrCorrupt("metadata.json: the shape range of " +
                                                        input->name + " does not fit its rank");
                }
            }
        }
    } catch (const nlohmann::json::exception& e) {
        throw MLError::fileMissingOrCorrupt("metadata.json is malformed: " + std::string(e.what()));
    }
}

}  // namespace

std::shared_ptr<CompiledModel> CompiledModel::load(const fs::path& folder,
                                                   const ModelConfiguration& configuration) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw MLError::fileMissingOrCorrupt("model folder not found: " + folder.string());
    }
    if (!fs::exists(folder / "coremldata.bin", ec)) {
        throw MLError::fileMissingOrCorrupt("model folder lacks coremldata.bin: " +
                                            folder.string());
    }
    const fs::path programFile = folder / "model.mil";
    if (!fs::is_regular_file(programFile, ec)) {
        throw MLError::fileMissingOrCorrupt("model folder lacks its program model.mil: " +
                                            folder.string());
    }

    // Everything loading makes in tensors is charged to the load budget, which the program
    // keeps: locals below are destroyed before it, and refund it as they go.
    auto program = std::make_shared<Program>();
    program->loadBudget = std::make_unique<MemoryBudget>(
        configuration.loadMemoryBudget.value_or(defaultPredictionMemoryBudget()),
        "loading the model");
    MemoryBudget::Scope loading(*program->loadBudget);

    Weights weights(folder);
    detail::Program parsed = parseProgram(
        readFile(programFile), [&](const TypeSpec& t, const std::string& path,
                                   std::uint64_t offset) { return weights(t, path, offset); });
    const Function* mainFunction = parsed.function("main");
    if (!mainFunction) throw MLError::fileMissingOrCorrupt("model.mil has no main function");

    program->function = *mainFunction;
    Function& fn = program->function;

    // Operations first: a sound program we cannot run must not look like a broken folder.
    for (const auto& st : fn.body) {
        if (st.op != "const" && !findOperation(st.op)) {
            throw MLError::unsupportedOperation("operation '" + st.op + "' (line " +
                                                std::to_string(st.line) +
                                                ") is not supported by this runtime");
        }
    }

    std::map<std::string, int> slots;
    auto define = [&](const std::string& name, int line) {
        if (slots.count(name)) {
            throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(line) + ": '" +
                                                name + "' is defined twice");
        }
        const int slot = static_cast<int>(slots.size());
        slots[name] = slot;
        return slot;
    };
    std::function<void(ArgValue&, int)> resolve = [&](ArgValue& v, int line) {
        if (v.kind == ArgValue::Kind::variable) {
            auto it = slots.find(v.name);
            if (it == slots.end()) {
                throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(line) +
                                                    ": '" + v.name +
                                                    "' is used before it is defined");
            }
            v.slot = it->second;
        }
        for (auto& item : v.items) resolve(item, line);
    };

    ModelDescription description;
    for (const auto& in : fn.inputs) {
        Program::Input input{in.name, in.type, define(in.name, 0), -1};
        FeatureDescription d;
        d.name = in.name;
        if (in.type.isString || !in.type.isTensor) {
            throw MLError::unsupportedFormat("input " + in.name + " of type " + in.type.describe() +
                                             " is not supported");
        }
        d.multiArrayConstraint = constraintFor(in.type);
        if (in.type.isState) {
            if (!in.type.fullyKnown()) {
                throw MLError::fileMissingOrCorrupt("state " + in.name + " needs a fixed shape");
            }
            input.stateIndex = static_cast<int>(program->stateNames.size());
            program->stateNames.push_back(in.name);
            d.type = FeatureType::state;
            description.stateDescriptions.push_back(std::move(d));
        } else {
            description.inputDescriptions.push_back(std::move(d));
        }
        program->inputs.push_back(std::move(input));
    }

    std::vector<Slot> constants;
    std::vector<Statement> runnable;
    std::map<std::string, TypeSpec> declared;
    for (auto& st : fn.body) {
        for (auto& [key, v] : st.args) resolve(v, st.line);
        for (auto& [key, v] : st.attributes) resolve(v, st.line);
        if (st.op != "const") {
            for (const auto& key : findOperation(st.op)->required) {
                if (!st.arg(key)) {
                    throw MLError::fileMissingOrCorrupt("model.mil line " +
                                                        std::to_string(st.line) + ": " +
                                                        st.label() + " lacks argument " + key);
                }
            }
        }
        for (const auto& [name, type] : st.results) {
            st.resultSlots.push_back(define(name, st.line));
            declared[name] = type;
        }
        if (st.op == "const") {
            const ArgValue* val = st.attribute("val");
            if (!val) val = st.arg("val");
            if (!val || st.results.size() != 1 ||
                (val->kind != ArgValue::Kind::tensor && val->kind != ArgValue::Kind::string)) {
                throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(st.line) +
                                                    ": constant without a value");
            }
            constants.resize(slots.size());
            Slot& slot = constants[static_cast<std::size_t>(st.resultSlots[0])];
            if (val->kind == ArgValue::Kind::string) {
                slot.text = val->text;
            } else {
                slot.tensor = conformConstant(val->tensor, st.results[0].second, st);
            }
        } else {
            runnable.push_back(st);
        }
    }
    constants.resize(slots.size());
    for (const auto& in : program->inputs) {
        if (in.stateIndex >= 0)
            constants[static_cast<std::size_t>(in.slot)].stateIndex = in.stateIndex;
    }

    for (const auto& name : fn.outputs) {
        auto it = slots.find(name);
        if (it == slots.end()) {
            throw MLError::fileMissingOrCorrupt("model.mil: output '" + name +
                                                "' is never defined");
        }
        TypeSpec type;
        if (auto d = declared.find(name); d != declared.end()) {
            type = d->second;
        } else {
            for (const auto& in : program->inputs) {
                if (in.name == name) type = in.type;
            }
        }
        program->outputs.push_back({name, type, it->second});
        FeatureDescription d;
        d.name = name;
        d.multiArrayConstraint = constraintFor(type);
        description.outputDescriptions.push_back(std::move(d));
    }
    fn.body = std::move(runnable);
    program->constants = std::move(constants);

    readMetadata(folder / "metadata.json", description);
    return std::make_shared<CompiledModel>(std::move(description), configuration,
                                           std::move(program));
}

CompiledModel::CompiledModel(ModelDescription description, ModelConfiguration configuration,
                             std::shared_ptr<const Program> program)
    : Model(std::move(description), configuration), program_(std::move(program)) {}

CompiledModel::~CompiledModel() = default;

Model::Features CompiledModel::evaluate(const FeatureProvider& input, ModelState* state) const {
    const Program& p = *program_;
    MemoryBudget budget(
        configuration().predictionMemoryBudget.value_or(defaultPredictionMemoryBudget()));
    MemoryBudget::Scope scope(budget);
    std::vector<Slot> env = p.constants;  // shares the constant tensors; each call its own slots
    for (const auto& in : p.inputs) {
        if (in.stateIndex >= 0) continue;
        auto value = input.featureValue(in.name);
        auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array)
            throw MLError::missingFeature("required input feature " + in.name + " is missing");
        bool fits = array->shape().size() == in.type.dims.size();
        for (std::size_t k = 0; fits && k < in.type.dims.size(); ++k) {
            fits = !in.type.dims[k] || *in.type.dims[k] == array->shape()[k];
        }
        if (!fits) {
            throw MLError::shapeMismatch("input feature " + in.name + " has shape " +
                                         array->shapeDescription() + ", the model takes " +
                                         in.type.describe());
        }
        env[static_cast<std::size_t>(in.slot)].tensor =
            std::make_shared<Tensor>(tensorFromArray(*array, in.type.elem));
    }
    for (const auto& st : p.function.body) {
        OpContext context(st, env, state, p.stateNames);
        std::vector<Tensor> results = runStatement(st, context);
        if (results.size() != st.results.size()) {
            throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(st.line) + ": " +
                                                st.label() + " declares " +
                                                std::to_string(st.results.size()) + " results");
        }
        for (std::size_t k = 0; k < results.size(); ++k) {
            env[static_cast<std::size_t>(st.resultSlots[k])].tensor =
                std::make_shared<Tensor>(conform(std::move(results[k]), st.results[k].second, st));
        }
    }
    Features out;
    for (const auto& o : p.outputs) {
        const TensorPtr& t = env[static_cast<std::size_t>(o.slot)].tensor;
        if (!t) throw MLError::invalidInput("output " + o.name + " is not a tensor");
        MultiArray array(t->shape, arrayType(t->type));
        MultiArray::copy(storageView(*t), array);
        out.emplace(o.name, FeatureValue(array));
    }
    return out;
}

}  // namespace platform::ml
