#include "ml/CompiledModel.hpp"

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>

#include "files/RegularFile.hpp"
#include "json/JsonReader.hpp"
#include "ml/MLError.hpp"
#include "ml/detail/Decompression.hpp"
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
    int opset = 0;      // the NN of the function's "iosNN"; 0 when it names none
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    std::vector<std::string> stateNames;
    std::vector<Slot> constants;  // one entry per slot; constants filled in at load
    // Per statement of the function, the slots it reads for the last time (outputs and
    // constants excluded): their values are let go once it has run, or taken over by it.
    std::vector<std::vector<int>> lastReads;
    // Per statement, the element-wise chain that starts there (length 0 when none): how many
    // statements it spans and, per statement, the argument that carries the chain's value.
    struct Chain {
        std::size_t length = 0;
        std::vector<std::string> through;
    };
    std::vector<Chain> chains;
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
        case ElemType::bf16:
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

// The blob resolver: only files inside the model folder, each mapped once, and the bytes of each
// blob decoded once for each type they are read as. A shape is only a view of them: constants
// that read the same bytes under other shapes (or through other records) share one decoding.
class Weights {
  public:
    explicit Weights(fs::path folder) : folder_(std::move(folder)) {}
    TensorPtr operator()(const TypeSpec& type, const std::string& path, std::uint64_t offset) {
        const fs::path relative = inside(path);
        const WeightFile& weights = file(relative);
        const BlobData data = weights.data(type, offset);  // checks the record for this shape
        BlobKey key{relative.string(), data.bytes, data.count, data.blobType, type.elem};
        const Shape shape = type.knownShape();
        if (auto known = blobs_.find(key); known != blobs_.end()) {
            if (known->second->shape == shape) return known->second;
            return shapedView(known->second, shape);
        }
        TensorPtr blob = weights.blob(type, offset);
        blobs_.emplace(std::move(key), blob);
        return blob;
    }
    // The blob's data in place, valid while this object is.
    BlobData raw(const TypeSpec& type, const std::string& path, std::uint64_t offset) {
        return file(inside(path)).data(type, offset);
    }

  private:
    fs::path inside(const std::string& path) const {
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
        return relative;
    }
    const WeightFile& file(const fs::path& relative) {
        auto it = files_.find(relative.string());
        if (it == files_.end()) {
            it = files_.emplace(relative.string(), std::make_unique<WeightFile>(folder_ / relative))
                     .first;
        }
        return *it->second;
    }

    // The file, where the bytes lie in it, how many elements they hold, as what they are stored
    // and as what they are read.
    using BlobKey =
        std::tuple<std::string, const unsigned char*, std::uint64_t, std::uint32_t, ElemType>;
    fs::path folder_;
    std::map<std::string, std::unique_ptr<WeightFile>> files_;
    std::map<BlobKey, TensorPtr> blobs_;
};

// A dense multi-array whose elements the caller writes, every one, before they are read: an
// output is copied in whole, so its memory is not zeroed first.
MultiArray unfilledArray(const Shape& shape, MultiArrayDataType type) {
    constexpr std::size_t kAlignment = 64;
    std::size_t bytes = static_cast<std::size_t>(elementCount(shape)) * elementSize(type);
    bytes = std::max(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
    void* memory = std::aligned_alloc(kAlignment, bytes);
    if (!memory) {
        throw MLError::allocationFailed("could not allocate " + std::to_string(bytes) +
                                        " bytes for an output");
    }
    return MultiArray(memory, shape, type, MultiArray::denseStrides(shape),
                      [](void* p) { std::free(p); });
}

// A multi-array over the storage of a value nothing else holds; the storage, and the budget it
// was charged to, live until the last handle on the array is gone.
MultiArray handOut(TensorPtr value, const std::shared_ptr<MemoryBudget>& budget) {
    struct Held {
        std::shared_ptr<MemoryBudget> budget;  // declared first: outlives the storage below
        Tensor tensor;
    };
    // Only this prediction made the value and nothing else holds it, so it may be moved from.
    auto held = std::make_shared<Held>(Held{budget, std::move(const_cast<Tensor&>(*value))});
    value.reset();
    const Tensor& t = held->tensor;
    const MultiArray view = storageView(t);
    return MultiArray(view.dataPointer(), t.shape, view.dataType(), view.strides(),
                      [held](void*) mutable { held.reset(); });
}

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
    return platform::json::parse(text, kMaxMetadataDepth);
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

// The model's entry of metadata.json; an empty object when the folder has none.
nlohmann::json readMetadata(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return nlohmann::json::object();
    try {
        nlohmann::json file = parseMetadata(readFile(path));
        nlohmann::json doc =
            file.is_array() ? (file.empty() ? nlohmann::json::object() : file.front()) : file;
        if (!doc.is_object()) throw MLError::fileMissingOrCorrupt("metadata.json is not an object");
        return doc;
    } catch (const nlohmann::json::exception& e) {
        throw MLError::fileMissingOrCorrupt("metadata.json is malformed: " + std::string(e.what()));
    }
}

void applyMetadata(const nlohmann::json& doc, ModelDescription& description) {
    try {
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

namespace {

// A const whose value is a weight blob, read only if a running statement needs it decoded.
struct PendingBlob {
    TypeSpec blobType;
    std::string path;
    std::uint64_t offset = 0;
    const Statement* statement = nullptr;
};

// The parameters of a compression statement: literals, blobs read in place, and the constants
// defined before it.
class LoadParams final : public ConstParams {
  public:
    LoadParams(const Statement& st, const std::vector<Slot>& constants,
               const std::map<int, PendingBlob>& pending, Weights& weights)
        : st_(st), constants_(constants), pending_(pending), weights_(weights) {}

    std::optional<ConstOperand> operand(const std::string& key) const override {
        const ArgValue* v = find(key);
        if (!v) return std::nullopt;
        switch (v->kind) {
            case ArgValue::Kind::tensor:
                return ConstOperand{v->tensor->type, v->tensor->shape, v->tensor, std::nullopt};
            case ArgValue::Kind::blob:
                return inPlace(v->blobType, v->text, v->blobOffset);
            case ArgValue::Kind::variable: {
                if (auto p = pending_.find(v->slot); p != pending_.end()) {
                    return inPlace(p->second.blobType, p->second.path, p->second.offset);
                }
                const auto slot = static_cast<std::size_t>(v->slot);
                if (slot < constants_.size() && constants_[slot].tensor) {
                    const TensorPtr& t = constants_[slot].tensor;
                    return ConstOperand{t->type, t->shape, t, std::nullopt};
                }
                throw MLError::fileMissingOrCorrupt("'" + v->name + "' is not a constant");
            }
            default:
                throw MLError::fileMissingOrCorrupt("the value is not a tensor");
        }
    }

    std::optional<std::string> text(const std::string& key) const override {
        const ArgValue* v = find(key);
        if (!v) return std::nullopt;
        if (v->kind == ArgValue::Kind::string) return v->text;
        if (v->kind == ArgValue::Kind::variable) {
            const auto slot = static_cast<std::size_t>(v->slot);
            if (slot < constants_.size() && constants_[slot].text) return constants_[slot].text;
        }
        return std::nullopt;
    }

  private:
    const ArgValue* find(const std::string& key) const {
        if (const ArgValue* v = st_.arg(key)) return v;
        return st_.attribute(key);
    }
    ConstOperand inPlace(const TypeSpec& type, const std::string& path,
                         std::uint64_t offset) const {
        return ConstOperand{type.elem, type.knownShape(), nullptr,
                            weights_.raw(type, path, offset)};
    }

    const Statement& st_;
    const std::vector<Slot>& constants_;
    const std::map<int, PendingBlob>& pending_;
    Weights& weights_;
};

// Weight references inside a running statement's arguments, read now, at load.
void readBlobArguments(ArgValue& v, Weights& weights) {
    if (v.kind == ArgValue::Kind::blob) {
        v.tensor = weights(v.blobType, v.text, v.blobOffset);
        v.kind = ArgValue::Kind::tensor;
    }
    for (auto& item : v.items) readBlobArguments(item, weights);
}

template <class F>
void forEachSlot(const ArgValue& v, F&& f) {
    if (v.kind == ArgValue::Kind::variable && v.slot >= 0) f(v.slot);
    for (const auto& item : v.items) forEachSlot(item, f);
}

void collectSlots(const ArgValue& v, std::vector<bool>& used) {
    if (v.kind == ArgValue::Kind::variable && v.slot >= 0) {
        used[static_cast<std::size_t>(v.slot)] = true;
    }
    for (const auto& item : v.items) collectSlots(item, used);
}

// The function to run: the configuration's, else the one metadata.json names, else "main".
const Function& chooseFunction(const detail::Program& parsed,
                               const ModelConfiguration& configuration,
                               const nlohmann::json& metadata) {
    const std::string named = textField(metadata, "defaultFunctionName");
    const std::string name = configuration.functionName ? *configuration.functionName
                             : !named.empty()           ? named
                                                        : std::string("main");
    if (const Function* fn = parsed.function(name)) return *fn;
    std::string names;
    for (const auto& f : parsed.functions) names += (names.empty() ? "" : ", ") + f.name;
    if (!configuration.functionName && !named.empty()) {
        throw MLError::fileMissingOrCorrupt("metadata.json names the function '" + name +
                                            "' but model.mil has only " + names);
    }
    throw MLError::invalidInput("model.mil has no function '" + name + "'; its functions are " +
                                names);
}

int opsetNumber(const std::string& opset) {
    if (opset.rfind("ios", 0) != 0 || opset.size() > 6) return 0;
    int n = 0;
    for (char c : opset.substr(3)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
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
    // A compiled folder of another form (a neural network, a pipeline) has no program text: it
    // is sound, and fetching it again would not help.
    const fs::path programFile = folder / "model.mil";
    if (!fs::exists(fs::symlink_status(programFile, ec))) {
        throw MLError::unsupportedFormat("model folder " + folder.string() +
                                         " has no program model.mil: only compiled ML programs "
                                         "can be run here");
    }

    // Everything loading makes in tensors is charged to the load budget, which the program
    // keeps: locals below are destroyed before it, and refund it as they go.
    auto program = std::make_shared<Program>();
    program->loadBudget = std::make_unique<MemoryBudget>(configuration.loadMemoryBudget
                                                             ? *configuration.loadMemoryBudget
                                                             : defaultLoadMemoryBudget(folder),
                                                         "loading the model");
    MemoryBudget::Scope loading(*program->loadBudget);

    const nlohmann::json metadata = readMetadata(folder / "metadata.json");
    Weights weights(folder);
    detail::Program parsed = parseProgram(readFile(programFile));
    program->function = chooseFunction(parsed, configuration, metadata);
    parsed = {};
    Function& fn = program->function;
    program->opset = opsetNumber(fn.opset);

    // Operations first: a sound program we cannot run must not look like a broken folder.
    for (const auto& st : fn.body) {
        if (st.op != "const" && !isDecompression(st.op) && !findOperation(st.op)) {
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
    std::vector<bool> isConstant;
    std::map<int, PendingBlob> pending;
    std::vector<Statement> runnable;
    std::map<std::string, TypeSpec> declared;
    for (auto& st : fn.body) {
        for (auto& [key, v] : st.args) resolve(v, st.line);
        for (auto& [key, v] : st.attributes) resolve(v, st.line);
        const bool constant = st.op == "const" || isDecompression(st.op);
        if (!constant) {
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
        constants.resize(slots.size());
        isConstant.resize(slots.size(), false);
        for (int slot : st.resultSlots) isConstant[static_cast<std::size_t>(slot)] = constant;
        if (st.op == "const") {
            const ArgValue* val = st.attribute("val");
            if (!val) val = st.arg("val");
            if (!val || st.results.size() != 1 ||
                (val->kind != ArgValue::Kind::tensor && val->kind != ArgValue::Kind::string &&
                 val->kind != ArgValue::Kind::blob)) {
                throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(st.line) +
                                                    ": constant without a value");
            }
            const int slotIndex = st.resultSlots[0];
            Slot& slot = constants[static_cast<std::size_t>(slotIndex)];
            if (val->kind == ArgValue::Kind::string) {
                slot.text = val->text;
            } else if (val->kind == ArgValue::Kind::blob) {
                pending[slotIndex] = {val->blobType, val->text, val->blobOffset, &st};
                (void)weights.raw(val->blobType, val->text, val->blobOffset);  // checked now
            } else {
                slot.tensor = conformConstant(val->tensor, st.results[0].second, st);
            }
        } else if (constant) {
            std::vector<Tensor> results =
                evaluateDecompression(st, LoadParams(st, constants, pending, weights));
            if (results.size() != st.results.size()) {
                throw MLError::fileMissingOrCorrupt(
                    "model.mil line " + std::to_string(st.line) + ": " + st.label() + " declares " +
                    std::to_string(st.results.size()) + " results but gives " +
                    std::to_string(results.size()));
            }
            for (std::size_t k = 0; k < results.size(); ++k) {
                constants[static_cast<std::size_t>(st.resultSlots[k])].tensor = conformConstant(
                    std::make_shared<Tensor>(std::move(results[k])), st.results[k].second, st);
            }
        } else {
            for (auto& [key, v] : st.args) readBlobArguments(v, weights);
            for (auto& [key, v] : st.attributes) readBlobArguments(v, weights);
            // Parameters fixed in the program are checked now: a model that cannot run fails
            // its load, not its first prediction.
            if (const OpCheck check = findOperation(st.op)->check) {
                try {
                    check(OpContext(st, constants, nullptr, program->stateNames, program->opset));
                } catch (const MLError& e) {
                    // What this runtime lacks stays so named; anything else is a broken program.
                    const bool lacking = e.kind() == MLError::Kind::unsupportedOperation;
                    throw MLError(lacking ? e.kind() : MLError::Kind::fileMissingOrCorrupt,
                                  "model.mil line " + std::to_string(st.line) + ": " + e.what());
                }
            }
            runnable.push_back(st);
        }
    }
    constants.resize(slots.size());
    isConstant.resize(slots.size(), false);
    for (const auto& in : program->inputs) {
        if (in.stateIndex >= 0)
            constants[static_cast<std::size_t>(in.slot)].stateIndex = in.stateIndex;
    }

    std::vector<bool> used(slots.size(), false);
    for (const auto& st : runnable) {
        for (const auto& [key, v] : st.args) collectSlots(v, used);
        for (const auto& [key, v] : st.attributes) collectSlots(v, used);
    }
    for (const auto& name : fn.outputs) {
        auto it = slots.find(name);
        if (it == slots.end()) {
            throw MLError::fileMissingOrCorrupt("model.mil: output '" + name +
                                                "' is never defined");
        }
        used[static_cast<std::size_t>(it->second)] = true;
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
    // Weights are decoded for the statements that run; what only fed a decompression is let go.
    for (const auto& [slot, blob] : pending) {
        if (!used[static_cast<std::size_t>(slot)]) continue;
        constants[static_cast<std::size_t>(slot)].tensor =
            conformConstant(weights(blob.blobType, blob.path, blob.offset),
                            blob.statement->results[0].second, *blob.statement);
    }
    // Statements that read small constants only and declare small results (shape and index
    // arithmetic, masks) are run here, once, like the constants they read: what they check
    // fails at load, and predictions do not repeat them. Random sources stay; so do large
    // results, which would be held for the model's life instead of for a prediction.
    constexpr std::int64_t kMaxFoldedElements = 1 << 16;
    auto small = [&](const TypeSpec& t) {
        if (!t.isTensor || t.isString) return !t.isTensor && !t.isString;
        return t.fullyKnown() && elementCount(t.knownShape()) <= kMaxFoldedElements;
    };
    std::vector<Statement> remaining;
    for (auto& st : runnable) {
        bool fixed = st.op != "random_normal" && st.op != "random_uniform";
        for (const auto& [name, type] : st.results) fixed = fixed && small(type);
        auto constantSlot = [&](int slot) {
            const Slot& c = constants[static_cast<std::size_t>(slot)];
            fixed = fixed && isConstant[static_cast<std::size_t>(slot)] &&
                    (!c.tensor || c.tensor->count() <= kMaxFoldedElements);
        };
        for (const auto& [key, v] : st.args) forEachSlot(v, constantSlot);
        for (const auto& [key, v] : st.attributes) forEachSlot(v, constantSlot);
        if (!fixed) {
            remaining.push_back(std::move(st));
            continue;
        }
        OpContext context(st, constants, nullptr, program->stateNames, program->opset);
        std::vector<Tensor> results = runStatement(st, context);
        if (results.size() != st.results.size()) {
            throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(st.line) + ": " +
                                                st.label() + " declares " +
                                                std::to_string(st.results.size()) + " results");
        }
        for (std::size_t k = 0; k < results.size(); ++k) {
            const auto slot = static_cast<std::size_t>(st.resultSlots[k]);
            constants[slot].tensor =
                std::make_shared<Tensor>(conform(std::move(results[k]), st.results[k].second, st));
            isConstant[slot] = true;
        }
    }
    runnable = std::move(remaining);
    used.assign(slots.size(), false);
    for (const auto& st : runnable) {
        for (const auto& [key, v] : st.args) collectSlots(v, used);
        for (const auto& [key, v] : st.attributes) collectSlots(v, used);
    }
    for (const auto& o : program->outputs) used[static_cast<std::size_t>(o.slot)] = true;
    for (std::size_t k = 0; k < constants.size(); ++k) {
        if (isConstant[k] && !used[k]) constants[k].tensor.reset();
    }
    // The last statement to read each computed value; values read by none die at once.
    std::vector<int> lastReader(slots.size(), -1);
    for (std::size_t k = 0; k < runnable.size(); ++k) {
        auto read = [&](int slot) {
            lastReader[static_cast<std::size_t>(slot)] = static_cast<int>(k);
        };
        for (const auto& [key, v] : runnable[k].args) forEachSlot(v, read);
        for (const auto& [key, v] : runnable[k].attributes) forEachSlot(v, read);
    }
    for (const auto& o : program->outputs) lastReader[static_cast<std::size_t>(o.slot)] = -1;
    program->lastReads.assign(runnable.size(), {});
    for (std::size_t slot = 0; slot < lastReader.size(); ++slot) {
        if (lastReader[slot] >= 0 && !isConstant[slot]) {
            program->lastReads[static_cast<std::size_t>(lastReader[slot])].push_back(
                static_cast<int>(slot));
        }
    }
    // Runs of element-wise statements, each result read only by the next statement of the run
    // (once), become chains run in one pass.
    auto singleFloat = [](const Statement& st) {
        return st.results.size() == 1 && st.results[0].second.isTensor &&
               !st.results[0].second.isString && isFloat(st.results[0].second.elem);
    };
    // The argument of `next` through which it takes the result of `st` as a chain's value.
    auto linkOf = [&](const Statement& st, std::size_t next) -> std::optional<std::string> {
        const Statement& reader = runnable[next];
        if (!singleFloat(st) || !singleFloat(reader)) return std::nullopt;
        const int slot = st.resultSlots[0];
        if (lastReader[static_cast<std::size_t>(slot)] != static_cast<int>(next)) {
            return std::nullopt;
        }
        int reads = 0;
        auto count = [&](int s) { reads += s == slot ? 1 : 0; };
        for (const auto& [key, v] : reader.args) forEachSlot(v, count);
        for (const auto& [key, v] : reader.attributes) forEachSlot(v, count);
        if (reads != 1) return std::nullopt;
        for (const auto& [key, v] : reader.args) {
            if (v.kind == ArgValue::Kind::variable && v.slot == slot && chainable(reader.op, key)) {
                return key;
            }
        }
        return std::nullopt;
    };
    program->chains.assign(runnable.size(), {});
    for (std::size_t k = 0; k < runnable.size();) {
        const Statement& head = runnable[k];
        Program::Chain chain;
        if (singleFloat(head) && chainable(head.op, chainHead(head.op))) {
            chain.through.push_back(chainHead(head.op));
            while (k + chain.through.size() < runnable.size()) {
                auto key = linkOf(runnable[k + chain.through.size() - 1], k + chain.through.size());
                if (!key) break;
                chain.through.push_back(*key);
            }
        }
        const std::size_t length = chain.through.size();
        if (length > 1) {
            chain.length = length;
            program->chains[k] = std::move(chain);
            k += length;
        } else {
            ++k;
        }
    }
    fn.body = std::move(runnable);
    program->constants = std::move(constants);

    applyMetadata(metadata, description);
    return std::make_shared<CompiledModel>(std::move(description), configuration,
                                           std::move(program));
}

CompiledModel::CompiledModel(ModelDescription description, ModelConfiguration configuration,
                             std::shared_ptr<const Program> program)
    : Model(std::move(description), configuration), program_(std::move(program)) {}

CompiledModel::~CompiledModel() = default;

Model::Features CompiledModel::evaluate(const FeatureProvider& input, ModelState* state) const {
    // First, so that it ends last: the values freed below are kept or let go as it ends.
    const PredictionBlocks blocks;
    const Program& p = *program_;
    // Shared: an output handed out over its tensor's storage keeps the budget it refunds to.
    const auto budget = std::make_shared<MemoryBudget>(
        configuration().predictionMemoryBudget.value_or(defaultPredictionMemoryBudget()));
    MemoryBudget::Scope scope(*budget);
    // Inputs the program reads in place, held here until the slots are gone: with a second
    // reference no statement writes over them and no output takes them over (both need the
    // only one).
    std::vector<std::pair<MultiArray, TensorPtr>> lent;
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
        // A dense input already in the program's type is read where it lies.
        TensorPtr& slot = env[static_cast<std::size_t>(in.slot)].tensor;
        if (std::optional<Tensor> inPlace = lentTensor(*array, in.type.elem)) {
            slot = std::make_shared<Tensor>(std::move(*inPlace));
            lent.emplace_back(*array, slot);
        } else {
            slot = std::make_shared<Tensor>(tensorFromArray(*array, in.type.elem));
        }
    }
    for (std::size_t index = 0; index < p.function.body.size(); ++index) {
        if (const Program::Chain& chain = p.chains[index]; chain.length > 1) {
            std::vector<OpContext> contexts;
            contexts.reserve(chain.length);
            for (std::size_t k = index; k < index + chain.length; ++k) {
                contexts.emplace_back(p.function.body[k], env, state, p.stateNames, p.opset,
                                      &p.lastReads[k]);
            }
            if (std::optional<Tensor> result = runChain(contexts, chain.through)) {
                contexts.clear();
                for (std::size_t k = index; k < index + chain.length; ++k) {
                    for (int slot : p.lastReads[k])
                        env[static_cast<std::size_t>(slot)].tensor.reset();
                }
                index += chain.length - 1;
                const Statement& last = p.function.body[index];
                env[static_cast<std::size_t>(last.resultSlots[0])].tensor =
                    std::make_shared<Tensor>(
                        conform(std::move(*result), last.results[0].second, last));
                continue;
            }
        }
        const Statement& st = p.function.body[index];
        const std::vector<int>& lastReads = p.lastReads[index];
        OpContext context(st, env, state, p.stateNames, p.opset, &lastReads);
        std::vector<Tensor> results = runStatement(st, context);
        // What this statement read for the last time is let go before its results are held.
        for (int slot : lastReads) env[static_cast<std::size_t>(slot)].tensor.reset();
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
    std::map<int, MultiArray>
        handedOut;  // by slot: a value two outputs name is copied for the second
    for (const auto& o : p.outputs) {
        if (const auto it = handedOut.find(o.slot); it != handedOut.end()) {
            out.emplace(o.name, FeatureValue(it->second.clone()));
            continue;
        }
        TensorPtr& t = env[static_cast<std::size_t>(o.slot)].tensor;
        if (!t) throw MLError::invalidInput("output " + o.name + " is not a tensor");
        if (t.use_count() == 1 && t->type != ElemType::fp16 && t->count() > 0) {
            // Nothing else holds the value: the output takes its storage instead of a copy.
            const MultiArray array = handOut(std::move(t), budget);
            handedOut.emplace(o.slot, array);
            out.emplace(o.name, FeatureValue(array));
            continue;
        }
        MultiArray array = unfilledArray(t->shape, arrayType(t->type));
        MultiArray::copy(storageView(*t), array);
        out.emplace(o.name, FeatureValue(array));
    }
    return out;
}

}  // namespace platform::ml
