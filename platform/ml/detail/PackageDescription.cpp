#include "ml/detail/PackageDescription.hpp"

namespace platform::ml::detail::package_compiler {

void readInts(const ProtoReader& r, const Field& f, std::vector<std::int64_t>& out,
              Budget& budget) {
    std::vector<std::uint64_t> raw;
    budget.charge(r.packedCount(f, ProtoReader::varint) * 16);
    r.scalars(f, ProtoReader::varint, raw);
    for (auto v : raw) out.push_back(static_cast<std::int64_t>(v));
}

void readArray(ProtoReader r, ArrayFeature& a, Budget& budget) {
    Field f;
    while (r.next(f)) {
        if (f.number == 1) {
            readInts(r, f, a.shape, budget);
        } else if (f.number == 2) {
            r.expect(f, ProtoReader::varint);
            a.dataType = f.value;
        } else if (f.number == 21) {
            a.flexible = true;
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
                std::pair<std::uint64_t, std::int64_t> range{0, 0};
                Field h;
                while (s.next(h)) {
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
                static const char* kOther[] = {
                    "",         "an integer", "a double",     "a string",
                    "an image", "",           "a dictionary", "a sequence"};
                if (g.number == 5) {
                    if (feature.kind != Feature::Kind::array) feature.array = {};
                    feature.kind = Feature::Kind::array;
                    readArray(t.nested(g), feature.array, budget);
                } else if (g.number == 8) {
                    if (feature.kind != Feature::Kind::state) feature.array = {};
                    feature.kind = Feature::Kind::state;
                    ProtoReader s = t.nested(g);
                    Field h;
                    while (s.next(h)) {
                        if (h.number == 1) readArray(s.nested(h), feature.array, budget);
                    }
                } else if (g.number >= 1 && g.number <= 7) {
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

}  // namespace platform::ml::detail::package_compiler
