/*
 * Decodes the parts of the program message that printing needs: element data types, value types,
 * values, named types and map entries. Each reader walks a ProtoReader field by field, checks wire
 * types through bytesOf, expect or nested, and skips unknown field numbers. Repeated fields follow
 * merge rules: scalars keep the last value, tensor dimensions accumulate, and switching a value
 * type's kind discards what the previous kind had read.
 */
#include "ml/detail/ProgramProto.hpp"

#include <string>

namespace platform::ml::detail::package_compiler {

// Each row pairs a proto data-type number with the name and category that the printer and the
// metadata use; dataType scans the table linearly.
constexpr DataTypeInfo kDataTypes[] = {
    {1, "bool", DataTypeInfo::boolean, 8, false},
    {2, "string", DataTypeInfo::string, 0, false},
    {10, "fp16", DataTypeInfo::floating, 16, true},
    {11, "fp32", DataTypeInfo::floating, 32, true},
    {12, "fp64", DataTypeInfo::floating, 64, true},
    {13, "bf16", DataTypeInfo::floating, 16, true},
    {21, "int8", DataTypeInfo::integer, 8, true},
    {22, "int16", DataTypeInfo::integer, 16, true},
    {23, "int32", DataTypeInfo::integer, 32, true},
    {24, "int64", DataTypeInfo::integer, 64, true},
    {25, "int4", DataTypeInfo::integer, 4, true},
    {31, "uint8", DataTypeInfo::integer, 8, false},
    {32, "uint16", DataTypeInfo::integer, 16, false},
    {33, "uint32", DataTypeInfo::integer, 32, false},
    {34, "uint64", DataTypeInfo::integer, 64, false},
    {35, "uint4", DataTypeInfo::integer, 4, false},
    {36, "uint2", DataTypeInfo::integer, 2, false},
    {37, "uint1", DataTypeInfo::integer, 1, false},
    {38, "uint6", DataTypeInfo::integer, 6, false},
    {39, "uint3", DataTypeInfo::integer, 3, false},
};

// Numbers missing from the table are refused, and 40 and 41 get a message of their own.
const DataTypeInfo& dataType(std::uint64_t number) {
    for (const auto& t : kDataTypes) {
        if (t.number == number) return t;
    }
    if (number == 40 || number == 41) {
        refuse("data type " + std::to_string(number) + " (an 8-bit float) is not supported");
    }
    refuse("unknown data type " + std::to_string(number));
}

std::string_view bytesOf(const ProtoReader& r, const Field& f) {
    // Refuses any wire type but length-delimited before returning the field's bytes.
    r.expect(f, ProtoReader::lengthDelimited);
    return f.bytes;
}

void readTensorType(ProtoReader r, TensorType& t, Budget& budget) {
    Field f;
    while (r.next(f)) {
        // Field 1 is the data type, 2 the rank and 3 one dimension per occurrence. rank is kept as
        // read and is not compared with the number of dimensions.
        if (f.number == 1) {
            r.expect(f, ProtoReader::varint);
            t.dataType = f.value;
        } else if (f.number == 2) {
            r.expect(f, ProtoReader::varint);
            t.rank = static_cast<std::int64_t>(f.value);
        } else if (f.number == 3) {
            ProtoReader d = r.nested(f);
            std::optional<std::uint64_t> size;
            bool variadic = false;
            Field g;
            // Within a dimension, field 1 is a constant size and field 2 an unknown one with a
            // variadic flag, and the later one wins. A constant with no size field reads as 0; a
            // dimension with neither stays nullopt.
            while (d.next(g)) {
                if (g.number == 1) {
                    ProtoReader c = d.nested(g);
                    Field h;
                    size = 0;
                    while (c.next(h)) {
                        if (h.number == 1) {
                            c.expect(h, ProtoReader::varint);
                            size = h.value;
                        }
                    }
                    variadic = false;
                } else if (g.number == 2) {
                    ProtoReader u = d.nested(g);
                    Field h;
                    size.reset();
                    variadic = false;
                    while (u.next(h)) {
                        if (h.number == 1) {
                            u.expect(h, ProtoReader::varint);
                            variadic = h.value != 0;
                        }
                    }
                }
            }
            budget.charge(sizeof(std::optional<std::uint64_t>));
            t.dims.push_back(size);
            // variadic is sticky across dimensions: one variadic dimension marks the whole tensor
            // type.
            t.variadic = t.variadic || variadic;
        }
    }
}

void readValueType(ProtoReader r, ValueType& t, Budget& budget) {
    Field f;
    while (r.next(f)) {
        const auto switchTo = [&](ValueType::Kind kind) {
            // Changing kind resets the whole type, so dimensions or parts read under an earlier
            // kind do not leak in. A repeated field of the same kind merges, for example by
            // appending more tensor dimensions.
            if (t.kind != kind) t = ValueType{kind, {}, {}};
        };
        switch (f.number) {
            case 1:
                switchTo(ValueType::Kind::tensor);
                readTensorType(r.nested(f), t.tensor, budget);
                break;
            case 2:
                switchTo(ValueType::Kind::list);
                (void)r.nested(f);
                break;
            case 3:
                switchTo(ValueType::Kind::tuple);
                (void)r.nested(f);
                break;
            case 4: {
                switchTo(ValueType::Kind::dictionary);
                // parts[0] takes the key type and parts[1] the value type.
                t.parts.resize(2);
                ProtoReader d = r.nested(f);
                Field g;
                while (d.next(g)) {
                    if (g.number == 1 || g.number == 2) {
                        readValueType(d.nested(g), t.parts[g.number - 1], budget);
                    }
                }
                break;
            }
            case 5: {
                switchTo(ValueType::Kind::state);
                ProtoReader s = r.nested(f);
                Field g;
                while (s.next(g)) {
                    // A state must wrap a tensor type. The wrapped tensor replaces t.tensor, and
                    // the last wrapper wins.
                    if (g.number != 1) continue;
                    ValueType wrapped;
                    readValueType(s.nested(g), wrapped, budget);
                    if (wrapped.kind != ValueType::Kind::tensor) {
                        s.fail("a state that wraps no tensor", g);
                    }
                    t.tensor = wrapped.tensor;
                }
                break;
            }
            default:
                break;
        }
    }
}

Value readValue(ProtoReader r, std::size_t at, Budget& budget) {
    Value v;
    v.at = at;
    Field f;
    while (r.next(f)) {
        if (f.number == 2) {
            readValueType(r.nested(f), v.type, budget);
        } else if (f.number == 3) {
            (void)r.nested(f);
            v.kind = Value::Kind::immediate;
            v.immediate = f.bytes;
        } else if (f.number == 5) {
            // Entering blob from another kind clears the file name and offset, while a second blob
            // field merges into the first.
            if (v.kind != Value::Kind::blob) {
                v.fileName = {};
                v.offset = 0;
            }
            v.kind = Value::Kind::blob;
            ProtoReader b = r.nested(f);
            Field g;
            while (b.next(g)) {
                if (g.number == 1) {
                    v.fileName = bytesOf(b, g);
                } else if (g.number == 2) {
                    b.expect(g, ProtoReader::varint);
                    v.offset = g.value;
                }
            }
        }
    }
    return v;
}

NamedType readNamedType(ProtoReader r, Budget& budget) {
    NamedType n;
    Field f;
    while (r.next(f)) {
        if (f.number == 1) {
            n.name = bytesOf(r, f);
        } else if (f.number == 2) {
            readValueType(r.nested(f), n.type, budget);
        }
    }
    return n;
}

// Reads a map entry, with the key in field 1 and the value in field 2. A missing key leaves an
// empty view.
std::pair<std::string_view, Field> entry(ProtoReader r) {
    std::pair<std::string_view, Field> e;
    e.second.wireType = ProtoReader::lengthDelimited;
    e.second.bytes = r.bytes().substr(0, 0);  // absent: an empty message
    Field f;
    while (r.next(f)) {
        if (f.number == 1) {
            e.first = bytesOf(r, f);
        } else if (f.number == 2) {
            r.expect(f, ProtoReader::lengthDelimited);
            e.second = f;
        }
    }
    return e;
}

}  // namespace platform::ml::detail::package_compiler
