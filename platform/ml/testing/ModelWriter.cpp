#include "ml/testing/ModelWriter.hpp"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "ml/MultiArray.hpp"

namespace platform::ml::testing {

namespace {

std::string number(double v) {
    std::ostringstream s;
    s.precision(9);
    s << v;
    return s.str();
}

std::string list(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t k = 0; k < items.size(); ++k) s += (k ? ", " : "") + items[k];
    return s + "]";
}

std::size_t blobBytes(const std::string& dtype) { return dtype == "fp16" ? 2 : 4; }

std::uint64_t roundUp64(std::uint64_t v) { return (v + 63) / 64 * 64; }

template <class T>
void put(std::vector<std::uint8_t>& out, std::uint64_t at, T v) {
    std::memcpy(out.data() + at, &v, sizeof v);
}

}  // namespace

std::string ModelWriter::type(const std::string& dtype, const Shape& shape) {
    std::vector<std::string> dims;
    for (auto d : shape) dims.push_back(d < 0 ? "?" : std::to_string(d));
    return "tensor<" + dtype + ", " + list(dims) + ">";
}

std::string ModelWriter::ints(const std::vector<std::int64_t>& values) {
    std::vector<std::string> items;
    for (auto v : values) items.push_back(std::to_string(v));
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

std::string ModelWriter::str(const std::string& value) { return "string(\"" + value + "\")"; }

std::string ModelWriter::tuple(const std::vector<std::string>& names) {
    std::string s = "(";
    for (std::size_t k = 0; k < names.size(); ++k) s += (k ? ", " : "") + names[k];
    return s + ")";
}

ModelWriter& ModelWriter::input(const std::string& name, const std::string& dtype,
                                const Shape& shape) {
    inputs_.push_back(type(dtype, shape) + " " + name);
    inputNames_.push_back(name);
    return *this;
}

ModelWriter& ModelWriter::stateInput(const std::string& name, const std::string& dtype,
                                     const Shape& shape) {
    inputs_.push_back("state<" + type(dtype, shape) + "> " + name);
    return *this;
}

ModelWriter& ModelWriter::constant(const std::string& name, const std::string& dtype,
                                   const Shape& shape, const std::vector<double>& values) {
    std::vector<std::string> items;
    for (double v : values)
        items.push_back(dtype == "bool" ? (v != 0 ? "true" : "false") : number(v));
    const std::string t = type(dtype, shape);
    const std::string value = shape.empty() ? items.at(0) : list(items);
    return raw(t + " " + name + " = const()[name = " + str(name) + ", val = " + t + "(" + value +
               ")];");
}

ModelWriter& ModelWriter::weight(const std::string& name, const std::string& dtype,
                                 const Shape& shape, const std::vector<float>& values) {
    if (dtype != "fp16" && dtype != "fp32") throw std::invalid_argument("weights are fp16 or fp32");
    Blob blob{name, dtype, shape, values, nextOffset_};
    nextOffset_ = roundUp64(nextOffset_ + 64 + values.size() * blobBytes(dtype));
    blobs_.push_back(blob);
    return weightReference(name, name);
}

ModelWriter& ModelWriter::weightReference(const std::string& name, const std::string& weightName) {
    for (const auto& b : blobs_) {
        if (b.name != weightName) continue;
        const std::string t = type(b.dtype, b.shape);
        return raw(t + " " + name + " = const()[name = " + str(name) + ", val = " + t +
                   "(BLOBFILE(path = " + str("@model_path/weights/weight.bin") +
                   ", offset = uint64(" + std::to_string(b.offset) + ")))];");
    }
    throw std::invalid_argument("no weight named " + weightName);
}

ModelWriter& ModelWriter::op(const std::string& name, const std::string& resultType,
                             const std::string& opName, const Args& args) {
    std::string text = resultType + " " + name + " = " + opName + "(";
    for (std::size_t k = 0; k < args.size(); ++k) {
        text += (k ? ", " : "") + args[k].first + " = " + args[k].second;
    }
    return raw(text + ")[name = " + str(name) + "];");
}

ModelWriter& ModelWriter::raw(const std::string& statement) {
    statements_.push_back(statement);
    return *this;
}

ModelWriter& ModelWriter::output(const std::string& name) {
    outputs_.push_back(name);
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
    std::string s =
        "program(1.0)\n[buildInfo = dict<string, string>({{\"writer\", \"tests\"}})]\n{\n";
    s += "    func main<" + opset_ + ">(";
    for (std::size_t k = 0; k < inputs_.size(); ++k) s += (k ? ", " : "") + inputs_[k];
    s += ") {\n";
    for (const auto& st : statements_) s += "        " + st + "\n";
    s += "    } -> (";
    for (std::size_t k = 0; k < outputs_.size(); ++k) s += (k ? ", " : "") + outputs_[k];
    return s + ");\n}\n";
}

std::vector<std::uint8_t> ModelWriter::weightFile() const {
    std::vector<std::uint8_t> out(nextOffset_, 0);
    put<std::uint32_t>(out, 0, static_cast<std::uint32_t>(blobs_.size()));
    put<std::uint32_t>(out, 4, 2);
    for (const auto& b : blobs_) {
        const std::uint64_t dataOffset = b.offset + 64;
        put<std::uint32_t>(out, b.offset, 0xDEADBEEF);
        put<std::uint32_t>(out, b.offset + 4, b.dtype == "fp16" ? 1 : 2);
        put<std::uint64_t>(out, b.offset + 8, b.values.size() * blobBytes(b.dtype));
        put<std::uint64_t>(out, b.offset + 16, dataOffset);
        for (std::size_t k = 0; k < b.values.size(); ++k) {
            if (b.dtype == "fp16") {
                put<Float16>(out, dataOffset + 2 * k, static_cast<Float16>(b.values[k]));
            } else {
                put<float>(out, dataOffset + 4 * k, b.values[k]);
            }
        }
    }
    return out;
}

std::uint64_t ModelWriter::weightOffset(const std::string& name) const {
    for (const auto& b : blobs_) {
        if (b.name == name) return b.offset;
    }
    throw std::invalid_argument("no weight named " + name);
}

void ModelWriter::write(const std::filesystem::path& folder) const {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "weights");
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

    nlohmann::json meta = nlohmann::json::object();
    meta["userDefinedMetadata"] = metadata_;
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
