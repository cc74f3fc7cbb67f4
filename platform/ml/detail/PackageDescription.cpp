/*
 * Decodes the model description from its protobuf fields into Description, Feature and
 * ArrayFeature values, charging the Budget for what it keeps, then checks that description against
 * the parsed program. readDescription walks the message field by field, and readFeature and
 * readArray decode each input, output or state, with fixed shapes, enumerated shapes and size
 * ranges. checkDescription chooses which functions to compare. checkFunction gathers each
 * function's taken inputs, held states and returned values with their types. checkFeatures and
 * checkFeature then match them by name, element kind, rank and dimension size. Every mismatch ends
 * in refuse, with a message naming both sides.
 */
#include "ml/detail/PackageDescription.hpp"

#include <algorithm>
#include <string>

namespace platform::ml::detail::package_compiler {

// Looks an element type code up in a fixed table. An unknown code gives null, which checkFeature
// treats as not floating.
const ArrayDataType* arrayDataType(std::uint64_t number) {
    static constexpr ArrayDataType kTypes[] = {
        {65568, "Float32", true}, {65600, "Double", true}, {65552, "Float16", true},
        {131104, "Int32", false}, {131080, "Int8", false},
    };
    for (const auto& t : kTypes) {
        if (t.number == number) return &t;
    }
    return nullptr;
}

// With the separator ", ", {1, 3, 224} becomes "1, 3, 224"; an empty shape gives an empty string.
std::string shapeText(const std::vector<std::int64_t>& shape, const char* separator) {
    std::string s;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        s += (k ? separator : "") + std::to_string(shape[k]);
    }
    return s;
}

void readInts(const ProtoReader& r, const Field& f, std::vector<std::int64_t>& out,
              Budget& budget) {
    std::vector<std::uint64_t> raw;
    // Charges 16 bytes per value, the raw uint64 plus the int64 it becomes, before either vector
    // grows.
    budget.charge(r.packedCount(f, ProtoReader::varint) * 16);
    r.scalars(f, ProtoReader::varint, raw);
    // Varints are reinterpreted as signed, so a negative size written as a ten-byte varint comes
    // back negative.
    for (auto v : raw) out.push_back(static_cast<std::int64_t>(v));
}

void readArray(ProtoReader r, ArrayFeature& a, Budget& budget) {
    Field f;
    while (r.next(f)) {
        if (f.number == 1) {
            // Repeated shape fields append to the same shape rather than replacing it.
            readInts(r, f, a.shape, budget);
        } else if (f.number == 2) {
            r.expect(f, ProtoReader::varint);
            a.dataType = f.value;
        } else if (f.number == 21) {
            a.flexible = true;
            // Enumerated shapes and size ranges exclude each other. Whichever field comes later
            // clears the other, so only the last kind of flexibility survives.
            a.ranges.clear();
            ProtoReader e = r.nested(f);
            Field g;
            while (e.next(g)) {
                if (g.number != 1) continue;
                ProtoReader s = e.nested(g);
                std::vector<std::int64_t> shape;
                Field h;
                while (s.next(h)) {
                    if (h.number == 1) readInts(s, h, shape, budget);
                }
                // Each shape's cost is charged after it is decoded; its sizes were already charged
                // by readInts.
                budget.charge(sizeof shape + shape.size() * 8);
                a.enumeratedShapes.push_back(std::move(shape));
            }
        } else if (f.number == 31) {
            a.flexible = true;
            a.enumeratedShapes.clear();
            ProtoReader e = r.nested(f);
            Field g;
            while (e.next(g)) {
                if (g.number != 1) continue;
                ProtoReader s = e.nested(g);
                // A range starts at {0, 0}. Its upper bound is read as signed, and checkFeature
                // treats a negative upper bound as unbounded.
                std::pair<std::uint64_t, std::int64_t> range{0, 0};
                Field h;
                while (s.next(h)) {
                    // Every field inside a range entry must be a varint, even one that is
                    // otherwise ignored.
                    s.expect(h, ProtoReader::varint);
                    if (h.number == 1) range.first = h.value;
                    if (h.number == 2) range.second = static_cast<std::int64_t>(h.value);
                }
                budget.charge(sizeof range);
                a.ranges.push_back(range);
            }
        }
    }
}

Feature readFeature(ProtoReader r, Budget& budget) {
    Feature feature;
    Field f;
    while (r.next(f)) {
        if (f.number == 1) {
            feature.name = bytesOf(r, f);
        } else if (f.number == 2) {
            feature.shortDescription = bytesOf(r, f);
        } else if (f.number == 3) {
            ProtoReader t = r.nested(f);
            Field g;
            while (t.next(g)) {
                // Indexed by the type's field number. Entries 0 and 5 are never read: the range
                // test starts at 1, and 5 is taken by the array branch.
                static const char* kOther[] = {
                    "",         "an integer", "a double",     "a string",
                    "an image", "",           "a dictionary", "a sequence"};
                if (g.number == 5) {
                    // Changing kind resets the array, so sizes read for an earlier state do not
                    // leak into an array. Repeated array fields of the same kind merge into one
                    // through readArray.
                    if (feature.kind != Feature::Kind::array) feature.array = {};
                    feature.kind = Feature::Kind::array;
                    readArray(t.nested(g), feature.array, budget);
                } else if (g.number == 8) {
                    if (feature.kind != Feature::Kind::state) feature.array = {};
                    feature.kind = Feature::Kind::state;
                    ProtoReader s = t.nested(g);
                    Field h;
                    while (s.next(h)) {
                        // A state wraps its array in nested field 1, which is read into the same
                        // feature.array.
                        if (h.number == 1) readArray(s.nested(h), feature.array, budget);
                    }
                } else if (g.number >= 1 && g.number <= 7) {
                    // Other kinds keep any array read earlier. checkFeature ignores it, since
                    // their kind is neither array nor state.
                    feature.kind = Feature::Kind::other;
                    feature.otherKind = kOther[g.number];
                } else if (g.number == 1000) {
                    t.expect(g, ProtoReader::varint);
                    feature.optional = g.value != 0;
                }
            }
        }
    }
    budget.charge(sizeof feature);
    return feature;
}

void readDescription(ProtoReader r, Description& description, Budget& budget) {
    Field f;
    // Top-level inputs, outputs and states describe the default function; each field-20 entry
    // describes one named function.
    while (r.next(f)) {
        switch (f.number) {
            case 1:
                description.inputs.push_back(readFeature(r.nested(f), budget));
                break;
            case 10:
                description.outputs.push_back(readFeature(r.nested(f), budget));
                break;
            case 13:
                description.states.push_back(readFeature(r.nested(f), budget));
                break;
            case 20: {
                FunctionDescription fn;
                ProtoReader d = r.nested(f);
                Field g;
                while (d.next(g)) {
                    if (g.number == 1) fn.name = bytesOf(d, g);
                    if (g.number == 2) fn.inputs.push_back(readFeature(d.nested(g), budget));
                    if (g.number == 3) fn.outputs.push_back(readFeature(d.nested(g), budget));
                    if (g.number == 6) fn.states.push_back(readFeature(d.nested(g), budget));
                }
                budget.charge(sizeof fn);
                description.functions.push_back(std::move(fn));
                break;
            }
            case 21:
                description.defaultFunction = bytesOf(r, f);
                break;
            case 100: {
                ProtoReader m = r.nested(f);
                Field g;
                while (m.next(g)) {
                    switch (g.number) {
                        case 1:
                            description.shortDescription = bytesOf(m, g);
                            break;
                        case 2:
                            description.version = bytesOf(m, g);
                            break;
                        case 3:
                            description.author = bytesOf(m, g);
                            break;
                        case 4:
                            description.license = bytesOf(m, g);
                            break;
                        case 100: {
                            auto [key, value] = entry(m.nested(g));
                            budget.charge(32);
                            // User-defined entries are kept in arrival order; duplicate keys are
                            // all kept.
                            description.userDefined.emplace_back(key, value.bytes);
                            break;
                        }
                        default:
                            break;
                    }
                }
                break;
            }
            default:
                break;
        }
    }
}

// ---- the description against the program ----

// A feature of a function as the runtime exchanges it: its name and type (none: an output
// the function never defines).
struct ProgramFeature {
    std::string name;
    // Points into the Function's inputs or into a statement's results, so it must not outlive the
    // Program.
    const TypeSpec* type = nullptr;
};

struct Role {
    const char* noun;     // "input"
    const char* lacking;  // "which function F does not take"
    const char* having;   // "function F takes"
};

// Refusals are assembled from these words, giving text such as "function main does not take" or
// "function main holds the state ...".
constexpr Role kInput{"input", "does not take", "takes"};
constexpr Role kOutput{"output", "does not return", "returns"};
constexpr Role kState{"state", "does not hold", "holds"};

void checkFeature(const Feature& f, const TypeSpec& type, const Role& role,
                  const std::string& where) {
    // Only array and state features are compared; any other kind passes unchecked.
    if (f.kind != Feature::Kind::array && f.kind != Feature::Kind::state) return;
    const std::string name = std::string(role.noun) + " " + shown(f.name);
    const ArrayFeature& a = f.array;
    if (type.isString) {
        refuse(where + " " + role.having + " the " + name +
               " as strings, which this runtime cannot exchange");
    }
    const ArrayDataType* described = arrayDataType(a.dataType);
    const bool floating = described && described->floating;
    // An unknown element code counts as integer, so a program type of float refuses it.
    if (floating != isFloat(type.elem)) {
        refuse("the description gives the " + name + " " +
               (floating ? "floating-point" : "integer") + " elements, but " + where + " " +
               role.having + " it as " + type.describe());
    }
    const std::size_t rank = type.isTensor ? type.dims.size() : 0;
    // Outputs of flexible shape are described without one; a scalar as one element.
    const bool scalar = rank == 0 && a.shape == std::vector<std::int64_t>{1};
    // An empty described shape means no fixed shape was given, and only ranges and enumerated
    // shapes are compared.
    if (!a.shape.empty() && !scalar && a.shape.size() != rank) {
        refuse("the description gives the " + name + " the shape [" + shapeText(a.shape, ", ") +
               "], but " + where + " " + role.having + " it as " + type.describe());
    }
    if (!a.ranges.empty() && a.ranges.size() != rank) {
        refuse("the description gives the " + name + " " + std::to_string(a.ranges.size()) +
               " size ranges, but " + where + " " + role.having + " it as " + type.describe());
    }
    for (const auto& shape : a.enumeratedShapes) {
        if (shape.size() != rank) {
            refuse("the description allows the " + name + " the shape [" + shapeText(shape, ", ") +
                   "], but " + where + " " + role.having + " it as " + type.describe());
        }
    }
    // A scalar has no dimensions left to compare.
    if (scalar) return;
    for (std::size_t k = 0; k < rank; ++k) {
        if (!type.dims[k]) continue;  // flexible in the program
        const std::int64_t size = *type.dims[k];
        const auto differs = [&](const std::string& described) {
            refuse("the description " + described + " for dimension " + std::to_string(k) +
                   " of the " + name + ", but " + where + " " + role.having + " it as " +
                   type.describe());
        };
        if (!a.shape.empty() && a.shape[k] != size) {
            differs("gives the size " + std::to_string(a.shape[k]));
        }
        if (!a.ranges.empty()) {
            const auto [lo, hi] = a.ranges[k];
            // For a program size of 224, the range {1, 100} is refused (100 < 224), {1, -1}
            // passes, and {300, -1} is refused (300 > 224).
            if (lo > static_cast<std::uint64_t>(size) || (hi >= 0 && hi < size)) {
                differs("allows the sizes " + std::to_string(lo) + " to " +
                        (hi < 0 ? std::string("any") : std::to_string(hi)));
            }
        }
        for (const auto& shape : a.enumeratedShapes) {
            // shape[k] is in bounds: every enumerated shape was checked above to have exactly rank
            // entries.
            if (shape[k] != size) differs("allows the size " + std::to_string(shape[k]));
        }
    }
}

// The described features of one role against the function's, in the description's order,
// then what the description lacks.
void checkFeatures(const std::vector<Feature>& described, const std::vector<ProgramFeature>& actual,
                   const Role& role, const std::string& where) {
    for (const Feature& f : described) {
        // Names are matched exactly. If the program lists a name twice, the last match is used.
        const ProgramFeature* match = nullptr;
        for (const auto& a : actual) {
            if (a.name == f.name) match = &a;
        }
        if (!match) {
            refuse("the description lists the " + std::string(role.noun) + " " + shown(f.name) +
                   ", which " + where + " " + role.lacking);
        }
        // An output the function names but neither takes nor computes has a null type. It is
        // refused here, before its type is read.
        if (!match->type) {
            refuse(where + " returns " + shown(match->name) + ", which it never defines");
        }
        checkFeature(f, *match->type, role, where);
    }
    // Second pass: each program feature must be described. Together the two passes demand the same
    // set of names, regardless of order.
    for (const auto& a : actual) {
        const bool listed = std::any_of(described.begin(), described.end(),
                                        [&](const Feature& f) { return f.name == a.name; });
        if (!listed) {
            refuse(where + " " + role.having + " the " + role.noun + " " + shown(a.name) +
                   ", which the description lacks");
        }
    }
}

void checkFunction(const std::vector<Feature>& inputs, const std::vector<Feature>& outputs,
                   const std::vector<Feature>& states, const Function& fn) {
    std::vector<ProgramFeature> takes, holds, returns;
    for (const auto& in : fn.inputs)
        (in.type.isState ? holds : takes).push_back({in.name, &in.type});
    // An output's type is the last definition found, inputs first and then statements in body
    // order, so a statement result shadows an input of the same name.
    for (const auto& name : fn.outputs) {
        ProgramFeature out{name, nullptr};
        for (const auto& in : fn.inputs) {
            if (in.name == name) out.type = &in.type;
        }
        for (const auto& st : fn.body) {
            for (const auto& [result, type] : st.results) {
                if (result == name) out.type = &type;
            }
        }
        returns.push_back(std::move(out));
    }
    const std::string where = "function " + shown(fn.name);
    checkFeatures(inputs, takes, kInput, where);
    checkFeatures(outputs, returns, kOutput, where);
    checkFeatures(states, holds, kState, where);
}

const Function& describedFunction(const Program& program, std::string_view name) {
    const Function* fn = program.function(std::string(name));
    if (!fn) {
        refuse("the description describes function " + shown(name) + ", which the program lacks");
    }
    return *fn;
}

void checkDescription(const Description& d, const Program& program) {
    // Top-level features mean the description covers a single default function.
    const bool model = !d.inputs.empty() || !d.outputs.empty() || !d.states.empty();
    // With no default function named, "main" is assumed.
    const std::string_view name = d.defaultFunction.empty() ? "main" : d.defaultFunction;
    // With top-level features, or no function descriptions at all, the default function is checked
    // against the top-level lists. An empty description therefore requires main to take, return
    // and hold nothing.
    if (model || d.functions.empty()) {
        checkFunction(d.inputs, d.outputs, d.states, describedFunction(program, name));
    } else if (std::none_of(d.functions.begin(), d.functions.end(),
                            [&](const FunctionDescription& fn) { return fn.name == name; })) {
        // The function that runs unless another is asked for is described like the others.
        refuse("the description describes functions, but not " + shown(name) +
               ", the one that runs by default");
    }
    // Each described function is then checked on its own. With top-level features, the default
    // function may also be checked a second time here.
    for (const auto& fn : d.functions) {
        checkFunction(fn.inputs, fn.outputs, fn.states, describedFunction(program, fn.name));
    }
}

}  // namespace platform::ml::detail::package_compiler
