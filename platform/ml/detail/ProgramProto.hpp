#pragma once
// The program's messages as the package compiler decodes them: element types, value types,
// values (immediate or in a blob file) and map entries, read from the root model file as views
// into its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/detail/CompileSupport.hpp"
#include "ml/detail/ProtoReader.hpp"

namespace platform::ml::detail::package_compiler {

using Field = ProtoReader::Field;

// Element types of the program: their number, text word and how immediates hold them.
struct DataTypeInfo {
    std::uint64_t number;
    const char* word;
    enum Kind { boolean, string, floating, integer } kind;
    int bits;
    bool isSigned;
};

// The element type of that number; refuses one this compiler does not know.
const DataTypeInfo& dataType(std::uint64_t number);

struct TensorType {
    std::uint64_t dataType = 0;
    std::int64_t rank = 0;
    std::vector<std::optional<std::uint64_t>> dims;  // none: unknown
    bool variadic = false;
};

struct ValueType {
    enum class Kind { none, tensor, list, tuple, dictionary, state } kind = Kind::none;
    TensorType tensor;             // tensor, and the tensor a state wraps
    std::vector<ValueType> parts;  // dictionary: key and value types
};

struct Value {
    ValueType type;
    enum class Kind { none, immediate, blob } kind = Kind::none;
    std::string_view immediate;  // the ImmediateValue message
    std::string_view fileName;
    std::uint64_t offset = 0;
    std::size_t at = 0;  // byte offset, for messages
};

struct NamedType {
    std::string_view name;
    ValueType type;
};

// A length-delimited field's bytes (any other wire type is a malformed file).
std::string_view bytesOf(const ProtoReader& r, const Field& f);
void readTensorType(ProtoReader r, TensorType& t, Budget& budget);
void readValueType(ProtoReader r, ValueType& t, Budget& budget);
Value readValue(ProtoReader r, std::size_t at, Budget& budget);
NamedType readNamedType(ProtoReader r, Budget& budget);
// A map entry: key (field 1) and the value's field (field 2, absent: empty).
std::pair<std::string_view, Field> entry(ProtoReader r);

// Keeps, of entries with the same key, the last (as map fields read), sorted by key.
template <class T>
void lastWins(std::vector<std::pair<std::string_view, T>>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, T>> kept;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k + 1 < entries.size() && entries[k + 1].first == entries[k].first) continue;
        kept.push_back(std::move(entries[k]));
    }
    entries = std::move(kept);
}

}  // namespace platform::ml::detail::package_compiler
