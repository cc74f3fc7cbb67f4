/*
 * Turns the typed values of a parsed program into literal text: type spellings, scalar and tensor
 * literals, blob references and dictionaries, each checked as it goes. Any problem is reported
 * through the root reader's fail at the value's offset. valueText is the entry point and sends
 * each value to blob, dictionary or immediate printing. For immediate tensors, elements reads the
 * nested messages through ProtoReader and passes each raw number to floatElement or intElement,
 * which check its range and format it. Element and blob text is charged to the shared Budget, and
 * blobs_ gathers each distinct blob file name across calls.
 */
#include "ml/detail/ValuePrinter.hpp"

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "accel/Half.hpp"
#include "ml/detail/Tensor.hpp"

namespace platform::ml::detail::package_compiler {

// The first character must be a letter or underscore, and the rest may be letters, digits,
// underscores or dots, so "a.b" and "a." pass while "1x", ".a" and the empty string fail.
bool isIdentifier(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
        return false;
    }
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    }
    return true;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Used here for 64-bit signed and unsigned integers, whose decimal text fits well within the
// 64-byte buffer, so result.ptr always marks the end of the written digits.
template <class T>
std::string numberText(T v) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// A floating value as a C hexadecimal float, as compiled programs write them.
template <class T>
std::string hexFloat(T v) {
    // NaN and the infinities are spelled as words because hex to_chars has no hex-float form for
    // them; the sign of a NaN is dropped.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[64];
    // The magnitude is formatted without a prefix and the sign and "0x" are added by hand, so 1.5
    // gives "0x1.8p+0" and -0.0 keeps its sign as "-0x0p+0" through signbit.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::hex);
    return std::string(std::signbit(v) ? "-0x" : "0x") + std::string(buffer, result.ptr);
}

// root_ is a copy of the reader, but budget_ is a reference, so the Budget must outlive this
// printer.
ValuePrinter::ValuePrinter(const ProtoReader& root, bool legacy, Budget& budget)
    : root_(root), legacy_(legacy), budget_(budget) {}

// Only the first 64 characters of a bad name go into the message.
void ValuePrinter::checkName(std::string_view name, const std::string& what, std::size_t at) {
    if (!isIdentifier(name)) {
        root_.fail(what + " '" + shown(name.substr(0, 64)) + "' is not a valid name", at);
    }
}

// Dictionaries recurse into parts 0 (key) and 1 (value), and at throws if fewer than two are
// present; for example, a dict whose value is a rank-1 tensor of three elements prints as "dict<K,
// tensor<V, [3]>>".
std::string ValuePrinter::typeText(const ValueType& t, std::size_t at) {
    switch (t.kind) {
        case ValueType::Kind::tensor:
            return tensorTypeText(t.tensor, at);
        case ValueType::Kind::state:
            return "state<" + tensorTypeText(t.tensor, at) + ">";
        case ValueType::Kind::dictionary:
            return "dict<" + typeText(t.parts.at(0), at) + ", " + typeText(t.parts.at(1), at) + ">";
        case ValueType::Kind::list:
            root_.fail("list values are not supported", at);
        case ValueType::Kind::tuple:
            root_.fail("tuple values are not supported", at);
        case ValueType::Kind::none:
            break;
    }
    root_.fail("a value without a type", at);
}

// The dims of a tensor type, checked.
void ValuePrinter::checkTensorType(const TensorType& t, std::size_t at) {
    (void)dataType(t.dataType);
    // The checks run in order, so an unknown rank is reported before a variadic shape or a rank
    // and dimension count that disagree.
    if (t.rank < 0) root_.fail("a tensor of unknown rank", at);
    if (t.variadic) root_.fail("a tensor with any number of dimensions", at);
    if (static_cast<std::uint64_t>(t.rank) != t.dims.size()) {
        root_.fail("a tensor of rank " + std::to_string(t.rank) + " with " +
                       std::to_string(t.dims.size()) + " dimensions",
                   at);
    }
    // Unknown dimensions (empty optionals) pass here; only known ones are bounded by
    // kMaxDimension.
    for (const auto& d : t.dims) {
        if (d && *d > static_cast<std::uint64_t>(kMaxDimension)) {
            root_.fail("dimension " + std::to_string(*d) + " is too large", at);
        }
    }
}

std::string ValuePrinter::tensorTypeText(const TensorType& t, std::size_t at) {
    checkTensorType(t, at);
    const std::string word = dataType(t.dataType).word;
    // Only rank 0 in the newer spelling prints the bare element word; legacy rank 0 prints
    // "tensor<W, []>", and dims {2, unknown} print "tensor<W, [2, ?]>".
    if (t.dims.empty() && !legacy_) return word;
    std::string s = "tensor<" + word + ", [";
    for (std::size_t k = 0; k < t.dims.size(); ++k) {
        if (k) s += ", ";
        s += t.dims[k] ? std::to_string(*t.dims[k]) : "?";
    }
    return s + "]>";
}

// A scalar of the text's spelling: int32(1), or tensor<int32, []>(1) in older programs.
std::string ValuePrinter::scalarText(const char* word, const std::string& value) const {
    // With word "uint64" and value "7" this gives "uint64(7)", or "tensor<uint64, []>(7)" when
    // legacy.
    return (legacy_ ? std::string("tensor<") + word + ", []>" : std::string(word)) + "(" + value +
           ")";
}

// The elements of an immediate tensor value, as text.
std::vector<std::string> ValuePrinter::elements(const TensorType& t, std::string_view immediate,
                                                std::size_t at) {
    // count is the product of the known dims: 1 for rank 0 and 0 if any dim is 0, with overflow of
    // the product reported as failure.
    const DataTypeInfo& info = dataType(t.dataType);
    std::uint64_t count = 1;
    for (const auto& d : t.dims) {
        if (!d) root_.fail("a literal of unknown shape", at);
        if (__builtin_mul_overflow(count, *d, &count)) root_.fail("a literal too large", at);
    }
    // The tensor among the immediate's members (the last one set wins).
    std::optional<Field> tensor;
    ProtoReader reader = immediateReader(immediate, at);
    Field f;
    int member = 0;
    // Fields 1 to 4 are the immediate's alternatives; member remembers which came last, and only
    // member 1 is accepted below as tensor content.
    while (reader.next(f)) {
        if (f.number >= 1 && f.number <= 4) {
            member = static_cast<int>(f.number);
            tensor = f;
        }
    }
    if (member == 2 || member == 3) root_.fail("tuple and list values are not supported", at);
    if (member == 4) root_.fail("a dictionary value where a tensor belongs", at);
    if (!tensor) root_.fail("an immediate value without content", at);

    // The list the tensor's elements are in (the last one set wins).
    ProtoReader tv = reader.nested(*tensor);
    std::optional<Field> list;
    // Fields 1 to 7 of the tensor message each hold one element list, and the field number of the
    // last one seen chooses how its contents are decoded.
    while (tv.next(f)) {
        if (f.number >= 1 && f.number <= 7) list = f;
    }
    std::vector<std::string> out;
    // Reports the expected element count against the number n actually found.
    const auto wrongCount = [&](std::uint64_t n) {
        root_.fail("a literal of " + std::to_string(count) + " elements holds " + std::to_string(n),
                   at);
    };
    // A tensor with no list is accepted only when it should hold zero elements, for example when
    // one dim is 0.
    if (!list) {
        if (count != 0) wrongCount(0);
        return out;
    }
    ProtoReader values = tv.nested(*list);
    const std::uint32_t kind = list->number;
    // In list kind 4 each field 1 is one string element, quoted and charged one at a time.
    if (kind == 4) {
        if (info.kind != DataTypeInfo::string) root_.fail("strings in a numeric literal", at);
        while (values.next(f)) {
            if (f.number != 1) continue;
            budget_.charge(f.bytes.size() + 40);
            out.push_back(quoted(bytesOf(values, f)));
            // Checking inside the loop stops an oversized list before all of it is quoted and
            // charged.
            if (out.size() > count) wrongCount(out.size());
        }
        if (out.size() != count) wrongCount(out.size());
        return out;
    }
    if (info.kind == DataTypeInfo::string) root_.fail("numbers in a string literal", at);
    // List kind 7 holds raw packed bytes; the last field 1 wins and bytesElements decodes it
    // against count.
    if (kind == 7) {
        std::string_view bytes;
        while (values.next(f)) {
            if (f.number == 1) bytes = bytesOf(values, f);
        }
        return bytesElements(info, bytes, count, at);
    }
    // Kind 1 is read as 32-bit fixed words, kind 6 as 64-bit fixed words, and kinds 2, 3 and 5 as
    // varints.
    const ProtoReader::WireType wire = kind == 1   ? ProtoReader::fixed32
                                       : kind == 6 ? ProtoReader::fixed64
                                                   : ProtoReader::varint;
    std::vector<std::uint64_t> raw;
    while (values.next(f)) {
        if (f.number != 1) continue;
        const std::size_t n = values.packedCount(f, wire);
        // count minus min(raw.size(), count) is the room left, and the min keeps the subtraction
        // from wrapping; with count 4, 3 values read and a run of 2, the room is 1, so this fails
        // with 5 before the run is charged or appended.
        if (n > count - std::min<std::uint64_t>(raw.size(), count)) {
            wrongCount(raw.size() + n);
        }
        budget_.charge(n * 48);
        values.scalars(f, wire, raw);
    }
    // Runs may be split over several fields 1, so the exact total is checked only once all have
    // been read.
    if (raw.size() != count) wrongCount(raw.size());
    out.reserve(raw.size());
    for (std::uint64_t v : raw) {
        switch (kind) {
            case 1: {
                // Only the low 32 bits of the fixed32 value are meaningful; they are reinterpreted
                // as a float and then widened to double for floatElement.
                const float x = std::bit_cast<float>(static_cast<std::uint32_t>(v));
                out.push_back(floatElement(info, x, at));
                break;
            }
            case 6:
                out.push_back(floatElement(info, std::bit_cast<double>(v), at));
                break;
            // Truncating to 32 bits before sign-extending makes a value stored as the 64-bit sign
            // extension of -1 and one stored as 0xFFFFFFFF both give -1.
            case 2:
                out.push_back(
                    intElement(info, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)), at));
                break;
            case 3:
                // Any nonzero value in list kind 3 counts as 1.
                out.push_back(intElement(info, v != 0, at));
                break;
            default:  // 5: 64-bit integers
                // An unsigned 64-bit target prints the raw value directly, so values above
                // INT64_MAX are not turned negative by the int64 path.
                if (info.kind == DataTypeInfo::integer && !info.isSigned && info.bits == 64) {
                    out.push_back(numberText(v));
                } else {
                    out.push_back(intElement(info, static_cast<std::int64_t>(v), at));
                }
                break;
        }
    }
    return out;
}

// A reader over a message kept as a view into the file.
ProtoReader ValuePrinter::immediateReader(std::string_view immediate, std::size_t at) {
    // Wraps the immediate bytes as a length-delimited field at offset at, so root_.nested builds
    // its reader the same way as for any field of the root.
    Field whole;
    whole.wireType = ProtoReader::lengthDelimited;
    whole.bytes = immediate;
    whole.offset = at;
    return root_.nested(whole);
}

// A floating target prints as a hex double at 64 bits and as a hex float otherwise; a bool target
// must be exactly 0 or 1; an integer target goes on to intElement.
std::string ValuePrinter::floatElement(const DataTypeInfo& info, double v, std::size_t at) {
    if (info.kind == DataTypeInfo::floating) {
        if (info.bits == 64) return hexFloat(v);
        return hexFloat(static_cast<float>(v));
    }
    if (info.kind == DataTypeInfo::boolean) {
        if (v != 0 && v != 1) root_.fail("a bool of value " + hexFloat(v), at);
        return v != 0 ? "true" : "false";
    }
    // A NaN fails the floor comparison, and the bound keeps the cast to int64 in range, so 3.0
    // passes as 3 while 2.5 or 1e19 fail.
    if (!(v == std::floor(v)) || std::fabs(v) > 9.2e18) {
        root_.fail("an integer literal holding " + hexFloat(v), at);
    }
    return intElement(info, static_cast<std::int64_t>(v), at);
}

// Integers aimed at floating or bool types are converted here; all others are range-checked by bit
// width.
std::string ValuePrinter::intElement(const DataTypeInfo& info, std::int64_t v, std::size_t at) {
    switch (info.kind) {
        case DataTypeInfo::floating:
            return info.bits == 64 ? hexFloat(static_cast<double>(v))
                                   : hexFloat(static_cast<float>(v));
        case DataTypeInfo::boolean:
            if (v != 0 && v != 1) root_.fail("a bool of value " + std::to_string(v), at);
            return v ? "true" : "false";
        default:
            break;
    }
    // For widths under 64 the range comes from the width: int8 allows -128 to 127 and a 4-bit
    // unsigned type allows 0 to 15. At 64 bits only a negative value for an unsigned type can be
    // out of range.
    if (info.bits < 64) {
        const std::int64_t lowest = info.isSigned ? -(std::int64_t{1} << (info.bits - 1)) : 0;
        const std::int64_t highest = info.isSigned ? (std::int64_t{1} << (info.bits - 1)) - 1
                                                   : (std::int64_t{1} << info.bits) - 1;
        if (v < lowest || v > highest) {
            root_.fail("the value " + std::to_string(v) + " does not fit " + info.word, at);
        }
    } else if (!info.isSigned && v < 0) {
        root_.fail("the value " + std::to_string(v) + " does not fit " + info.word, at);
    }
    return numberText(v);
}

// Elements stored as bytes: little-endian, sub-byte types packed from the lowest bit.
std::vector<std::string> ValuePrinter::bytesElements(const DataTypeInfo& info,
                                                     std::string_view bytes, std::uint64_t count,
                                                     std::size_t at) {
    // need is the bit total rounded up to whole bytes: 5 elements of 4 bits make 20 bits and need
    // 3 bytes, and the byte count must match exactly.
    const auto bits = static_cast<std::uint64_t>(info.bits);
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(count, bits, &need)) root_.fail("a literal too large", at);
    need = (need + 7) / 8;
    if (bytes.size() != need) {
        root_.fail("a literal of " + std::to_string(count) + " " + info.word + " elements in " +
                       std::to_string(bytes.size()) + " bytes",
                   at);
    }
    budget_.charge(count * 48);
    std::vector<std::string> out;
    out.reserve(count);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t raw = 0;
        // Whole-byte types are assembled little-endian from byte k*bits/8 onward.
        if (bits % 8 == 0) {
            for (std::uint64_t b = 0; b < bits / 8; ++b) {
                raw |= static_cast<std::uint64_t>(p[k * bits / 8 + b]) << (8 * b);
            }
        } else {
            // Sub-byte elements are gathered one bit at a time from bit k*bits onward, lowest bit
            // first; with 4-bit elements, element 1 is bits 4 to 7 of byte 0.
            for (std::uint64_t b = 0; b < bits; ++b) {
                const std::uint64_t bit = k * bits + b;
                raw |= static_cast<std::uint64_t>((p[bit / 8] >> (bit % 8)) & 1) << b;
            }
        }
        if (info.kind == DataTypeInfo::floating) {
            double v = 0;
            // Data type number 10 is decoded with halfToFloat, and number 13 by placing its 16
            // bits at the top of a float32 word; other floats are reinterpreted at 32 or 64 bits.
            if (info.number == 10) {
                v = platform::accel::halfToFloat(static_cast<std::uint16_t>(raw));
            } else if (info.number == 13) {
                v = std::bit_cast<float>(static_cast<std::uint32_t>(raw << 16));
            } else if (bits == 32) {
                v = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
            } else {
                v = std::bit_cast<double>(raw);
            }
            out.push_back(floatElement(info, v, at));
        } else if (info.kind == DataTypeInfo::boolean) {
            out.push_back(intElement(info, static_cast<std::int64_t>(raw), at));
        } else if (!info.isSigned && bits == 64) {
            out.push_back(numberText(raw));
        } else {
            std::int64_t v = static_cast<std::int64_t>(raw);
            // For signed sub-64-bit types a set top bit is sign-extended: a 4-bit raw 0xF becomes
            // -1.
            if (info.isSigned && bits < 64 && (raw >> (bits - 1)) & 1) {
                v = static_cast<std::int64_t>(raw | (~std::uint64_t{0} << bits));
            }
            out.push_back(intElement(info, v, at));
        }
    }
    return out;
}

// A value as a literal of the program text.
std::string ValuePrinter::valueText(const Value& v) {
    // Blobs are printed as file references and not decoded; dictionaries and immediate tensors are
    // printed from their contents.
    if (v.kind == Value::Kind::none) root_.fail("a value without content", v.at);
    if (v.kind == Value::Kind::blob) {
        if (v.type.kind != ValueType::Kind::tensor) root_.fail("a blob that is no tensor", v.at);
        const std::string type = tensorTypeText(v.type.tensor, v.at);
        // A blob must have every dimension known, because its type is printed in full.
        for (const auto& d : v.type.tensor.dims) {
            if (!d) root_.fail("a blob of unknown shape", v.at);
        }
        if (dataType(v.type.tensor.dataType).kind == DataTypeInfo::string) {
            root_.fail("a blob of strings", v.at);
        }
        // Each distinct file name is charged only the first time it is inserted.
        if (blobs_.insert(std::string(v.fileName)).second) budget_.charge(v.fileName.size() + 64);
        // A blob's type is always written in full, whatever the rank.
        const std::string fullType =
            v.type.tensor.dims.empty()
                ? "tensor<" + std::string(dataType(v.type.tensor.dataType).word) + ", []>"
                : type;
        // For file "w.bin" at offset 64 in the newer spelling this yields TYPE(BLOBFILE(path =
        // string("w.bin"), offset = uint64(64))).
        return fullType + "(BLOBFILE(path = " + scalarText("string", quoted(v.fileName)) +
               ", offset = " + scalarText("uint64", numberText(v.offset)) + "))";
    }
    // Dictionaries are handled before the tensor-only check below.
    if (v.type.kind == ValueType::Kind::dictionary) return dictionaryText(v);
    if (v.type.kind != ValueType::Kind::tensor) root_.fail("a literal that is no tensor", v.at);
    const TensorType& t = v.type.tensor;
    const std::string type = tensorTypeText(t, v.at);
    std::vector<std::string> items = elements(t, v.immediate, v.at);
    std::string s = type + "(";
    // Rank 0 makes count 1, so elements has returned exactly one item; higher ranks print as a
    // single flat bracketed list, so a 2×2 tensor gives four items in one pair of brackets.
    if (t.dims.empty()) {
        s += items.at(0);
    } else {
        s += "[";
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k) s += ", ";
            s += items[k];
        }
        s += "]";
    }
    return s + ")";
}

// dict<K, V>({{k, v}, ...}): keys and values are scalars.
std::string ValuePrinter::dictionaryText(const Value& v) {
    // at throws unless the type has both a key part and a value part; both must be tensors and the
    // value must be immediate.
    const ValueType& key = v.type.parts.at(0);
    const ValueType& value = v.type.parts.at(1);
    if (key.kind != ValueType::Kind::tensor || value.kind != ValueType::Kind::tensor ||
        v.kind != Value::Kind::immediate) {
        root_.fail("a dictionary of other than scalars", v.at);
    }
    std::string s = typeText(v.type, v.at) + "({";
    ProtoReader im = immediateReader(v.immediate, v.at);
    Field f;
    std::optional<Field> dict;
    while (im.next(f)) {
        // Among fields 1 to 4 the last one seen decides: dict stays set only if that last field is
        // 4, so a later member of another kind clears it.
        if (f.number >= 1 && f.number <= 4) dict = f.number == 4 ? std::optional(f) : std::nullopt;
    }
    if (!dict) root_.fail("a dictionary without entries", v.at);
    ProtoReader d = im.nested(*dict);
    bool first = true;
    // Each field 1 of the dictionary message is one entry; within it field 1 is the key and field
    // 2 the value, and a repeated field overwrites the earlier one.
    while (d.next(f)) {
        if (f.number != 1) continue;
        ProtoReader pair = d.nested(f);
        Field g;
        std::string k, w;
        while (pair.next(g)) {
            if (g.number != 1 && g.number != 2) continue;
            // Each key or value is read as a full Value and must be an immediate rank-0 tensor, so
            // elements returns exactly one item for it.
            const Value item = readValue(pair.nested(g), g.offset, budget_);
            if (item.kind != Value::Kind::immediate || item.type.kind != ValueType::Kind::tensor ||
                !item.type.tensor.dims.empty()) {
                root_.fail("a dictionary entry that is not a scalar", g.offset);
            }
            (g.number == 1 ? k : w) = elements(item.type.tensor, item.immediate, g.offset).at(0);
        }
        // Entries are joined with ", " in the order they appear, so duplicate keys are all
        // printed.
        s += std::string(first ? "" : ", ") + "{" + k + ", " + w + "}";
        first = false;
    }
    return s + "})";
}

}  // namespace platform::ml::detail::package_compiler
