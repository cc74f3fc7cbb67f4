/*
 * Collects program text and weight blobs in memory as a test describes a model, then writes both
 * to a folder. Every statement method appends to the last function in functions_. weight and
 * rawWeight give each blob its place at nextOffset_ immediately, so the BLOBFILE offsets written
 * into constants match the layout that weightFile produces later. write renders the program, the
 * weight file, the marker file and metadata.json, which it builds from the metadata, the default
 * function name and the declared inputs.
 */
#include "ml/testing/ModelWriter.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "ml/MultiArray.hpp"

namespace platform::ml::testing {

namespace {

std::string number(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());  // program text has a decimal point in every locale
    // Nine significant digits are enough for every float to read back as the same value. The
    // default format prints 0.5 as "0.5" and 1e-5 as "1e-05".
    s.precision(9);
    s << v;
    return s.str();
}

std::string list(const std::vector<std::string>& items) {
    std::string s = "[";
    // An empty list gives "[]".
    for (std::size_t k = 0; k < items.size(); ++k) s += (k ? ", " : "") + items[k];
    return s + "]";
}

// Rounds up to a multiple of 64, so 65 gives 128 and 64 stays 64.
std::uint64_t roundUp64(std::uint64_t v) { return (v + 63) / 64 * 64; }

template <class T>
void put(std::vector<std::uint8_t>& out, std::uint64_t at, T v) {
    // Copies v's bytes in host order to byte offset at; the caller must have sized out to hold
    // them.
    std::memcpy(out.data() + at, &v, sizeof v);
}

}  // namespace

std::string ModelWriter::type(const std::string& dtype, const Shape& shape) {
    std::vector<std::string> dims;
    // Any negative size is written as "?", so ("fp32", {1, -1}) gives "tensor<fp32, [1, ?]>".
    for (auto d : shape) dims.push_back(d < 0 ? "?" : std::to_string(d));
    return "tensor<" + dtype + ", " + list(dims) + ">";
}

std::string ModelWriter::ints(const std::vector<std::int64_t>& values) {
    std::vector<std::string> items;
    for (auto v : values) items.push_back(std::to_string(v));
    // For example, {2, 3} gives "tensor<int32, [2]>([2, 3])".
    return type("int32", {static_cast<std::int64_t>(values.size())}) + "(" + list(items) + ")";
}

std::string ModelWriter::int32(std::int64_t value) {
    return "int32(" + std::to_string(value) + ")";
}
std::string ModelWriter::fp32(double value) { return "fp32(" + number(value) + ")"; }
std::string ModelWriter::boolean(bool value) {
    return std::string("bool(") + (value ? "true" : "false") + ")";
}

std::string ModelWriter::bools(const std::vector<bool>& values) {
    std::vector<std::string> items;
    for (bool v : values) items.push_back(v ? "true" : "false");
    return type("bool", {static_cast<std::int64_t>(values.size())}) + "(" + list(items) + ")";
}

// The value is written between the quotes exactly as given, with no escaping.
std::string ModelWriter::str(const std::string& value) { return "string(\"" + value + "\")"; }

std::string ModelWriter::tuple(const std::vector<std::string>& names) {
    std::string s = "(";
    for (std::size_t k = 0; k < names.size(); ++k) s += (k ? ", " : "") + names[k];
    return s + ")";
}

// The "main" the constructor made is dropped only when it is the sole function and has no inputs,
// statements or outputs. An empty opset takes the writer's own.
ModelWriter& ModelWriter::function(const std::string& name, const std::string& opset) {
    const Function& first = functions_.front();
    if (functions_.size() == 1 && first.inputs.empty() && first.statements.empty() &&
        first.outputs.empty()) {
        functions_.clear();
    }
    functions_.push_back({name, opset.empty() ? opset_ : opset, {}, {}, {}});
    return *this;
}

ModelWriter& ModelWriter::defaultFunction(const std::string& name) {
    defaultFunction_ = name;
    return *this;
}

ModelWriter& ModelWriter::input(const std::string& name, const std::string& dtype,
                                const Shape& shape) {
    current().inputs.push_back(type(dtype, shape) + " " + name);
    // Recorded here for metadata.json's inputSchema, across all functions; stateInput adds nothing
    // to it.
    inputNames_.push_back(name);
    return *this;
}

ModelWriter& ModelWriter::stateInput(const std::string& name, const std::string& dtype,
                                     const Shape& shape) {
    current().inputs.push_back("state<" + type(dtype, shape) + "> " + name);
    return *this;
}

ModelWriter& ModelWriter::constant(const std::string& name, const std::string& dtype,
                                   const Shape& shape, const std::vector<double>& values) {
    std::vector<std::string> items;
    for (double v : values)
        items.push_back(dtype == "bool" ? (v != 0 ? "true" : "false") : number(v));
    const std::string t = type(dtype, shape);
    // A scalar (empty shape) takes only the first value, and values.at(0) throws when there are
    // none. The number of values is not checked against the shape.
    const std::string value = shape.empty() ? items.at(0) : list(items);
    return raw(t + " " + name + " = const()[name = " + str(name) + ", val = " + t + "(" + value +
               ")];");
}

// The output holds ceil(count · bits / 8) bytes, and paddingBits counts the unused bits of the
// last byte: five uint3 values take 15 bits, so 2 bytes and 1 padding bit. Any dtype not in the
// table, such as the 8-bit float types, is refused with invalid_argument.
std::vector<std::uint8_t> ModelWriter::encode(const std::string& dtype,
                                              const std::vector<float>& values,
                                              std::uint32_t& blobType, std::uint64_t& paddingBits) {
    struct Kind {
        const char* name;
        std::uint32_t blobType;
        int bits;
    };
    static const Kind kinds[] = {
        {"fp16", 1, 16},  {"fp32", 2, 32},   {"uint8", 3, 8},    {"int8", 4, 8},
        {"bf16", 5, 16},  {"int16", 6, 16},  {"uint16", 7, 16},  {"int4", 8, 4},
        {"uint1", 9, 1},  {"uint2", 10, 2},  {"uint4", 11, 4},   {"uint3", 12, 3},
        {"uint6", 13, 6}, {"int32", 14, 32}, {"uint32", 15, 32},
    };
    const Kind* kind = nullptr;
    for (const auto& k : kinds) {
        if (dtype == k.name) kind = &k;
    }
    if (!kind) throw std::invalid_argument("no blob holds " + dtype);
    blobType = kind->blobType;
    const std::uint64_t bits = values.size() * static_cast<std::uint64_t>(kind->bits);
    std::vector<std::uint8_t> out((bits + 7) / 8, 0);
    paddingBits = out.size() * 8 - bits;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const float v = values[k];
        if (dtype == "fp16") {
            put<Float16>(out, 2 * k, static_cast<Float16>(v));
        } else if (dtype == "fp32") {
            put<float>(out, 4 * k, v);
        } else if (dtype == "bf16") {
            // bf16 keeps the top 16 bits of the float's bit pattern, truncating rather than
            // rounding: 1.0f (0x3F800000) gives 0x3F80.
            std::uint32_t b = 0;
            std::memcpy(&b, &v, sizeof b);
            put<std::uint16_t>(out, 2 * k, static_cast<std::uint16_t>(b >> 16));
        } else if (kind->bits >= 8) {
            // The value is truncated toward zero, and the first bits / 8 bytes of the int64 are
            // copied.
            const auto i = static_cast<std::int64_t>(v);
            std::memcpy(out.data() + k * (kind->bits / 8), &i,
                        static_cast<std::size_t>(kind->bits / 8));
        } else {
            // The value is masked to its low bits, so -1 as int4 becomes 0xF. Bit b of element k
            // goes to stream bit k·bits + b, filling each byte from its low bit. uint2 [1, 3]
            // therefore gives byte 0x0D.
            const auto raw =
                static_cast<std::uint32_t>(static_cast<std::int64_t>(v)) & ((1u << kind->bits) - 1);
            for (int b = 0; b < kind->bits; ++b) {
                const std::uint64_t bit = k * static_cast<std::uint64_t>(kind->bits) + b;
                if (raw >> b & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
            }
        }
    }
    return out;
}

ModelWriter& ModelWriter::weight(const std::string& name, const std::string& dtype,
                                 const Shape& shape, const std::vector<float>& values) {
    std::uint32_t blobType = 0;
    std::uint64_t paddingBits = 0;
    const auto bytes = encode(dtype, values, blobType, paddingBits);
    return rawWeight(name, dtype, shape, blobType, bytes, paddingBits);
}

ModelWriter& ModelWriter::rawWeight(const std::string& name, const std::string& dtype,
                                    const Shape& shape, std::uint32_t blobType,
                                    const std::vector<std::uint8_t>& bytes,
                                    std::uint64_t paddingBits) {
    // The blob's 64-byte metadata record starts at nextOffset_, with its data right after it, and
    // the next record starts on the following 64-byte boundary. Starting from 64, past the file
    // header, a 10-byte blob leaves the next record at roundUp64(138) = 192. Weights are found
    // later by first match on name.
    Blob blob{name, dtype, shape, blobType, bytes, paddingBits, nextOffset_};
    nextOffset_ = roundUp64(nextOffset_ + 64 + bytes.size());
    blobs_.push_back(blob);
    return weightReference(name, name);
}

// The literal's offset is that of the blob's metadata record, not of its data, and the path is
// always weights/weight.bin.
std::string ModelWriter::blobLiteral(const std::string& weightName) const {
    for (const auto& b : blobs_) {
        if (b.name != weightName) continue;
        return type(b.dtype, b.shape) +
               "(BLOBFILE(path = " + str("@model_path/weights/weight.bin") + ", offset = uint64(" +
               std::to_string(b.offset) + ")))";
    }
    throw std::invalid_argument("no weight named " + weightName);
}

ModelWriter& ModelWriter::weightReference(const std::string& name, const std::string& weightName) {
    const std::string literal = blobLiteral(weightName);
    for (const auto& b : blobs_) {
        if (b.name != weightName) continue;
        // The constant's type comes from the blob's dtype and shape, so several constants can
        // share one blob.
        return raw(type(b.dtype, b.shape) + " " + name + " = const()[name = " + str(name) +
                   ", val = " + literal + "];");
    }
    throw std::invalid_argument("no weight named " + weightName);
}

ModelWriter& ModelWriter::op(const std::string& name, const std::string& resultType,
                             const std::string& opName, const Args& args) {
    // For example, ("y", "tensor<fp32, [2]>", "relu", {{"x", "x"}}) gives `tensor<fp32, [2]> y =
    // relu(x = x)[name = string("y")];`.
    std::string text = resultType + " " + name + " = " + opName + "(";
    for (std::size_t k = 0; k < args.size(); ++k) {
        text += (k ? ", " : "") + args[k].first + " = " + args[k].second;
    }
    return raw(text + ")[name = " + str(name) + "];");
}

ModelWriter& ModelWriter::raw(const std::string& statement) {
    current().statements.push_back(statement);
    return *this;
}

ModelWriter& ModelWriter::output(const std::string& name) {
    current().outputs.push_back(name);
    return *this;
}

ModelWriter& ModelWriter::metadata(const std::string& key, const std::string& value) {
    metadata_[key] = value;
    return *this;
}

ModelWriter& ModelWriter::inputSchema(const std::string& name, const std::string& key,
                                      const std::string& value) {
    schema_[name][key] = value;
    return *this;
}

std::string ModelWriter::programText() const {
    // The version is 1.3 when there is more than one function and 1.0 otherwise. buildInfo is
    // always the same.
    std::string s = std::string("program(") + (functions_.size() > 1 ? "1.3" : "1.0") +
                    ")\n[buildInfo = dict<string, string>({{\"writer\", \"tests\"}})]\n{\n";
    for (const auto& fn : functions_) {
        s += "    func " + fn.name + "<" + fn.opset + ">(";
        for (std::size_t k = 0; k < fn.inputs.size(); ++k) s += (k ? ", " : "") + fn.inputs[k];
        s += ") {\n";
        for (const auto& st : fn.statements) s += "        " + st + "\n";
        s += "    } -> (";
        for (std::size_t k = 0; k < fn.outputs.size(); ++k) s += (k ? ", " : "") + fn.outputs[k];
        s += ");\n";
    }
    return s + "}\n";
}

std::vector<std::uint8_t> ModelWriter::weightFile() const {
    // nextOffset_ already covers every blob's record, data and alignment gap, and every byte not
    // written below stays zero. The header holds the blob count at 0 and version 2 at 4, matching
    // WeightFile's kVersion.
    std::vector<std::uint8_t> out(nextOffset_, 0);
    put<std::uint32_t>(out, 0, static_cast<std::uint32_t>(blobs_.size()));
    put<std::uint32_t>(out, 4, 2);
    for (const auto& b : blobs_) {
        // Each record holds the sentinel, the blob type, the data size, the data offset (always
        // the record plus 64, kRecordSize) and the padding bits.
        const std::uint64_t dataOffset = b.offset + 64;
        put<std::uint32_t>(out, b.offset, 0xDEADBEEF);
        put<std::uint32_t>(out, b.offset + 4, b.blobType);
        put<std::uint64_t>(out, b.offset + 8, b.bytes.size());
        put<std::uint64_t>(out, b.offset + 16, dataOffset);
        put<std::uint64_t>(out, b.offset + 24, b.paddingBits);
        std::copy(b.bytes.begin(), b.bytes.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(dataOffset));
    }
    return out;
}

// Returns the record offset of the first blob with that name, or throws invalid_argument.
std::uint64_t ModelWriter::weightOffset(const std::string& name) const {
    for (const auto& b : blobs_) {
        if (b.name == name) return b.offset;
    }
    throw std::invalid_argument("no weight named " + name);
}

void ModelWriter::write(const std::filesystem::path& folder) const {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "weights");
    // Each file is truncated and then written whole; a stream failure after the write throws
    // runtime_error naming the path.
    auto save = [](const fs::path& path, const void* data, std::size_t size) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    };
    const std::string program = programText();
    save(folder / "model.mil", program.data(), program.size());
    const auto weights = weightFile();
    save(folder / "weights" / "weight.bin", weights.data(), weights.size());
    const std::string marker = "compiled by tests";
    save(folder / "coremldata.bin", marker.data(), marker.size());

    // metadata.json is a one-element array. Its inputSchema has one entry per declared input, in
    // order, with "name" and "type" set first so that inputSchema() fields can override them.
    // Schema entries for names never declared as inputs are not written.
    nlohmann::json meta = nlohmann::json::object();
    meta["userDefinedMetadata"] = metadata_;
    if (!defaultFunction_.empty()) meta["defaultFunctionName"] = defaultFunction_;
    meta["inputSchema"] = nlohmann::json::array();
    for (const auto& name : inputNames_) {
        nlohmann::json entry = {{"name", name}, {"type", "MultiArray"}};
        if (auto it = schema_.find(name); it != schema_.end()) {
            for (const auto& [k, v] : it->second) entry[k] = v;
        }
        meta["inputSchema"].push_back(entry);
    }
    const std::string json = nlohmann::json::array({meta}).dump(2);
    save(folder / "metadata.json", json.data(), json.size());
}

}  // namespace platform::ml::testing
