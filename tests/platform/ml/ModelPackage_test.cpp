// Model packages compiled into model folders: the same programs written both ways load and
// predict alike; a package of known bytes compiles to known text; broken and hostile packages
// are refused, each with its own message, leaving nothing on disk.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "ModelTestSupport.hpp"
#include "files/RegularFile.hpp"
#include "ml/MLError.hpp"
#include "ml/Model.hpp"
#include "ml/ModelCompiler.hpp"
#include "ml/detail/ProgramText.hpp"
#include "ml/detail/Tensor.hpp"
#include "ml/testing/PackageWriter.hpp"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using testing::ModelWriter;
using testing::PackageWriter;
using W = ModelWriter;

// Reads the whole file as bytes, so it serves both for the model.mil text and for comparing
// weight.bin files byte for byte.
std::string readText(const fs::path& file) { return platform::files::RegularFile(file).readAll(); }

// Creates any missing parent folders first, so a case can write into a folder the package does not
// have yet.
void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the caller reads or compiles it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Yields one "relative/path:size" entry per entry under folder, with 0 as the size of anything
// that is not a regular file, sorted so that iteration order does not matter. Two listings differ
// when a file is added, removed or resized, but not when only its contents change.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    // With the default options a directory symlink is listed but not descended into;
    // is_regular_file and file_size follow a file symlink to its target.
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        out.push_back(fs::relative(e.path(), folder).string() + ":" +
                      std::to_string(e.is_regular_file() ? e.file_size() : 0));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- comparing parsed programs ----

using detail::ArgValue;
using detail::TypeSpec;

// A rank-0 tensor type and a scalar type are the same type in two spellings.
bool sameType(const TypeSpec& a, const TypeSpec& b) {
    // Only the scalar-ness and the dims are compared here, so a non-tensor still matches a rank-0
    // tensor only when its dims are empty as well.
    const bool aScalar = !a.isTensor || a.dims.empty();
    const bool bScalar = !b.isTensor || b.dims.empty();
    return a.elem == b.elem && a.isString == b.isString && a.isState == b.isState &&
           aScalar == bScalar && a.dims == b.dims;
}

// A tuple of one value and the value itself are one argument.
const ArgValue& unwrapped(const ArgValue& v) {
    // Unwraps one level only, and only a tuple of exactly one item; empty tuples and longer tuples
    // are compared as tuples.
    return v.kind == ArgValue::Kind::tuple && v.items.size() == 1 ? v.items[0] : v;
}

// Bit for bit (NaN payloads and signed zeros included); an empty vector may have no data.
template <typename Values>
bool sameBits(const Values& a, const Values& b) {
    // The size check comes first, so memcmp reads only as many bytes as both vectors hold. The
    // same helper compares prediction outputs, which are vectors of double.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// Both sides are unwrapped, so a one-item tuple equals its item. The plain fields are compared
// first, then the blob type, then the items recursively, and last the tensor contents. When kind
// is tensor, both tensor pointers must be set, because they are dereferenced without a check.
bool sameValue(const ArgValue& x, const ArgValue& y) {
    const ArgValue& a = unwrapped(x);
    const ArgValue& b = unwrapped(y);
    // The item counts are compared here so that the loop below can index both sides with the same
    // k.
    if (a.kind != b.kind || a.name != b.name || a.text != b.text ||
        a.items.size() != b.items.size() || a.blobOffset != b.blobOffset) {
        return false;
    }
    // blobType is compared only for blobs, and through sameType, so two spellings of a rank-0 blob
    // type still match.
    if (a.kind == ArgValue::Kind::blob && !sameType(a.blobType, b.blobType)) return false;
    for (std::size_t k = 0; k < a.items.size(); ++k) {
        if (!sameValue(a.items[k], b.items[k])) return false;
    }
    // The tensor pointer is dereferenced only past this point, where both sides are known to have
    // the tensor kind.
    if (a.kind != ArgValue::Kind::tensor) return true;
    const auto& s = *a.tensor;
    const auto& t = *b.tensor;
    // Both the floating-point and the integer storage are compared bit for bit, so two tensors
    // match only when each store holds the same bits.
    return s.type == t.type && s.shape == t.shape && sameBits(s.f, t.f) && sameBits(s.i, t.i);
}

// Arguments and attributes are maps: their order is not the program's.
bool sameArgs(detail::NamedArgs a, detail::NamedArgs b) {
    // Orders by name only, which is what makes the pairwise walk below independent of the order in
    // which the program spelled the arguments.
    const auto byKey = [](const auto& x, const auto& y) { return x.first < y.first; };
    std::sort(a.begin(), a.end(), byKey);
    std::sort(b.begin(), b.end(), byKey);
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].first != b[k].first || !sameValue(a[k].second, b[k].second)) return false;
    }
    return true;
}

// Functions are looked up by name, so their order may differ between the two programs, while
// inputs, body statements, results and outputs must come in the same order. An ASSERT failing here
// returns from this helper only, and the calling test goes on.
void expectSameProgram(const detail::Program& compiled, const detail::Program& direct) {
    ASSERT_EQ(compiled.functions.size(), direct.functions.size());
    for (const auto& want : direct.functions) {
        const detail::Function* got = compiled.function(want.name);
        ASSERT_TRUE(got) << want.name;
        EXPECT_EQ(got->opset, want.opset);
        ASSERT_EQ(got->inputs.size(), want.inputs.size());
        for (std::size_t k = 0; k < want.inputs.size(); ++k) {
            EXPECT_EQ(got->inputs[k].name, want.inputs[k].name);
            EXPECT_TRUE(sameType(got->inputs[k].type, want.inputs[k].type)) << want.inputs[k].name;
        }
        ASSERT_EQ(got->body.size(), want.body.size());
        for (std::size_t k = 0; k < want.body.size(); ++k) {
            const auto& g = got->body[k];
            const auto& w = want.body[k];
            // Every failure inside this statement's checks is tagged with the statement's label,
            // which shows which op differs.
            SCOPED_TRACE(w.label());
            EXPECT_EQ(g.op, w.op);
            ASSERT_EQ(g.results.size(), w.results.size());
            for (std::size_t r = 0; r < w.results.size(); ++r) {
                EXPECT_EQ(g.results[r].first, w.results[r].first);
                EXPECT_TRUE(sameType(g.results[r].second, w.results[r].second));
            }
            // Arguments and attributes are compared as maps through sameArgs; only the order of
            // the statements themselves matters.
            EXPECT_TRUE(sameArgs(g.args, w.args));
            EXPECT_TRUE(sameArgs(g.attributes, w.attributes));
        }
        // Compares the output names exactly, order included.
        EXPECT_EQ(got->outputs, want.outputs);
    }
}

// ---- the programs ----

struct Feed {
    std::string name;
    // The shape of the MultiArray that features builds for this input.
    Shape shape;
    MultiArrayDataType type = MultiArrayDataType::float32;
    // When given, values must hold at least one value per element of shape, because features
    // indexes it without a check.
    std::vector<double> values = {};  // empty: a fixed pattern
};

// One parameterised case: label tags the failures, opset is passed to the ModelWriter, build
// writes the program, and feeds are the inputs of both predictions.
struct Row {
    std::string label;
    std::string opset;
    // Called once per test on a fresh writer, which is then written both as a compiled folder and
    // as a package.
    std::function<void(W&)> build;
    std::vector<Feed> feeds;
    // Left as nullopt, ModelConfiguration::functionName stays unset, and both loads run the
    // model's default function.
    std::optional<std::string> function = std::nullopt;  // to run, when not the default
};

// The default pattern is round(sin(0.7k + 1) * 64) / 16, a multiple of 1/16 within [-4, 4]. For
// example, k = 0 gives round(53.85) / 16 = 3.375 and k = 1 gives 63 / 16 = 3.9375. Such values are
// exact in fp16 as well as fp32, so the cast to the input's type loses nothing.
std::map<std::string, FeatureValue> features(const std::vector<Feed>& feeds) {
    std::map<std::string, FeatureValue> out;
    for (const auto& f : feeds) {
        MultiArray a(f.shape, f.type);
        for (std::int64_t k = 0; k < a.count(); ++k) {
            a.setValue(k, f.values.empty() ? std::round(std::sin(0.7 * k + 1) * 64) / 16
                                           : f.values[static_cast<std::size_t>(k)]);
        }
        // emplace keeps the first feed when two share a name.
        out.emplace(f.name, FeatureValue(a));
    }
    return out;
}

// Every output of two predictions (a stateful model keeps its state between them).
std::map<std::string, std::vector<double>> predictTwice(const Model& model,
                                                        const std::vector<Feed>& feeds) {
    // Keys are "<output>/<round>", so "y/1" holds output y of the second prediction. Each vector
    // ends with the raw code of the array's data type, so outputs of equal values but different
    // types still differ.
    std::map<std::string, std::vector<double>> out;
    const DictionaryFeatureProvider input(features(feeds));
    std::shared_ptr<ModelState> state;
    // A fresh state is made on each call, so the direct model and the package model each start
    // from their own initial state, and both rounds share it.
    if (!model.modelDescription().stateDescriptions.empty()) state = model.makeState();
    for (int round = 0; round < 2; ++round) {
        const auto result =
            state ? model.predictionFeatures(input, *state) : model.predictionFeatures(input);
        for (const auto& [name, value] : result) {
            // Every output is read as a multi-array; multiArrayValue is dereferenced without a
            // check.
            const auto values = mltest::valuesOf(*value.multiArrayValue());
            auto& all = out[name + "/" + std::to_string(round)];
            all = values;
            all.push_back(static_cast<double>(toRawValue(value.multiArrayValue()->dataType())));
        }
    }
    return out;
}

// Spells a typed literal: the type, then the values in brackets, with the brackets left out for a
// scalar shape. std::to_string prints six decimals, so 0.5 becomes "0.500000"; the tables passed
// here are multiples of 0.5 and print exactly.
std::string lit(const std::string& dtype, const Shape& shape, const std::vector<double>& v) {
    std::string s = W::type(dtype, shape) + "(" + (shape.empty() ? "" : "[");
    for (std::size_t k = 0; k < v.size(); ++k) {
        s += (k ? ", " : "") + std::to_string(v[k]);
    }
    return s + (shape.empty() ? "" : "]") + ")";
}

// "main" and "halve", the default.
void twoFunctions(W& w) {
    // "main" returns relu(x). "halve", given its own opset, returns x * 0.5 and is marked as the
    // default by the defaultFunction call at the end.
    w.function("main").input("x", "fp32", {2});
    w.op("y", W::type("fp32", {2}), "relu", {{"x", "x"}});
    w.output("y");
    w.function("halve", "ios17").input("x", "fp32", {2});
    w.op("y", W::type("fp32", {2}), "mul", {{"x", "x"}, {"y", W::fp32(0.5)}});
    w.output("y").defaultFunction("halve");
}

// The table is built once, on first use. INSTANTIATE_TEST_SUITE_P reads its size, so each row
// added becomes one more test instance, numbered by its index.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"element-wise, reductions and fp16 weights in the weight file",
         "ios17",
         [](W& w) {
             // x is cast to fp16 and multiplied by the fp16 weight. The sigmoid is summed over
             // axis 1 with its dims kept, which turns [2, 3] into [2, 1]. The metadata entry is
             // what the test later compares as creatorDefinedMetadata.
             w.input("x", "fp32", {2, 3});
             w.weight("w", "fp16", {2, 3}, {0.5f, -1.25f, 2, 3.5f, -0.125f, 1});
             w.op("h", W::type("fp16", {2, 3}), "cast", {{"x", "x"}, {"dtype", W::str("fp16")}});
             w.op("m", W::type("fp16", {2, 3}), "mul", {{"x", "h"}, {"y", "w"}});
             w.op("g", W::type("fp16", {2, 3}), "sigmoid", {{"x", "m"}});
             w.op("s", W::type("fp16", {2, 1}), "reduce_sum",
                  {{"x", "g"}, {"axes", W::ints({1})}, {"keep_dims", W::boolean(true)}});
             w.op("p", W::type("fp32", {2, 3}), "softmax", {{"x", "x"}, {"axis", W::int32(-1)}});
             w.output("s").output("p").metadata("sample_rate", "16000");
         },
         {{"x", {2, 3}}}},
        {"typed constants of every element type, inline and in the weight file",
         "ios18",
         [](W& w) {
             w.input("x", "fp32", {4});
             // Each type gets four values, several of them at or near the ends of its range, such
             // as 65504 for fp16 and -128 and 127 for int8. Each becomes an inline constant and is
             // returned as an output on its own.
             const std::vector<std::pair<std::string, std::vector<double>>> inline_ = {
                 {"fp16", {0.25, -3, 65504, 1e-3}},
                 {"fp32", {1.5, -2e-9, 3e20, 0}},
                 {"int8", {-128, 127, 0, -1}},
                 {"uint8", {0, 255, 17, 1}},
                 {"int16", {-32768, 32767, 5, -5}},
                 {"uint16", {0, 65535, 9, 1}},
                 {"int32", {-214748364, 7, 0, 214748364}},
                 {"uint32", {0, 4000000, 123456789, 3}},
                 {"bool", {1, 0, 0, 1}},
                 {"int64", {-9, 9, 123456789, 0}},
             };
             for (const auto& [dtype, values] : inline_) {
                 w.constant("c_" + dtype, dtype, {4}, values);
                 w.output("c_" + dtype);
             }
             // A rank-0 constant multiplied into a rank-1 input, which exercises the scalar
             // spelling that sameType treats as rank 0.
             w.constant("scalar", "fp32", {}, {0.75});
             w.op("sx", W::type("fp32", {4}), "mul", {{"x", "x"}, {"y", "scalar"}});
             w.output("sx");
             // Weight-file blobs of eight element types; bool and int64 are not among them.
             for (const std::string dtype :
                  {"fp16", "fp32", "int8", "uint8", "int16", "uint16", "int32", "uint32"}) {
                 std::vector<float> values;
                 // The values k * 3 % 7 run 0, 3, 6, 2, 5, 1, 4, 0, … and stay within 0 to 6, so
                 // they fit every type listed, uint8 and int8 included.
                 for (int k = 0; k < 12; ++k) values.push_back(static_cast<float>(k * 3 % 7));
                 w.weight("b_" + dtype, dtype, {12}, values);
                 w.output("b_" + dtype);
             }
         },
         {{"x", {4}}}},
        {"layout: reshape, transpose, concat of several, split into several results",
         "ios17",
         [](W& w) {
             // reshape turns [2, 6] into [3, 4], and transpose turns that into [4, 3]. concat
             // along axis 1 of x, y and y gives 6 + 2 + 2 = 10 columns, and split cuts those 10
             // into 4 and 6.
             w.input("x", "fp32", {2, 6}).input("y", "fp32", {2, 2});
             w.op("r", W::type("fp32", {3, 4}), "reshape",
                  {{"x", "x"}, {"shape", W::ints({3, 4})}});
             w.op("t", W::type("fp32", {4, 3}), "transpose",
                  {{"x", "r"}, {"perm", W::ints({1, 0})}});
             w.op("c", W::type("fp32", {2, 10}), "concat",
                  {{"values", W::tuple({"x", "y", "y"})},
                   {"axis", W::int32(1)},
                   {"interleave", W::boolean(false)}});
             // Written raw because this statement binds two results, and op takes one result name.
             w.raw(W::type("fp32", {2, 4}) + " a, " + W::type("fp32", {2, 6}) +
                   " b = split(x = c, split_sizes = " + W::ints({4, 6}) +
                   ", axis = int32(1))[name = string(\"split\")];");
             w.output("t").output("a").output("b");
         },
         {{"x", {2, 6}}, {"y", {2, 2}}}},
        {"index and construction: gather by an input, range_1d, fill",
         "ios17",
         [](W& w) {
             // The int32 feed {3, 1} picks rows 3 and then 1 of the [4, 3] input, which gives [2,
             // 3]. range_1d from 1 in steps of 2 must yield the 3 values its type declares, and
             // fill gives a [2, 2] of -0.5.
             w.input("x", "fp32", {4, 3}).input("i", "int32", {2});
             w.op("g", W::type("fp32", {2, 3}), "gather",
                  {{"x", "x"}, {"indices", "i"}, {"axis", W::int32(0)}});
             w.op("r", W::type("int32", {3}), "range_1d",
                  {{"end", W::int32(7)}, {"start", W::int32(1)}, {"step", W::int32(2)}});
             w.op("f", W::type("fp32", {2, 2}), "fill",
                  {{"shape", W::ints({2, 2})}, {"value", W::fp32(-0.5)}});
             w.output("g").output("r").output("f");
         },
         {{"x", {4, 3}}, {"i", {2}, MultiArrayDataType::int32, {3, 1}}}},
        {"matrices and normalisation: linear, matmul, layer_norm",
         "ios17",
         [](W& w) {
             // linear maps [2, 4] through the [3, 4] weight, whose entries k % 5 - 2 lie in -2 to
             // 2, and adds lb to give [2, 3]. matmul of l with its own transpose gives [2, 2], and
             // layer_norm normalises over axis 1.
             w.input("x", "fp32", {2, 4});
             std::vector<float> weights;
             for (int k = 0; k < 12; ++k) weights.push_back(static_cast<float>(k % 5) - 2);
             w.weight("lw", "fp32", {3, 4}, weights);
             w.constant("lb", "fp32", {3}, {0.5, -1, 2});
             w.op("l", W::type("fp32", {2, 3}), "linear",
                  {{"x", "x"}, {"weight", "lw"}, {"bias", "lb"}});
             w.op("m", W::type("fp32", {2, 2}), "matmul",
                  {{"x", "l"},
                   {"y", "l"},
                   {"transpose_x", W::boolean(false)},
                   {"transpose_y", W::boolean(true)}});
             w.op("n", W::type("fp32", {2, 4}), "layer_norm",
                  {{"x", "x"}, {"axes", W::ints({1})}, {"epsilon", W::fp32(1e-5)}});
             w.output("m").output("n");
         },
         {{"x", {2, 4}}}},
        {"convolution, padding, pooling and resampling",
         "ios17",
         [](W& w) {
             // conv with a width-3 kernel and valid padding takes the width from 6 to 4, pad adds
             // 1 on each side to give 6, and avg_pool with size 2 and stride 2 gives 3.
             // expand_dims at axis 2 then makes [1, 2, 1, 3], which the nearest-neighbour upsample
             // doubles in both axes to [1, 2, 2, 6].
             w.input("x", "fp32", {1, 2, 6});
             std::vector<float> k;
             for (int i = 0; i < 12; ++i) k.push_back(static_cast<float>(i % 3) - 1);
             w.weight("k", "fp32", {2, 2, 3}, k);
             w.op("c", W::type("fp32", {1, 2, 4}), "conv",
                  {{"x", "x"},
                   {"weight", "k"},
                   {"strides", W::ints({1})},
                   {"pad_type", W::str("valid")},
                   {"dilations", W::ints({1})},
                   {"groups", W::int32(1)}});
             w.op("p", W::type("fp32", {1, 2, 6}), "pad",
                  {{"x", "c"},
                   {"pad", W::ints({1, 1})},
                   {"mode", W::str("constant")},
                   {"constant_val", W::fp32(0.0)}});
             w.op("a", W::type("fp32", {1, 2, 3}), "avg_pool",
                  {{"x", "p"},
                   {"kernel_sizes", W::ints({2})},
                   {"strides", W::ints({2})},
                   {"pad_type", W::str("valid")},
                   {"exclude_padding_from_average", W::boolean(true)}});
             w.op("e", W::type("fp32", {1, 2, 1, 3}), "expand_dims",
                  {{"x", "a"}, {"axes", W::ints({2})}});
             w.op("u", W::type("fp32", {1, 2, 2, 6}), "upsample_nearest_neighbor",
                  {{"x", "e"},
                   {"scale_factor_height", W::int32(2)},
                   {"scale_factor_width", W::int32(2)}});
             w.output("u");
         },
         {{"x", {1, 2, 6}}}},
        {"scan and sort: topk of two results, cumsum",
         "ios17",
         [](W& w) {
             // Written raw because topk binds two results: the two largest values along the last
             // axis and their int32 indices, each [2, 2].
             w.input("x", "fp32", {2, 5});
             w.raw(W::type("fp32", {2, 2}) + " v, " + W::type("int32", {2, 2}) +
                   " i = topk(x = x, k = int32(2), axis = int32(-1), ascending = bool(false))[name "
                   "= string(\"top\")];");
             w.op("s", W::type("fp32", {2, 5}), "cumsum",
                  {{"x", "x"},
                   {"axis", W::int32(1)},
                   {"exclusive", W::boolean(false)},
                   {"reverse", W::boolean(false)}});
             w.output("v").output("i").output("s");
         },
         {{"x", {2, 5}}}},
        {"quantisation and a recurrent layer",
         "ios17",
         [](W& w) {
             // quantize and dequantize with the same 0.25 scale, fed on through an lstm. The
             // recurrent weights are [16, 2] and [16, 4], matching an input of size 2 and a hidden
             // size of 4 given by h0 and c0. The outputs are the sequence [3, 1, 4] and the last h
             // and c.
             w.input("x", "fp32", {3, 1, 2});
             w.op("q", W::type("int8", {3, 1, 2}), "quantize",
                  {{"input", "x"}, {"scale", W::fp32(0.25)}, {"output_dtype", W::str("int8")}});
             w.op("d", W::type("fp32", {3, 1, 2}), "dequantize",
                  {{"input", "q"}, {"scale", W::fp32(0.25)}});
             std::vector<float> ih, hh, b;
             for (int k = 0; k < 32; ++k) ih.push_back(0.1f * static_cast<float>(k % 7) - 0.3f);
             for (int k = 0; k < 64; ++k) hh.push_back(0.05f * static_cast<float>(k % 5) - 0.1f);
             for (int k = 0; k < 16; ++k) b.push_back(0.02f * static_cast<float>(k));
             w.weight("wih", "fp32", {16, 2}, ih);
             w.weight("whh", "fp32", {16, 4}, hh);
             w.weight("bias", "fp32", {16}, b);
             w.constant("h0", "fp32", {1, 4}, {0, 0, 0, 0});
             w.constant("c0", "fp32", {1, 4}, {0, 0, 0, 0});
             w.raw(W::type("fp32", {3, 1, 4}) + " o, " + W::type("fp32", {1, 4}) + " h, " +
                   W::type("fp32", {1, 4}) +
                   " cc = lstm(x = d, initial_h = h0, initial_c = c0, weight_ih = wih, weight_hh = "
                   "whh, bias = bias, direction = string(\"forward\"), output_sequence = "
                   "bool(true))[name = string(\"lstm\")];");
             w.output("o").output("h").output("cc");
         },
         {{"x", {3, 1, 2}}}},
        {"attention",
         "ios18",
         [](W& w) {
             // The key is also passed as the value, so the value is [1, 2, 5, 4]; the result keeps
             // the query's shape.
             w.input("q", "fp32", {1, 2, 3, 4}).input("k", "fp32", {1, 2, 5, 4});
             w.op("a", W::type("fp32", {1, 2, 3, 4}), "scaled_dot_product_attention",
                  {{"query", "q"}, {"key", "k"}, {"value", "k"}});
             w.output("a");
         },
         {{"q", {1, 2, 3, 4}}, {"k", {1, 2, 5, 4}}}},
        {"compressed weights: blobs and literals bound to inputs, sub-byte and int8 data",
         "ios18",
         [](W& w) {
             // Both constexpr ops take their blob through w.blobLiteral, which places the
             // reference inside the argument rather than in a named constant. The index blob is
             // uint4, a sub-byte type, and the lookup table holds the 16 values 0.5k - 2, from -2
             // to 5.5.
             w.input("x", "fp32", {5});
             w.weight("ix", "uint4", {5}, {0, 15, 3, 8, 1});
             std::vector<double> table;
             for (int k = 0; k < 16; ++k) table.push_back(0.5 * k - 2);
             w.raw(W::type("fp32", {5}) +
                   " l = constexpr_lut_to_dense(indices = " + w.blobLiteral("ix") +
                   ", lut = " + lit("fp32", {1, 16, 1}, table) + ")[name = string(\"l\")];");
             w.weight("qd", "int8", {5}, {-2, 0, 4, 6, -128});
             w.raw(W::type("fp32", {5}) +
                   " s = constexpr_blockwise_shift_scale(data = " + w.blobLiteral("qd") +
                   ", scale = " + lit("fp32", {1}, {0.5}) + ")[name = string(\"s\")];");
             w.op("y", W::type("fp32", {5}), "add", {{"x", "l"}, {"y", "s"}});
             w.op("z", W::type("fp32", {5}), "add", {{"x", "x"}, {"y", "y"}});
             w.output("z");
         },
         {{"x", {5}}}},
        {"states: read, written without a result, and updated",
         "ios18",
         [](W& w) {
             // Two fp16 states. acc is read, increased by x and written back, then read again;
             // last is set through coreml_update_state. predictTwice predicts twice on one state,
             // so the second round shows whether the write carried over.
             w.input("x", "fp16", {1, 3}).stateInput("acc", "fp16", {1, 3});
             w.stateInput("last", "fp16", {1, 3});
             w.op("s", W::type("fp16", {1, 3}), "read_state", {{"input", "acc"}});
             w.op("n", W::type("fp16", {1, 3}), "add", {{"x", "s"}, {"y", "x"}});
             // Written raw because write_state binds no result.
             w.raw("write_state(data = n, input = acc)[name = string(\"store\")];");
             w.op("u", W::type("fp16", {1, 3}), "coreml_update_state",
                  {{"state", "last"}, {"value", "x"}});
             w.op("r", W::type("fp16", {1, 3}), "read_state", {{"input", "acc"}});
             w.output("r").output("u");
         },
         {{"x", {1, 3}, MultiArrayDataType::float16}}},
        {"several functions, the default named", "ios18", twoFunctions, {{"x", {2}}}},
        {"several functions, another one run", "ios18", twoFunctions, {{"x", {2}}}, "main"},
        {"flexible input shapes: a range, enumerated shapes, an optional input",
         "ios17",
         [](W& w) {
             // -1 marks a flexible size. x allows a range for each dimension, e takes one of two
             // listed shapes, and o is marked optional but is still fed. The feeds [1, 7] and [3,
             // 2] fall within what the schemas allow.
             w.input("x", "fp32", {1, -1}).input("e", "fp32", {-1, 2}).input("o", "fp32", {2});
             w.inputSchema("x", "shapeRange", "[[1, 1], [2, -1]]");
             w.inputSchema("e", "enumeratedShapes", "[[3, 2], [1, 2]]");
             w.inputSchema("o", "isOptional", "1");
             w.op("s", W::type("fp32", {1, -1}), "sin", {{"x", "x"}});
             w.op("t", W::type("fp32", {-1, 2}), "abs", {{"x", "e"}});
             w.output("s").output("t");
         },
         {{"x", {1, 7}}, {"e", {3, 2}}, {"o", {2}}}},
    };
    return table;
}

// The parameter is an index into rows().
class CompiledPackage : public ::testing::TestWithParam<std::size_t> {};

// Writes one program both directly as a compiled folder and as a package, then compiles the
// package. It checks that the package is left unchanged, that weight.bin is copied byte for byte,
// that the program parses alike, that the descriptions are equal, and that two rounds of
// predictions agree bit for bit.
TEST_P(CompiledPackage, LoadsAndPredictsAsItsCompiledTwin) {
    const Row& row = rows()[GetParam()];
    SCOPED_TRACE(row.label);
    mltest::TempFolder dir;
    W w(row.opset);
    row.build(w);
    w.write(dir.path() / "Direct.mlmodelc");
    const fs::path package = dir.path() / "Net.mlpackage";
    PackageWriter(w).write(package);
    // Taken before compiling, so the comparison below shows that compile only reads the package.
    const auto before = listing(package);

    const fs::path compiled = ModelCompiler::compile(package);
    // Removes the compiled folder even when an ASSERT returns early. It is declared before the
    // models are loaded, so it is destroyed after them.
    struct Remove {
        fs::path path;
        ~Remove() { fs::remove_all(path); }
    } remove{compiled};
    // The compiled folder must not be written directly inside the package.
    EXPECT_NE(compiled.parent_path(), package);
    EXPECT_EQ(listing(package), before) << "the package was changed";
    // weight.bin exists in the compiled folder exactly when the package holds a weights folder.
    EXPECT_EQ(fs::exists(compiled / "weights" / "weight.bin"),
              fs::exists(package / "Data" / PackageWriter::kAuthor / "weights"));
    if (fs::exists(compiled / "weights" / "weight.bin")) {
        EXPECT_EQ(readText(compiled / "weights" / "weight.bin"),
                  readText(package / "Data" / PackageWriter::kAuthor / "weights" / "weight.bin"));
    }

    // Parsed programs are compared rather than raw text, so spacing, argument order and a tuple of
    // one value do not cause a mismatch.
    expectSameProgram(detail::parseProgram(readText(compiled / "model.mil")),
                      detail::parseProgram(w.programText()));

    ModelConfiguration configuration;
    // Both loads get the same configuration, so the same function runs in each.
    configuration.functionName = row.function;
    const auto direct = Model::load(dir.path() / "Direct.mlmodelc", configuration);
    const auto fromPackage = Model::load(compiled, configuration);
    const auto& a = fromPackage->modelDescription();
    const auto& b = direct->modelDescription();
    EXPECT_EQ(a.creatorDefinedMetadata, b.creatorDefinedMetadata);
    ASSERT_EQ(a.inputDescriptions.size(), b.inputDescriptions.size());
    for (std::size_t k = 0; k < a.inputDescriptions.size(); ++k) {
        const auto& x = a.inputDescriptions[k];
        const auto& y = b.inputDescriptions[k];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.isOptional, y.isOptional) << x.name;
        // Every input in these rows is a multi-array, so the constraint is dereferenced without a
        // check.
        const auto& cx = *x.multiArrayConstraint;
        const auto& cy = *y.multiArrayConstraint;
        EXPECT_EQ(cx.shape, cy.shape) << x.name;
        EXPECT_EQ(cx.shapeConstraintType, cy.shapeConstraintType) << x.name;
        EXPECT_EQ(cx.enumeratedShapes, cy.enumeratedShapes) << x.name;
        ASSERT_EQ(cx.sizeRangeForDimension.size(), cy.sizeRangeForDimension.size());
        for (std::size_t d = 0; d < cx.sizeRangeForDimension.size(); ++d) {
            EXPECT_EQ(cx.sizeRangeForDimension[d].lower, cy.sizeRangeForDimension[d].lower);
            EXPECT_EQ(cx.sizeRangeForDimension[d].upper, cy.sizeRangeForDimension[d].upper);
        }
    }
    EXPECT_EQ(a.stateDescriptions.size(), b.stateDescriptions.size());

    const auto want = predictTwice(*direct, row.feeds);
    const auto got = predictTwice(*fromPackage, row.feeds);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, values] : want) {
        // count is checked first, so at never throws for an output missing from got.
        EXPECT_TRUE(got.count(name) && sameBits(got.at(name), values)) << name;
    }
}

// The range is half-open, which gives one instance for each index from 0 to rows().size() - 1.
INSTANTIATE_TEST_SUITE_P(Programs, CompiledPackage,
                         ::testing::Range<std::size_t>(0, rows().size()));

// ---- a package of known bytes ----

std::string fromHex(const std::string& hex) {
    // Skips whitespace and turns each pair of hex digits into one byte, so "ab 12" gives the two
    // bytes 0xAB and 0x12. Because the loop needs k + 1 < size, a lone trailing digit is dropped,
    // and stoi throws on a pair that is not hex.
    std::string out;
    for (std::size_t k = 0; k + 1 < hex.size();) {
        if (std::isspace(static_cast<unsigned char>(hex[k]))) {
            ++k;
            continue;
        }
        out += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        k += 2;
    }
    return out;
}

// y = x + (1, 2, 3) for one input x: fp32[3], the constant inline, specification version 9.
const std::string kExampleModel = fromHex(R"(
0809 1220 0a0e 0a01 781a 092a 070a 0103 10a0 8004 520e 0a01 791a 092a 070a 0103
10a0 8004 b21f e701 0801 12e2 010a 046d 6169 6e12 d901 0a11 0a01 7812 0c0a 0a08
0b10 011a 040a 0208 0312 0743 6f72 654d 4c38 1aba 010a 0743 6f72 654d 4c38 12ae
0112 0179 1a5e 0a05 636f 6e73 741a 110a 0163 120c 0a0a 080b 1001 1a04 0a02 0803
2a17 0a04 6e61 6d65 120f 1204 0a02 0802 1a07 0a05 2203 0a01 632a 290a 0376 616c
1222 120c 0a0a 080b 1001 1a04 0a02 0803 1a12 0a10 0a0e 0a0c 0000 803f 0000 0040
0000 4040 1a49 0a03 6164 6412 0a0a 0178 1205 0a03 0a01 7812 0a0a 0179 1205 0a03
0a01 631a 110a 0179 120c 0a0a 080b 1001 1a04 0a02 0803 2a17 0a04 6e61 6d65 120f
1204 0a02 0802 1a07 0a05 2203 0a01 79
)");

// One item entry, which rootModelIdentifier selects; its path, taken relative to Data, is where
// writeExample puts the model.
const std::string kExampleManifest = R"({"fileFormatVersion": "1.0.0",
 "itemInfoEntries": {"6A0C6D0E-1B7F-4E55-A0D2-0C9B4F1E2A77": {"author": "com.example.converter",
   "description": "Model Specification", "name": "model.mlmodel",
   "path": "com.example.converter/model.mlmodel"}},
 "rootModelIdentifier": "6A0C6D0E-1B7F-4E55-A0D2-0C9B4F1E2A77"})";

// The defaults give the package that compiles; the refusal cases pass a changed model or manifest
// in their place.
void writeExample(const fs::path& package, const std::string& model = kExampleModel,
                  const std::string& manifest = kExampleManifest) {
    writeBytes(package / "Manifest.json", manifest);
    writeBytes(package / "Data" / "com.example.converter" / "model.mlmodel", model);
}

TEST(ModelPackageTest, AKnownPackageCompilesToKnownTextAndAddsItsConstant) {
    // The size is fixed here so that an edit to the hex is noticed; the truncation case cuts at
    // byte 200 of these bytes.
    ASSERT_EQ(kExampleModel.size(), 271u);
    mltest::TempFolder dir;
    writeExample(dir.path() / "T.mlpackage");
    const fs::path compiled = Model::compileModel(dir.path() / "T.mlpackage");
    // The constant is printed as hexadecimal floats, so the text carries each fp32 value exactly.
    EXPECT_EQ(readText(compiled / "model.mil"),
              "program(1.3)\n"
              "{\n"
              "    func main<ios18>(tensor<fp32, [3]> x) {\n"
              "            tensor<fp32, [3]> c = const()[name = string(\"c\"), val = "
              "tensor<fp32, [3]>([0x1p+0, 0x1p+1, 0x1.8p+1])];\n"
              "            tensor<fp32, [3]> y = add(x = x, y = c)[name = string(\"y\")];\n"
              "        } -> (y);\n"
              "}\n");
    // The only constant is inline, so nothing is written to a weights folder.
    EXPECT_FALSE(fs::exists(compiled / "weights"));
    const auto model = Model::load(compiled);
    // The compiled folder is removed before predicting, which shows that the loaded model keeps
    // what it needs in memory.
    fs::remove_all(compiled);
    const auto out =
        model->prediction(DictionaryFeatureProvider({{"x", mltest::arrayOf({3}, {10, 20, 30})}}));
    // Each element is the input plus the constant: 10 + 1, 20 + 2, 30 + 3.
    EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*out, "y")), (std::vector<double>{11, 22, 33}));
    EXPECT_EQ(model->modelDescription().inputDescriptions.at(0).name, "x");
}

// ---- refusals ----

std::string varint(std::uint64_t v) {
    // Seven bits at a time, low bits first, with the high bit set on every byte but the last. For
    // example, 300 gives 0xAC 0x02. The do-while loop makes 0 a single zero byte.
    std::string out;
    do {
        out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}

std::string field(std::uint32_t number, const std::string& payload) {
    // A length-delimited protobuf field: the tag (number << 3 | 2), then the payload's length as a
    // varint, then the payload. For example, field 3 with payload "ab" gives 0x1A 0x02 'a' 'b'.
    return varint(std::uint64_t{number} << 3 | 2) + varint(payload.size()) + payload;
}

// A program whose one input has a type nested through dictionaries far beyond any real one.
std::string deeplyNestedModel() {
    std::string type = field(1, fromHex("080b"));
    // Each round wraps the type in two more messages, so 40 rounds add 80 levels, more than the 64
    // the refusal names.
    for (int k = 0; k < 40; ++k) type = field(4, field(1, type));
    const std::string function = field(1, field(1, "x") + field(2, type)) + field(2, "CoreML8");
    const std::string program = fromHex("0801") + field(2, field(1, "main") + field(2, function));
    return fromHex("0809") + field(502, program);
}

std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
    // Changes only the first match and throws when there is none, so a case whose bytes no longer
    // match fails loudly instead of compiling the unchanged file. Two calls are needed to change
    // two matches.
    const auto at = bytes.find(from);
    if (at == std::string::npos) throw std::invalid_argument("no such bytes");
    return bytes.replace(at, from.size(), to);
}

// A package whose program reads a weight blob: Data/<author>/{model.mlmodel, weights/weight.bin}.
void writeWeighted(const fs::path& package) {
    // Uses the writer's default opset. The weight puts one blob record in weights/weight.bin, the
    // record the corruption cases below change.
    W w;
    w.input("x", "fp32", {12});
    w.weight("b", "fp32", {12}, std::vector<float>(12, 1.5f));
    w.op("y", W::type("fp32", {12}), "add", {{"x", "x"}, {"y", "b"}});
    w.output("y");
    PackageWriter(w).write(package);
}

// A package whose program also reads the blob of writeWeighted from the file fileName names,
// which the package holds beside its root model.
void writeReadingBlobFrom(const fs::path& package, const std::string& fileName) {
    // The constant c reads from offset 64 of the named file, the offset of writeWeighted's one
    // record, and weight.bin is copied there. fileName must begin with "@model_path/", whose
    // length is cut off.
    W w;
    w.input("x", "fp32", {12});
    w.weight("b", "fp32", {12}, std::vector<float>(12, 1.5f));
    w.raw(W::type("fp32", {12}) +
          " c = const()[name = string(\"c\"), val = " + W::type("fp32", {12}) +
          "(BLOBFILE(path = " + W::str(fileName) + ", offset = uint64(64)))];");
    w.op("y", W::type("fp32", {12}), "add", {{"x", "x"}, {"y", "c"}});
    w.output("y");
    PackageWriter(w).write(package);
    const fs::path author = package / "Data" / PackageWriter::kAuthor;
    const fs::path copy = author / fs::path(fileName.substr(std::strlen("@model_path/")));
    // lexically_normal turns "x/../model.mil" into "model.mil", so the copy lands where the
    // resolved name points, and a folder such as coremldata.bin is created when the name passes
    // through one.
    fs::create_directories(copy.lexically_normal().parent_path());
    fs::copy_file(author / "weights" / "weight.bin", copy.lexically_normal());
}

// Moves what is at package/relative out of the package, leaving a link to it in its place.
void linkOutside(const fs::path& package, const fs::path& relative) {
    // The target folder lies beside the package as "<stem>-outside"; only the last component of
    // relative is kept there.
    const fs::path outside = package.parent_path() / (package.stem().string() + "-outside");
    fs::create_directories(outside);
    fs::rename(package / relative, outside / relative.filename());
    // The link points at a path outside the package, so following it would read files the package
    // does not hold.
    fs::create_symlink(outside / relative.filename(), package / relative);
}

// Each case builds a broken package, compiles it, and expects an MLError of kind
// compilationFailed. The message must begin with "cannot compile <shown name>: ", contain the
// case's words and hold no control byte. Afterwards the package must be unchanged and the scratch
// folder empty.
TEST(ModelPackageTest, BrokenAndHostilePackagesAreRefusedLeavingNothing) {
    mltest::TempFolder dir;
    const fs::path scratch = dir.path() / "tmp";
    fs::create_directories(scratch);
    // The value is copied into Restore below before setenv runs, since setenv may invalidate the
    // pointer getenv returned.
    const char* oldTmp = std::getenv("TMPDIR");
    struct Restore {
        std::string value;
        bool had;
        // Puts TMPDIR back as it was, or removes it, even when an ASSERT leaves the test early.
        ~Restore() {
            if (had) {
                ::setenv("TMPDIR", value.c_str(), 1);
            } else {
                ::unsetenv("TMPDIR");
            }
        }
    } restore{oldTmp ? oldTmp : "", oldTmp != nullptr};
    ::setenv("TMPDIR", scratch.c_str(), 1);

    // Where writeExample puts the root model, and where PackageWriter puts its files; both are
    // relative to the package.
    const fs::path root = fs::path("Data") / "com.example.converter" / "model.mlmodel";
    const fs::path author = fs::path("Data") / PackageWriter::kAuthor;
    // Cases that set name also set shownName, since the loop reads shownName whenever name is set.
    const struct {
        const char* label;
        std::function<void(const fs::path&)> make;
        const char* message;
        // The package's own name and how refusals show it, when not P<n>.mlpackage.
        const char* name = nullptr;
        const char* shownName = nullptr;
    } cases[] = {
        {"no manifest",
         [](const fs::path& p) {
             writeExample(p);
             // The package keeps its model but loses the manifest that names it.
             fs::remove(p / "Manifest.json");
         },
         "the package has no Manifest.json"},
        {"a newer manifest",
         [](const fs::path& p) {
             // Only the version string is changed, so the rest of the manifest still names a valid
             // model.
             writeExample(p, kExampleModel, replaced(kExampleManifest, "\"1.0.0\"", "\"1.0.1\""));
         },
         "Manifest.json has version 1.0.1, newer than 1.0.0"},
        {"no root model file",
         [&](const fs::path& p) {
             writeExample(p);
             // The manifest still names the model, but the file it names is gone.
             fs::remove(p / root);
         },
         "the manifest names Data/com.example.converter/model.mlmodel, which the package lacks"},
        {"a neural network",
         [](const fs::path& p) { writeExample(p, fromHex("0804") + field(500, "")); },
         "the model is a neural network, not an ML program"},
        {"a specification version beyond those known",
         [](const fs::path& p) {
             // Only the first match is replaced, at the start of the file.
             writeExample(p, replaced(kExampleModel, fromHex("0809"), fromHex("080b")));
         },
         "specification version 11 is newer than this compiler knows (up to 10)"},
        {"a truncated file",
         [](const fs::path& p) { writeExample(p, kExampleModel.substr(0, 200)); },
         "model.mlmodel is malformed at byte 36: the file is cut short: a field of 231 bytes "
         "with 160 bytes left"},
        {"a length past the end of its message",
         [](const fs::path& p) {
             // Only the first match is replaced, which makes a length claim more than its
             // enclosing message holds.
             writeExample(p, replaced(kExampleModel, fromHex("1220 0a0e"), fromHex("1220 0a30")));
         },
         "model.mlmodel is malformed at byte 4: a field of 48 bytes runs past the end of the "
         "message holding it (30 bytes left)"},
        {"nesting beyond the limit",
         [](const fs::path& p) { writeExample(p, deeplyNestedModel()); },
         "messages nested deeper than 64 levels"},
        {"an unknown data type",
         [](const fs::path& p) {
             // Replaces the first match only.
             writeExample(p, replaced(kExampleModel, fromHex("080b 1001"), fromHex("0863 1001")));
         },
         "unknown data type 99"},
        {"a weight file missing",
         [](const fs::path& p) {
             writeWeighted(p);
             // The program still reads the blob whose file was removed.
             fs::remove(p / "Data" / PackageWriter::kAuthor / "weights" / "weight.bin");
         },
         "the program reads weights from @model_path/weights/weight.bin, which the package "
         "lacks"},
        {"a FIFO as the root model file",
         [&](const fs::path& p) {
             writeExample(p);
             fs::remove(p / root);
             // An ASSERT inside the lambda returns from the lambda only; the case then goes on
             // without the FIFO.
             ASSERT_EQ(::mkfifo((p / root).c_str(), 0600), 0);
         },
         "Data/com.example.converter/model.mlmodel is not a regular file"},
        // Links are not followed, wherever they point: each of these would compile from what
        // lies outside the package (or, for the last, beside the file named) if they were.
        {"Manifest.json linked to a file outside",
         [](const fs::path& p) {
             writeExample(p);
             // The outside copy is a complete manifest, so only the link itself can cause the
             // refusal.
             linkOutside(p, "Manifest.json");
         },
         "Manifest.json is a symbolic link; only what lies in the package is read"},
        {"the root model linked to a file outside",
         [&](const fs::path& p) {
             writeExample(p);
             // Here the model file is the link; the manifest is real.
             linkOutside(p, root);
         },
         "Data/com.example.converter/model.mlmodel is a symbolic link"},
        {"Data/ linked to a folder outside",
         [](const fs::path& p) {
             writeWeighted(p);
             // The whole Data folder is moved out, so every file the manifest names lies behind
             // the link.
             linkOutside(p, "Data");
         },
         "Data is a symbolic link"},
        {"the author folder linked to a folder outside",
         [&](const fs::path& p) {
             writeWeighted(p);
             // Only the author folder is moved out; Data stays real.
             linkOutside(p, author);
         },
         "Data/org.parlowen.testing is a symbolic link"},
        {"weights/ linked to a folder outside",
         [&](const fs::path& p) {
             writeWeighted(p);
             // Only the weights folder is moved out.
             linkOutside(p, author / "weights");
         },
         "Data/org.parlowen.testing/weights is a symbolic link"},
        {"weight.bin linked to a file outside",
         [&](const fs::path& p) {
             writeWeighted(p);
             // Only weight.bin is moved out; its folder stays real.
             linkOutside(p, author / "weights" / "weight.bin");
         },
         "Data/org.parlowen.testing/weights/weight.bin is a symbolic link"},
        {"weight.bin linked to a file beside it",
         [&](const fs::path& p) {
             writeWeighted(p);
             const fs::path weights = p / author / "weights";
             fs::rename(weights / "weight.bin", weights / "real.bin");
             // A relative link to a file in the same folder is refused like any other link.
             fs::create_symlink("real.bin", weights / "weight.bin");
         },
         "Data/org.parlowen.testing/weights/weight.bin is a symbolic link"},
        {"a NUL character in a manifest path",
         [](const fs::path& p) {
             // The JSON escape puts a real NUL into the path, which the message shows as \x00.
             writeExample(
                 p, kExampleModel,
                 replaced(kExampleManifest, "/model.mlmodel\"", "/model.mlmodel\\u0000x\""));
         },
         "path 'com.example.converter/model.mlmodel\\x00x' holds a NUL character"},
        {"control bytes in a manifest path",
         [](const fs::path& p) {
             // A terminal escape sequence and a newline go into the path, and the message shows
             // them escaped as \x1b and \x0a.
             writeExample(p, kExampleModel,
                          replaced(kExampleManifest, "\"path\": \"com.example.converter/",
                                   "\"path\": \"com.example.converter/\\u001b[2J\\n"));
         },
         "the manifest names Data/com.example.converter/\\x1b[2J\\x0amodel.mlmodel, which the "
         "package lacks"},
        // Blob files named as the compiled model's own files would be written over them.
        {"a blob file named metadata.json",
         [](const fs::path& p) { writeReadingBlobFrom(p, "@model_path/metadata.json"); },
         "the program reads weights from @model_path/metadata.json, a name the compiled model "
         "keeps for its own metadata.json"},
        {"a blob file named model.mil by a way round",
         [](const fs::path& p) { writeReadingBlobFrom(p, "@model_path/x/../model.mil"); },
         "the program reads weights from @model_path/x/../model.mil, a name the compiled model "
         "keeps for its own model.mil"},
        {"a blob file in a folder named coremldata.bin",
         [](const fs::path& p) { writeReadingBlobFrom(p, "@model_path/coremldata.bin/w.bin"); },
         "the program reads weights from @model_path/coremldata.bin/w.bin, a name the compiled "
         "model keeps for its own coremldata.bin"},
        // Sizes the proto holds and the text spells, that reading the text back refuses.
        {"an empty literal of more elements than a tensor may have",
         [](const fs::path& p) {
             W w("ios18");
             w.input("x", "fp32", {2});
             // Seven dims with a leading 0, so the literal has no values; the sizes of 1 are the
             // ones changed below.
             w.constant("c", "fp32", {0, 1, 1, 1, 1, 1, 1}, {});
             w.op("y", W::type("fp32", {2}), "relu", {{"x", "x"}});
             w.output("y");
             PackageWriter(w).write(p);
             // Each size 1 of c, in its statement's type and its value's, made 127.
             const fs::path model = p / "Data" / PackageWriter::kAuthor / "model.mlmodel";
             std::string bytes = readText(model);
             std::string ones, large;
             for (int k = 0; k < 6; ++k) {
                 ones += fromHex("1a04 0a02 0801");
                 large += fromHex("1a04 0a02 087f");
             }
             // replaced changes only the first match, so two calls turn the six sizes of 1 into
             // 127 in both places.
             bytes = replaced(replaced(bytes, ones, large), ones, large);
             writeBytes(model, bytes);
         },
         "its program does not read back as text: model.mil line 5: type tensor<fp32, [0, 127, "
         "127, 127, 127, 127, 127]> has too many elements"},
        {"control bytes in the package's name",
         [](const fs::path& p) {
             // The failure is ordinary; what is tested is that the control byte in the package's
             // own name is shown escaped.
             writeExample(p);
             fs::remove(p / "Manifest.json");
         },
         "the package has no Manifest.json", "B\x1b[2J.mlpackage", "B\\x1b[2J.mlpackage"},
        // The loader's words quote the weight file's name as it is.
        {"a control byte in the name of a weight file the loader refuses",
         [&](const fs::path& p) {
             writeWeighted(p);
             const fs::path model = p / author / "model.mlmodel";
             std::string bytes = readText(model);
             // at + 3 is the "i" of "/weight.bin", so each reference becomes "/we\x1bght.bin". The
             // search resumes at at, and the changed byte no longer matches there, so the loop
             // always moves on.
             for (auto at = bytes.find("/weight.bin"); at != std::string::npos;
                  at = bytes.find("/weight.bin", at)) {
                 bytes[at + 3] = '\x1b';
             }
             writeBytes(model, bytes);
             const fs::path weights = p / author / "weights";
             std::string blob = readText(weights / "weight.bin");
             blob[64] = 0;  // the sentinel of its one record
             // The file is written under the new name the program reads, with its sentinel broken,
             // so the loader refuses it and quotes that name.
             fs::remove(weights / "weight.bin");
             writeBytes(weights / "we\x1bght.bin", blob);
         },
         "the program reads weights from @model_path/weights/we\\x1bght.bin that cannot be "
         "loaded: weight blob record at we\\x1bght.bin offset 64 has a wrong sentinel"},
    };
    // Numbers only the cases without their own name, giving P0.mlpackage, P1.mlpackage and so on.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path package =
            dir.path() / (c.name ? c.name : "P" + std::to_string(index++) + ".mlpackage");
        c.make(package);
        const auto before = listing(package);
        try {
            // Reaching the next line means the broken package compiled, which counts as a failure.
            Model::compileModel(package);
            ADD_FAILURE() << "compiled";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), MLError::Kind::compilationFailed);
            const std::string text = e.what();
            const std::string shownName = c.name ? c.shownName : package.filename().string();
            // rfind at position 0 returning 0 means the text begins with that prefix.
            EXPECT_EQ(text.rfind("cannot compile " + shownName + ": ", 0), 0u) << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
            // No byte below 0x20 may appear, so every name quoted from the package has been
            // escaped.
            EXPECT_TRUE(std::none_of(text.begin(), text.end(),
                                     [](char b) { return static_cast<unsigned char>(b) < 0x20; }))
                << "a control byte in: " << text;
        }
        // Shows that a refused compile removes the temporary folders it made.
        EXPECT_TRUE(fs::is_empty(scratch)) << "a temporary folder was left";
        // Shows that a refused compile does not change the package.
        EXPECT_EQ(listing(package), before);
    }
}

// ---- packages that compile but could not run ----

// Reading the text back is what the description and the weights are checked against: when it
// fails for want of memory (here the budget of the thread's work, which its literals are
// charged to), the package is refused, not compiled unchecked.
TEST(ModelPackageTest, AProgramNotReadBackForWantOfMemoryIsRefused) {
    mltest::TempFolder dir;
    writeExample(dir.path() / "T.mlpackage");
    // Only 8 bytes; the three fp32 values of kExampleModel's constant alone take 12.
    detail::MemoryBudget budget(8, "the work of this thread");
    // The scope is declared before the try, so the budget is in force for the compile and ends
    // with the test.
    const detail::MemoryBudget::Scope scope(budget);
    try {
        const fs::path compiled = Model::compileModel(dir.path() / "T.mlpackage");
        fs::remove_all(compiled);
        ADD_FAILURE() << "compiled";
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::compilationFailed);
        EXPECT_NE(std::string(e.what()).find("its program does not read back as text: the work of "
                                             "this thread needs more than its memory budget of 8 "
                                             "bytes"),
                  std::string::npos)
            << e.what();
    }
}

// Expects compiling the package to fail naming message, leaving nothing behind.
void expectRefused(const fs::path& package, const std::string& message) {
    // A package that compiles is still a failure, and its compiled folder is removed so it leaves
    // nothing behind.
    try {
        const fs::path compiled = Model::compileModel(package);
        fs::remove_all(compiled);
        ADD_FAILURE() << "compiled";
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::compilationFailed);
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
}

// Opening a FIFO or a device node can have effects of its own (a writer let through, a
// driver's open): one in a package is refused without being opened, wherever it stands.
TEST(ModelPackageTest, NodesThatAreNoRegularFilesAreRefusedUnopened) {
    mltest::TempFolder dir;
    // The two places a node is put in turn: the root model and the weight file.
    const fs::path root = fs::path("Data") / PackageWriter::kAuthor / "model.mlmodel";
    const fs::path weights = fs::path("Data") / PackageWriter::kAuthor / "weights" / "weight.bin";
    const struct {
        const char* label;
        std::function<bool(const fs::path&)> make;  // false: not possible here
    } nodes[] = {
        {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        // The numbers of /dev/null; only root may make it.
        {"a character device",
         [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
    };
    // Counts across both loops, so each of the four packages gets its own name.
    int index = 0;
    for (const auto& node : nodes) {
        // Each place with the name refusals give it.
        const std::pair<fs::path, std::string> places[] = {
            {root, root.string()}, {weights, "@model_path/weights/weight.bin"}};
        for (const auto& [place, name] : places) {
            SCOPED_TRACE(std::string(node.label) + " as " + place.string());
            const fs::path package = dir.path() / ("N" + std::to_string(index++) + ".mlpackage");
            writeWeighted(package);
            // The real file is removed first, so the node takes its place.
            fs::remove(package / place);
            // Creating a device node needs privileges; when it fails the place is skipped and
            // reported, not failed.
            if (!node.make(package / place)) {
                std::printf("skipped: cannot make %s here\n", node.label);
                continue;
            }
            // Every open of the node is an event queued before the open returns.
            const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(events, 0);
            // The watch is on the node itself and reports IN_OPEN only.
            ASSERT_GE(::inotify_add_watch(events, (package / place).c_str(), IN_OPEN), 0);
            expectRefused(package, name + " is not a regular file");
            alignas(inotify_event) char buffer[4096];
            // A read that fails means no open event was queued, so compiling never opened the
            // node.
            EXPECT_LT(::read(events, buffer, sizeof buffer), 0) << "the node was opened";
            ::close(events);
        }
    }
}

template <class T>
void putLE(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Every way a weight file can fail its load fails the compile instead, with the loader's words.
// The blob of writeWeighted: its record at 64, its 48 bytes of fp32 at 128.
TEST(ModelPackageTest, WeightBlobsTheLoaderWouldRefuseAreRefusedAtCompile) {
    // The offsets come from the blob written by writeWeighted. The file's version is at 4. The
    // record at 64 holds its sentinel at 64, data type at 68, size as a uint64 at 72, and data
    // offset as a uint64 at 80.
    const struct {
        const char* label;
        std::function<void(std::string&)> corrupt;
        const char* message;
    } cases[] = {
        {"the blob cut short", [](std::string& b) { b.resize(150); },
         "weight file is truncated: the blob at weight.bin offset 64 needs bytes up to 128 + 48 "
         "but the file has 150"},
        {"a wrong sentinel", [](std::string& b) { putLE<std::uint32_t>(b, 64, 0xDEADBEEE); },
         "weight blob record at weight.bin offset 64 has a wrong sentinel"},
        {"an unknown data type", [](std::string& b) { putLE<std::uint32_t>(b, 68, 99); },
         "weight blob at weight.bin offset 64 has unknown data type 99"},
        {"a data type other than the program's",
         [](std::string& b) { putLE<std::uint32_t>(b, 68, 1); },
         "weight blob at weight.bin offset 64 holds fp16 values but the program reads "
         "tensor<fp32, [12]>"},
        {"a size other than the type's", [](std::string& b) { putLE<std::uint64_t>(b, 72, 40); },
         "weight blob at weight.bin offset 64 holds 40 bytes but tensor<fp32, [12]> needs 48"},
        {"data past the end", [](std::string& b) { putLE<std::uint64_t>(b, 80, 4096); },
         "the blob at weight.bin offset 64 needs bytes up to 4096 + 48"},
        {"data not on a record boundary", [](std::string& b) { putLE<std::uint64_t>(b, 80, 100); },
         "weight blob at weight.bin offset 64 has a misplaced data offset 100"},
        {"an unknown version", [](std::string& b) { putLE<std::uint32_t>(b, 4, 3); },
         "weight file @model_path/weights/weight.bin has version 3; only version 2 is supported"},
    };
    // The sound package is compiled first, so each refusal below comes from its own change and not
    // from the writer.
    mltest::TempFolder dir;
    const fs::path sound = dir.path() / "Sound.mlpackage";
    writeWeighted(sound);
    // The compiled folder is removed at once; only the fact that compiling succeeds is needed.
    fs::remove_all(Model::compileModel(sound));
    const fs::path weights = fs::path("Data") / PackageWriter::kAuthor / "weights" / "weight.bin";
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path package = dir.path() / ("W" + std::to_string(index++) + ".mlpackage");
        writeWeighted(package);
        // Read, changed in memory, then written back in place of the package's weight file.
        std::string bytes = readText(package / weights);
        c.corrupt(bytes);
        writeBytes(package / weights, bytes);
        expectRefused(package, c.message);
    }

    // Programs whose blobs are sound records the loader still refuses.
    const struct {
        const char* label;
        std::function<void(W&)> build;
        const char* message;
    } programs[] = {
        {"a reference off the records' 64-byte grid, into a file that holds it",
         [](W& w) {
             // m reads at offset 96, which lies within the file but is not a multiple of 64.
             w.input("x", "fp32", {12});
             w.weight("b", "fp32", {12}, std::vector<float>(12, 1.5f));
             w.raw(W::type("fp32", {4}) +
                   " m = const()[name = string(\"m\"), val = " + W::type("fp32", {4}) +
                   "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = "
                   "uint64(96)))];");
             w.op("y", W::type("fp32", {12}), "add", {{"x", "x"}, {"y", "b"}});
             w.output("y").output("m");
         },
         "weight blob record at weight.bin offset 96 is not on a 64-byte boundary"},
        {"uint4 indices held one to a byte, one of them beyond uint4",
         [](W& w) {
             w.input("x", "fp32", {5});
             // The uint4 indices are stored with the uint8 type code, so 200 fits in the blob but
             // not in uint4's 0 to 15.
             w.rawWeight("ix", "uint4", {5}, 3 /* uint8 */, {0, 15, 3, 200, 1});
             std::vector<double> table;
             for (int k = 0; k < 16; ++k) table.push_back(0.5 * k - 2);
             w.raw(W::type("fp32", {5}) +
                   " l = constexpr_lut_to_dense(indices = " + w.blobLiteral("ix") +
                   ", lut = " + lit("fp32", {1, 16, 1}, table) + ")[name = string(\"l\")];");
             w.op("z", W::type("fp32", {5}), "add", {{"x", "x"}, {"y", "l"}});
             w.output("z");
         },
         "weight blob at weight.bin offset 64 holds 200, outside uint4"},
        {"a uint32 value beyond the 32-bit integers held",
         [](W& w) {
             w.input("x", "fp32", {2});
             // 3e9 is exact as a float and exceeds 2147483647, the largest int32.
             w.weight("u", "uint32", {2}, {7, 3e9f});
             w.op("y", W::type("fp32", {2}), "relu", {{"x", "x"}});
             w.output("y").output("u");
         },
         "weight blob at weight.bin offset 64 holds 3000000000, beyond the 32-bit integers"},
    };
    for (const auto& c : programs) {
        SCOPED_TRACE(c.label);
        // Each program gets a fresh ios18 writer.
        W w("ios18");
        c.build(w);
        // index carries on from the corruption cases, so no name is used twice.
        const fs::path package = dir.path() / ("W" + std::to_string(index++) + ".mlpackage");
        PackageWriter(w).write(package);
        expectRefused(package, c.message);
    }
}

// "main": y = relu(x), x: fp32[2, 3].
void reluOf(W& w, const std::string& input = "x", const Shape& shape = {2, 3},
            const std::string& dtype = "fp32") {
    // The input name, shape and type can each be changed, so a case can vary just one of them.
    w.input(input, dtype, shape);
    w.op("y", W::type(dtype, shape), "relu", {{"x", input}});
    w.output("y");
}

// A package whose description is that of one program and whose program is another's: the
// runtime would feed and read the features the program names, not those described.
TEST(ModelPackageTest, ADescriptionThatDiffersFromItsProgramIsRefusedNamingTheDifference) {
    // Each case builds two programs: one supplies the description, the other the program. An empty
    // message means the package must compile and load.
    const struct {
        const char* label;
        std::function<void(W&)> described;
        std::function<void(W&)> program;
        const char* message;  // empty: compiles
    } cases[] = {
        {"the same program", [](W& w) { reluOf(w); }, [](W& w) { reluOf(w); }, ""},
        {"no outputs", [](W& w) { reluOf(w); },
         [](W& w) {
             // The program returns nothing, while the description still lists y.
             w.input("x", "fp32", {2, 3});
             w.op("y", W::type("fp32", {2, 3}), "relu", {{"x", "x"}});
         },
         "the description lists the output y, which function main does not return"},
        {"a renamed input", [](W& w) { reluOf(w); }, [](W& w) { reluOf(w, "z"); },
         "the description lists the input x, which function main does not take"},
        {"a renamed output", [](W& w) { reluOf(w); },
         [](W& w) {
             w.input("x", "fp32", {2, 3});
             w.op("r", W::type("fp32", {2, 3}), "relu", {{"x", "x"}});
             w.output("r");
         },
         "the description lists the output y, which function main does not return"},
        {"an input of another rank", [](W& w) { reluOf(w); }, [](W& w) { reluOf(w, "x", {6}); },
         "the description gives the input x the shape [2, 3], but function main takes it as "
         "tensor<fp32, [6]>"},
        {"an input of another size", [](W& w) { reluOf(w); },
         [](W& w) {
             reluOf(w, "x", {2, 4});
         },
         "the description gives the size 3 for dimension 1 of the input x, but function main "
         "takes it as tensor<fp32, [2, 4]>"},
        {"an output of another size", [](W& w) { reluOf(w); },
         [](W& w) {
             w.input("x", "fp32", {2, 3});
             w.op("y", W::type("fp32", {3, 2}), "reshape",
                  {{"x", "x"}, {"shape", W::ints({3, 2})}});
             w.output("y");
         },
         "the description gives the size 2 for dimension 0 of the output y, but function main "
         "returns it as tensor<fp32, [3, 2]>"},
        {"an input of integers described as floats", [](W& w) { reluOf(w); },
         [](W& w) {
             reluOf(w, "x", {2, 3}, "int32");
         },
         "the description gives the input x floating-point elements, but function main takes "
         "it as tensor<int32, [2, 3]>"},
        {"an input the description lacks", [](W& w) { reluOf(w); },
         [](W& w) {
             reluOf(w);
             // One more input after the one the description has.
             w.input("e", "fp32", {1});
         },
         "function main takes the input e, which the description lacks"},
        {"an output the description lacks", [](W& w) { reluOf(w); },
         [](W& w) {
             reluOf(w);
             // x is returned as well as y, so the program has one more output than the
             // description.
             w.output("x");
         },
         "function main returns the output x, which the description lacks"},
        {"functions described, but not the default",
         [](W& w) {
             // Describes main and twice but names halve as the default, while the program defines
             // main, halve and twice.
             w.function("main").input("x", "fp32", {2});
             w.op("y", W::type("fp32", {2}), "relu", {{"x", "x"}});
             w.output("y");
             w.function("twice", "ios17").input("x", "fp32", {2});
             w.op("y", W::type("fp32", {2}), "mul", {{"x", "x"}, {"y", W::fp32(2)}});
             w.output("y").defaultFunction("halve");
         },
         [](W& w) {
             twoFunctions(w);
             w.function("twice", "ios17").input("x", "fp32", {2});
             w.op("y", W::type("fp32", {2}), "mul", {{"x", "x"}, {"y", W::fp32(2)}});
             w.output("y");
         },
         "the description describes functions, but not halve, the one that runs by default"},
        {"a state renamed",
         [](W& w) {
             w.input("x", "fp16", {1, 3}).stateInput("acc", "fp16", {1, 3});
             w.op("y", W::type("fp16", {1, 3}), "read_state", {{"input", "acc"}});
             w.output("y");
         },
         [](W& w) {
             w.input("x", "fp16", {1, 3}).stateInput("sum", "fp16", {1, 3});
             w.op("y", W::type("fp16", {1, 3}), "read_state", {{"input", "sum"}});
             w.output("y");
         },
         "the description lists the state acc, which function main does not hold"},
        {"a flexible input described by a range",
         [](W& w) {
             reluOf(w, "x", {2, -1});
             // Dimension 0 is allowed only the size 2, which the program fixes, so the package
             // compiles.
             w.inputSchema("x", "shapeRange", "[[2, 2], [1, -1]]");
         },
         [](W& w) {
             reluOf(w, "x", {2, -1});
         },
         ""},
        {"a fixed size outside the described range",
         [](W& w) {
             reluOf(w, "x", {2, -1});
             // Dimension 0 is allowed only 3 to 4, while the program fixes it at 2.
             w.inputSchema("x", "shapeRange", "[[3, 4], [1, -1]]");
         },
         [](W& w) {
             reluOf(w, "x", {2, -1});
         },
         "the description allows the sizes 3 to 4 for dimension 0 of the input x"},
    };
    mltest::TempFolder dir;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        W described("ios18");
        W program("ios18");
        c.described(described);
        c.program(program);
        const fs::path package = dir.path() / ("D" + std::to_string(index++) + ".mlpackage");
        // The package is written from the program first, and only its model file is rewritten
        // below.
        const PackageWriter writer(program);
        writer.write(package);
        // Top-level fields of the model bytes, looked up by field number.
        auto fields = testing::topLevelFields(writer.modelBytes());
        // Field 2 is taken from the described program, and fields 1 and 502 from the program.
        fields[2] = testing::topLevelFields(PackageWriter(described).modelBytes())[2];
        // Only fields 1, 2 and 502 are written, in that order, so any other top-level field of the
        // program is dropped.
        writeBytes(package / "Data" / PackageWriter::kAuthor / "model.mlmodel",
                   fields[1] + fields[2] + fields[502]);
        // An empty message means the mix must compile and load.
        if (std::string(c.message).empty()) {
            const fs::path compiled = Model::compileModel(package);
            // Loading is checked as well, and then the compiled folder is removed.
            EXPECT_TRUE(Model::load(compiled));
            fs::remove_all(compiled);
        } else {
            expectRefused(package, c.message);
        }
    }
}

}  // namespace
}  // namespace platform::ml
