/*
 * Builds a test model package by writing the protobuf wire format by hand. `Message` collects
 * encoded bytes, and the free functions turn types, tensors, argument values and statements into
 * nested Messages. `PackageWriter` re-parses the `ModelWriter`'s program text and assembles the
 * model description and program into one root message. It also produces the manifest JSON and the
 * weight bytes, and `write` saves all three under the package folder. `topLevelFields` goes the
 * other way, splitting a serialized message back into its raw top-level fields by number.
 */
#include "ml/testing/PackageWriter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "accel/Half.hpp"
#include "ml/detail/ProgramText.hpp"
#include "ml/detail/ProtoReader.hpp"

namespace platform::ml::testing {

// Named rather than anonymous: unity builds put other files' file-local names beside these.
namespace package_writer {

using detail::ArgValue;
using detail::ElemType;
using detail::TypeSpec;

// A message being written in the protobuf wire format.
class Message {
  public:
    // Wire type 0: the key, then the value in base 128. For example, field 1 with value 300 gives
    // the bytes 0x08 0xAC 0x02.
    Message& varint(std::uint32_t field, std::uint64_t v) {
        key(field, 0);
        raw(v);
        return *this;
    }
    // Wire type 2 (length-delimited): the key, the byte count as a varint, then the bytes
    // themselves. Strings and nested messages both use this.
    Message& bytes(std::uint32_t field, std::string_view v) {
        key(field, 2);
        raw(v.size());
        out_ += v;
        return *this;
    }
    // Embeds the bytes `m` holds at the time of the call, so anything added to `m` afterwards is
    // not included.
    Message& message(std::uint32_t field, const Message& m) { return bytes(field, m.out_); }
    // Packed repeated scalars.
    Message& packedVarints(std::uint32_t field, const std::vector<std::uint64_t>& values) {
        // The values go back to back into a scratch message with no keys, which is then wrapped as
        // one length-delimited field. An empty list still writes the field, with length 0.
        Message m;
        for (auto v : values) m.raw(v);
        return bytes(field, m.out_);
    }
    // A map entry: key and message value.
    Message& entry(std::uint32_t field, std::string_view key, const Message& value) {
        // A map entry is a small message holding the key in field 1 and the value in field 2.
        return message(field, Message().bytes(1, key).message(2, value));
    }
    const std::string& str() const { return out_; }

  private:
    // The field number is shifted left by 3 and the wire type fills the low bits. Field 502
    // becomes 4016, which encodes as a two-byte varint.
    void key(std::uint32_t field, int type) { raw((std::uint64_t{field} << 3) | type); }
    void raw(std::uint64_t v) {
        do {
            // Writes seven bits per byte, low bits first, and sets the high bit while more bits
            // follow. The do-while writes one 0x00 byte for zero. A negative value cast to 64 bits
            // takes ten bytes.
            out_ += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
            v >>= 7;
        } while (v);
    }
    std::string out_;
};

int dataTypeNumber(const TypeSpec& t) {
    // The string flag is checked before the element type, so a string type's `elem` is ignored.
    // That is why string types are built as `scalarType(fp32, true)`.
    if (t.isString) return 2;
    switch (t.elem) {
        case ElemType::boolean:
            return 1;
        case ElemType::fp16:
            return 10;
        case ElemType::fp32:
            return 11;
        case ElemType::bf16:
            return 13;
        case ElemType::int8:
            return 21;
        case ElemType::int16:
            return 22;
        case ElemType::int32:
            return 23;
        case ElemType::int64:
            return 24;
        case ElemType::int4:
            return 25;
        case ElemType::uint8:
            return 31;
        case ElemType::uint16:
            return 32;
        case ElemType::uint32:
            return 33;
        case ElemType::uint64:
            return 34;
        case ElemType::uint4:
            return 35;
        case ElemType::uint2:
            return 36;
        case ElemType::uint1:
            return 37;
        case ElemType::uint6:
            return 38;
        case ElemType::uint3:
            return 39;
    }
    // Reached for any element type the switch does not list.
    throw std::invalid_argument("no data type for " + t.describe());
}

// Writes field 1 as the data type, field 2 as the rank (omitted for rank 0) and one field-3
// message per dimension. A known size is nested as a varint; an unknown size is an empty field-2
// message. For example, dims {2, ?} give rank 2, a constant 2 and an unknown dimension.
Message tensorType(const TypeSpec& t) {
    Message m;
    m.varint(1, static_cast<std::uint64_t>(dataTypeNumber(t)));
    if (!t.dims.empty()) m.varint(2, t.dims.size());
    for (const auto& d : t.dims) {
        Message dim;
        if (d) {
            dim.message(1, Message().varint(1, static_cast<std::uint64_t>(*d)));
        } else {
            dim.message(2, Message());
        }
        m.message(3, dim);
    }
    return m;
}

Message valueType(const TypeSpec& t) {
    TypeSpec inner = t;
    inner.isState = false;
    if (t.isState) {
        // A state type wraps the plain tensor type in three more layers under field 5. Without the
        // state flag, the tensor type sits directly in field 1.
        return Message().message(5, Message().message(1, Message().message(1, tensorType(inner))));
    }
    return Message().message(1, tensorType(inner));
}

Message namedType(const std::string& name, const TypeSpec& t) {
    return Message().bytes(1, name).message(2, valueType(t));
}

// Only the element and string flag are set, so the dims stay empty and `tensorType` writes no
// rank.
TypeSpec scalarType(ElemType elem, bool isString = false) {
    TypeSpec t;
    t.elem = elem;
    t.isString = isString;
    return t;
}

TypeSpec typeOf(const detail::Tensor& tensor) {
    TypeSpec t = scalarType(tensor.type);
    t.isTensor = true;
    // Every shape entry becomes a known dimension, so a literal's type never has an unknown size.
    for (auto d : tensor.shape) t.dims.emplace_back(d);
    return t;
}

// Elements as the converter stores them: little-endian bytes for half floats, 8-bit and 32-bit
// unsigned integers and the packed sub-byte types; number lists for the rest.
Message tensorValue(const detail::Tensor& t) {
    const std::int64_t n = t.count();
    auto bytesOf = [&](int bits) {
        // Packs each element into `bits` bits, lowest bit first and running across byte
        // boundaries, rounding the byte count up. For example, three uint4 elements take 12 bits,
        // so 2 bytes; element 1 fills bits 4–7 of byte 0.
        std::string out(static_cast<std::size_t>((n * bits + 7) / 8), '\0');
        for (std::int64_t k = 0; k < n; ++k) {
            std::uint64_t raw = 0;
            if (t.type == ElemType::fp16) {
                raw = accel::floatToHalf(t.f[k]);
            } else if (t.type == ElemType::bf16) {
                // The upper 16 bits of the float's bit pattern, with the lower bits dropped rather
                // than rounded.
                raw = std::bit_cast<std::uint32_t>(t.f[k]) >> 16;
            } else {
                // Sign-extends through int64. An int8 of -1 has every bit set, and only its low 8
                // bits are copied, giving 0xFF.
                raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.i[k]));
            }
            for (int b = 0; b < bits; ++b) {
                const std::int64_t bit = k * bits + b;
                // The buffer starts zeroed, so only 1-bits need setting.
                if (raw >> b & 1) out[bit / 8] = static_cast<char>(out[bit / 8] | (1 << (bit % 8)));
            }
        }
        return Message().bytes(7, Message().bytes(1, out).str());
    };
    // With `widen`, integers are sign-extended, so a negative int32 becomes a ten-byte varint.
    // Without it, each value becomes 0 or 1 for booleans. `field` chooses which typed list the
    // values go into.
    auto varints = [&](int field, bool widen) {
        std::vector<std::uint64_t> values;
        for (std::int64_t k = 0; k < n; ++k) {
            values.push_back(widen ? static_cast<std::uint64_t>(static_cast<std::int64_t>(t.i[k]))
                                   : static_cast<std::uint64_t>(t.i[k] != 0));
        }
        return Message().message(field, Message().packedVarints(1, values));
    };
    switch (t.type) {
        case ElemType::fp32: {
            std::string floats(static_cast<std::size_t>(n) * 4, '\0');
            // An empty literal has no data to copy from (its vector may hold no buffer).
            if (!floats.empty()) std::memcpy(floats.data(), t.f.data(), floats.size());
            return Message().message(1, Message().bytes(1, floats));
        }
        case ElemType::fp16:
        case ElemType::bf16:
            return bytesOf(16);
        case ElemType::int8:
        case ElemType::uint8:
            return bytesOf(8);
        case ElemType::uint32:
            return bytesOf(32);
        case ElemType::int16:
        case ElemType::uint16:
        case ElemType::int32:
            return varints(2, true);
        case ElemType::int64:
        case ElemType::uint64:
            return varints(5, true);
        case ElemType::boolean:
            return varints(3, false);
        default:
            // The remaining element types are the sub-byte ones, and `subByteBits` gives their
            // width.
            return bytesOf(detail::subByteBits(t.type));
    }
}

// A literal carries its type in field 2. Tensors and strings carry their value inline in field 3,
// with a string's text nested under field 4. A blob instead refers to the weight file by `text`
// and `blobOffset` in field 5. Variables and tuples cannot be literals and throw.
Message literal(const ArgValue& v) {
    switch (v.kind) {
        case ArgValue::Kind::tensor:
            return Message()
                .message(2, valueType(typeOf(*v.tensor)))
                .message(3, Message().message(1, tensorValue(*v.tensor)));
        case ArgValue::Kind::string:
            return Message()
                .message(2, valueType(scalarType(ElemType::fp32, true)))
                .message(3, Message().message(1, Message().message(4, Message().bytes(1, v.text))));
        case ArgValue::Kind::blob:
            return Message()
                .message(2, valueType(v.blobType))
                .message(5, Message().bytes(1, v.text).varint(2, v.blobOffset));
        default:
            throw std::invalid_argument("a package holds no literal of this kind");
    }
}

Message binding(const ArgValue& v) {
    // A variable is bound by name in field 1; any other value is inlined as a literal in field 2.
    if (v.kind == ArgValue::Kind::variable) return Message().bytes(1, v.name);
    // `operation` expands only one tuple level, so a tuple reaching this point is nested.
    if (v.kind == ArgValue::Kind::tuple) throw std::invalid_argument("a tuple inside a tuple");
    return Message().message(2, literal(v));
}

Message operation(const detail::Statement& st) {
    Message op;
    op.bytes(1, st.op);
    // Each argument becomes a map entry whose value lists one binding per tuple item, or a single
    // binding for any other value.
    for (const auto& [key, v] : st.args) {
        Message argument;
        if (v.kind == ArgValue::Kind::tuple) {
            for (const auto& item : v.items) argument.message(1, binding(item));
        } else {
            argument.message(1, binding(v));
        }
        op.entry(2, key, argument);
    }
    for (const auto& [name, type] : st.results) op.message(3, namedType(name, type));
    for (const auto& [key, v] : st.attributes) {
        // Attributes go into the field-5 map and must be literals, so variables and tuples are
        // refused.
        if (v.kind == ArgValue::Kind::variable || v.kind == ArgValue::Kind::tuple) {
            throw std::invalid_argument("attribute " + key + " of " + st.label() +
                                        " is not a literal");
        }
        op.entry(5, key, literal(v));
    }
    return op;
}

// The text operation set "iosNN" and the package's name for it.
int opsetNumber(const std::string& opset) {
    // `rfind` from position 0 is a prefix test. `stoi` throws on a suffix with no leading digits,
    // such as "iosX". Only 15 to 18 and 26 are accepted, so "ios16" gives 16.
    if (opset.rfind("ios", 0) == 0) {
        const int n = std::stoi(opset.substr(3));
        if (n >= 15 && n <= 18) return n;
        if (n == 26) return n;
    }
    throw std::invalid_argument("no package operation set for " + opset);
}

std::string packageOpset(const std::string& opset) {
    const int n = opsetNumber(opset);
    // The suffix is n - 10 for 15 to 18 (ios17 gives 7) and 9 for ios26.
    return "CoreML" + std::to_string(n == 26 ? 9 : n - 10);
}

// The array feature of a program type; flexibility and the optional flag from the writer's
// input schema entries.
Message arrayFeature(const TypeSpec& t, const std::map<std::string, std::string>* schema,
                     bool& optional) {
    Message array;
    std::vector<std::uint64_t> shape;
    for (const auto& d : t.dims) {
        // An unknown size is written as 1 in the default shape, and the shape field is omitted for
        // rank 0.
        shape.push_back(static_cast<std::uint64_t>(d.value_or(1)));
    }
    if (!shape.empty()) array.packedVarints(1, shape);
    // Chooses the array type constant for fp16, fp32 and int8; every other element type gets the
    // last one.
    const int type = t.elem == ElemType::fp16   ? 65552
                     : t.elem == ElemType::fp32 ? 65568
                     : t.elem == ElemType::int8 ? 131080
                                                : 131104;
    array.varint(2, static_cast<std::uint64_t>(type));
    // Without a schema, `optional` keeps whatever the caller set.
    if (!schema) return array;
    for (const auto& [key, value] : *schema) {
        // Every value is parsed as JSON, `isOptional` included, so a value that is not JSON throws
        // from the parser. The flag itself compares the raw text with "1".
        const nlohmann::json json = nlohmann::json::parse(value);
        if (key == "isOptional") {
            optional = value == "1";
        } else if (key == "enumeratedShapes") {
            Message shapes;
            // Each shape is a JSON array of sizes, and each one becomes a field-1 entry of the
            // field-21 message.
            for (const auto& s : json) {
                std::vector<std::uint64_t> sizes;
                for (const auto& d : s)
                    sizes.push_back(static_cast<std::uint64_t>(d.get<std::int64_t>()));
                shapes.message(1, Message().packedVarints(1, sizes));
            }
            array.message(21, shapes);
        } else if (key == "shapeRange") {
            Message ranges;
            for (const auto& r : json) {
                ranges.message(
                    1, Message()
                           .varint(1, r.at(0).get<std::uint64_t>())
                           .varint(2, static_cast<std::uint64_t>(r.at(1).get<std::int64_t>())));
            }
            array.message(31, ranges);
        } else {
            throw std::invalid_argument("a package describes no input " + key);
        }
    }
    return array;
}

}  // namespace package_writer

// Keeps a reference to `model`, which must outlive this writer.
PackageWriter::PackageWriter(const ModelWriter& model, int specificationVersion)
    : model_(model), specification_(specificationVersion) {
    using namespace package_writer;
    // Starts at 6, and each function's operation set can raise it: ios15 gives 6 up to ios18
    // giving 9, and ios26 gives 10. An unknown set throws here only when the version is derived.
    if (specification_ == 0) {
        int spec = 6;
        for (const auto& fn : model.functions_) {
            const int n = opsetNumber(fn.opset);
            spec = std::max(spec, n == 26 ? 10 : n - 9);
        }
        if (model.functions_.size() > 1) spec = std::max(spec, 9);
        specification_ = spec;
    }
}

std::string PackageWriter::manifest() const {
    // The root item is always listed; the weights item is added only when there are blobs. The
    // paths are relative to the package's Data folder, where `write` puts the files. `dump(4)`
    // indents by four spaces.
    nlohmann::json items = {
        {kRootItem,
         {{"author", kAuthor},
          {"description", "Model specification"},
          {"name", "model.mlmodel"},
          {"path", std::string(kAuthor) + "/model.mlmodel"}}},
    };
    if (!model_.blobs_.empty()) {
        items[kWeightsItem] = {{"author", kAuthor},
                               {"description", "Model weights"},
                               {"name", "weights"},
                               {"path", std::string(kAuthor) + "/weights"}};
    }
    return nlohmann::json({{"fileFormatVersion", "1.0.0"},
                           {"itemInfoEntries", items},
                           {"rootModelIdentifier", kRootItem}})
        .dump(4);
}

std::string PackageWriter::weightBytes() const {
    if (model_.blobs_.empty()) return {};
    const auto bytes = model_.weightFile();
    return std::string(bytes.begin(), bytes.end());
}

std::string PackageWriter::modelBytes() const {
    using namespace package_writer;
    // The package is built from the program text itself, re-parsed here, not from the
    // `ModelWriter`'s own structures.
    const detail::Program parsed = detail::parseProgram(model_.programText());

    // Features of a function: inputs and states from its signature, outputs typed as their
    // statements declare them.
    auto features = [&](const detail::Function& fn, Message& into, std::uint32_t inputField,
                        std::uint32_t outputField, std::uint32_t stateField) {
        for (const auto& in : fn.inputs) {
            // Schema entries are looked up by input name alone, so same-named inputs of different
            // functions share one entry.
            auto schema = model_.schema_.find(in.name);
            bool optional = false;
            Message array = arrayFeature(
                in.type, schema == model_.schema_.end() ? nullptr : &schema->second, optional);
            Message type;
            if (in.type.isState) {
                // A state input wraps its array in field 8 and then field 1; a plain input puts it
                // in field 5. Field 1000 marks the input optional.
                type.message(8, Message().message(1, array));
            } else {
                type.message(5, array);
            }
            if (optional) type.varint(1000, 1);
            into.message(in.type.isState ? stateField : inputField,
                         Message().bytes(1, in.name).message(3, type));
        }
        for (const auto& name : fn.outputs) {
            const TypeSpec* declared = nullptr;
            // Searches the inputs first, then every statement, and the last match wins, so a later
            // statement overrides earlier ones and any input.
            for (const auto& in : fn.inputs) {
                if (in.name == name) declared = &in.type;
            }
            for (const auto& st : fn.body) {
                for (const auto& [result, type] : st.results) {
                    if (result == name) declared = &type;
                }
            }
            if (!declared) throw std::invalid_argument("output " + name + " is never declared");
            // Outputs of flexible shape carry no shape.
            TypeSpec type = *declared;
            // A type that is not fully known has its dims cleared, so the output carries no shape
            // at all.
            if (!type.fullyKnown()) type.dims.clear();
            bool optional = false;
            const Message array = arrayFeature(type, nullptr, optional);
            into.message(outputField,
                         Message().bytes(1, name).message(3, Message().message(5, array)));
        }
    };

    Message description;
    // One function writes its features straight into the description. Several functions each get a
    // field-20 message with their name and different field numbers.
    if (parsed.functions.size() == 1) {
        features(parsed.functions[0], description, 1, 10, 13);
    } else {
        for (const auto& fn : parsed.functions) {
            Message function;
            function.bytes(1, fn.name);
            features(fn, function, 2, 3, 6);
            description.message(20, function);
        }
    }
    if (!model_.defaultFunction_.empty()) description.bytes(21, model_.defaultFunction_);
    Message metadata;
    for (const auto& [key, value] : model_.metadata_) {
        metadata.message(100, Message().bytes(1, key).bytes(2, value));
    }
    // The metadata message is written even when there are no entries.
    description.message(100, metadata);

    Message program;
    program.varint(1, 1);
    // Each function holds its inputs in field 1, its package operation set in field 2, and a map
    // from that set to a block in field 3. The block lists the output names, then the operations
    // in statement order.
    for (const auto& fn : parsed.functions) {
        const std::string opset = packageOpset(fn.opset);
        Message function;
        for (const auto& in : fn.inputs) function.message(1, namedType(in.name, in.type));
        function.bytes(2, opset);
        Message block;
        for (const auto& name : fn.outputs) block.bytes(2, name);
        for (const auto& st : fn.body) block.message(3, operation(st));
        function.entry(3, opset, block);
        program.entry(2, fn.name, function);
    }
    // The writer's build information, as converters record theirs.
    const TypeSpec text = scalarType(ElemType::fp32, true);
    // Builds a string-to-string dictionary type, then a value holding the single pair
    // writer→tests. The result is attached as the program's "buildInfo" attribute.
    Message dictType;
    dictType.message(4, Message().message(1, valueType(text)).message(2, valueType(text)));
    auto stringValue = [&](const std::string& s) {
        return Message()
            .message(2, valueType(text))
            .message(3, Message().message(1, Message().message(4, Message().bytes(1, s))));
    };
    Message pairs;
    pairs.message(1, Message().message(1, stringValue("writer")).message(2, stringValue("tests")));
    program.entry(4, "buildInfo",
                  Message().message(2, dictType).message(3, Message().message(4, pairs)));

    // Top level: the specification version in field 1, the description in field 2 and the program
    // in field 502.
    return Message()
        .varint(1, static_cast<std::uint64_t>(specification_))
        .message(2, description)
        .message(502, program)
        .str();
}

void PackageWriter::write(const std::filesystem::path& package) const {
    namespace fs = std::filesystem;
    // Existing files are truncated and overwritten. The manifest is saved first, so a later
    // failure leaves the earlier files in place.
    const fs::path folder = package / "Data" / kAuthor;
    fs::create_directories(folder);
    auto save = [](const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The stream's state covers both a failed open and a failed write.
        if (!out) throw std::runtime_error("cannot write " + path.string());
    };
    save(package / "Manifest.json", manifest());
    save(folder / "model.mlmodel", modelBytes());
    if (!model_.blobs_.empty()) {
        fs::create_directories(folder / "weights");
        save(folder / "weights" / "weight.bin", weightBytes());
    }
}

std::map<std::uint32_t, std::string> topLevelFields(const std::string& message) {
    // Each field runs from its key to the next one's.
    std::vector<std::pair<std::uint32_t, std::size_t>> starts;
    detail::ProtoReader reader(message, "the message");
    detail::ProtoReader::Field field;
    while (reader.next(field)) starts.emplace_back(field.number, field.offset);
    std::map<std::uint32_t, std::string> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const auto [number, start] = starts[k];
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1].second : message.size();
        // Each slice runs from one key to the next, so it includes the key and its payload. Fields
        // sharing a number are joined in order: for fields 1, 2, 1, `out[1]` holds the first and
        // third fields. An empty message gives an empty map.
        out[number] += message.substr(start, end - start);
    }
    return out;
}

}  // namespace platform::ml::testing
