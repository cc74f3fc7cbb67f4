// Compressed weights: each compression operation against hand-computed examples, in the
// attribute form of iOS16/17 programs and the input form of iOS18 ones; hostile parameters;
// and a model whose weights are compressed predicting as its fp32 original does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ModelTestSupport.hpp"
#include "ml/MLError.hpp"

using namespace platform::ml;
using platform::ml::testing::ModelWriter;
using W = ModelWriter;

namespace {

// Writes a constant tensor as program text, TYPE([v0, v1, ...]). Values go through std::to_string,
// which prints six decimals, so 0.25 becomes 0.250000 and anything finer than 1e-6 is rounded;
// every value used below is exact at that precision.
std::string literal(const std::string& dtype, const Shape& shape,
                    const std::vector<double>& values) {
    std::string s = W::type(dtype, shape) + "([";
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The separator goes before every value except the first, so an empty list gives TYPE([]).
        s += (k ? ", " : "") + std::to_string(values[k]);
    }
    return s + "])";
}

// TYPE y = op(inputs)[attributes, name = "y"]; inputs and attributes as "key = value" text.
std::string statement(const std::string& results, const std::string& op, const std::string& inputs,
                      const std::string& attributes) {
    // attributes.empty() decides whether a comma separates them from the name attribute, so with
    // no attributes the brackets hold just the name.
    return results + " = " + op + "(" + inputs + ")[" + attributes +
           (attributes.empty() ? "" : ", ") + "name = string(\"y\")];";
}

// One worked example: opset selects the program form given to the writer, and expected holds y in
// row-major order, compared exactly.
struct ExampleCase {
    std::string label;
    std::string opset;
    std::function<void(W&)> body;  // defines the output y, from no inputs
    std::vector<double> expected;
    Shape shape;
};

}  // namespace

// Each case builds a program with no inputs whose y comes only from compression operations, runs
// it once and compares every value exactly.
TEST(CompressedWeightsTest, EachOperationMatchesTheWorkedExamples) {
    // Shared by both affine cases: q = [[-2, 0], [4, 6]], with one zero point and one scale per
    // row or per column depending on axis.
    const std::string q = literal("int8", {2, 2}, {-2, 0, 4, 6});
    const std::string zp = literal("int8", {2}, {0, 2});
    const std::string scale = literal("fp32", {2}, {0.5, 0.25});
    const std::vector<ExampleCase> cases = {
        {"affine dequantize along axis 0",
         "ios16",
         [&](W& w) {
             // Along axis 0, row r uses zero_point[r] and scale[r]: (-2 - 0) * 0.5 = -1, (4 - 2) *
             // 0.25 = 0.5 and (6 - 2) * 0.25 = 1.
             w.raw(statement(W::type("fp32", {2, 2}) + " y", "constexpr_affine_dequantize", "",
                             "axis = int32(0), quantized_data = " + q + ", scale = " + scale +
                                 ", zero_point = " + zp));
         },
         {-1, 0, 0.5, 1},
         {2, 2}},
        {"affine dequantize along axis 1, data in the weight file",
         "ios16",
         [&](W& w) {
             // The same data, read from the weight file, along axis 1, so column c uses
             // zero_point[c] and scale[c]: (0 - 2) * 0.25 = -0.5 and 4 * 0.5 = 2.
             w.weight("qd", "int8", {2, 2}, {-2, 0, 4, 6});
             // blobLiteral yields program text naming the stored weight qd, placed where an inline
             // literal would go.
             w.raw(statement(W::type("fp32", {2, 2}) + " y", "constexpr_affine_dequantize", "",
                             "axis = int32(1), quantized_data = " + w.blobLiteral("qd") +
                                 ", scale = " + scale + ", zero_point = " + zp));
         },
         {-1, -0.5, 2, 1},
         {2, 2}},
        {"cast of an fp16 weight",
         "ios16",
         [&](W& w) {
             // 0.5 and -2.25 are exact in fp16, so the cast to fp32 must reproduce them exactly.
             w.weight("h", "fp16", {2}, {0.5f, -2.25f});
             w.raw(
                 statement(W::type("fp32", {2}) + " y", "constexpr_cast", "",
                           "output_dtype = string(\"fp32\"), source_val = " + w.blobLiteral("h")));
         },
         {0.5, -2.25},
         {2}},
        {"LUT of 2-bit indices, by shape",
         "ios16",
         [&](W& w) {
             // Four table entries mean 2 bits per index, so five indices take 10 bits over two
             // bytes. The expected output shows that low bits come first: the first byte yields
             // indices 1, 2, 3, 0, and the lowest pair of the second yields 2.
             w.raw(statement(W::type("fp32", {5}) + " y", "constexpr_lut_to_dense", "",
                             "indices = " + literal("uint8", {2}, {0x39, 0x02}) +
                                 ", lut = " + literal("fp32", {4}, {0, 0.5, -1, 2}) +
                                 ", shape = " + literal("uint32", {1}, {5})));
         },
         {0.5, -1, 2, 0, -1},
         {5}},
        {"LUT of 2-bit indices by shape, from the weight file",
         "ios16",
         [&](W& w) {
             // The same packed indices read from a uint8 weight must give the same result as the
             // inline case.
             w.weight("ix", "uint8", {2}, {0x39, 0x02});
             w.raw(statement(W::type("fp32", {5}) + " y", "constexpr_lut_to_dense", "",
                             "indices = " + w.blobLiteral("ix") +
                                 ", lut = " + literal("fp32", {4}, {0, 0.5, -1, 2}) +
                                 ", shape = " + literal("uint32", {1}, {5})));
         },
         {0.5, -1, 2, 0, -1},
         {5}},
        {"one table of uint4 indices from the weight file, a half byte left over",
         "ios18",
         [&](W& w) {
             // Five uint4 indices take 2.5 bytes. The table [1, 16, 1] holds 0.5 * k, so index 15
             // gives 7.5 and index 8 gives 4.
             w.weight("i", "uint4", {5}, {0, 15, 3, 8, 1});
             std::vector<double> table;
             for (int k = 0; k < 16; ++k) table.push_back(0.5 * k);
             w.raw(statement(W::type("fp32", {5}) + " y", "constexpr_lut_to_dense",
                             "indices = " + w.blobLiteral("i") +
                                 ", lut = " + literal("fp32", {1, 16, 1}, table),
                             ""));
         },
         {0, 7.5, 1.5, 4, 0.5},
         {5}},
        {"one table of uint1 indices from the weight file, over a byte",
         "ios18",
         [&](W& w) {
             // Eleven uint1 indices spill three bits into a second byte; with the table {-1, 1},
             // index 1 gives 1 and index 0 gives -1.
             w.weight("i", "uint1", {11}, {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0});
             w.raw(statement(W::type("fp32", {11}) + " y", "constexpr_lut_to_dense",
                             "indices = " + w.blobLiteral("i") +
                                 ", lut = " + literal("fp32", {1, 2, 1}, {-1, 1}),
                             ""));
         },
         {1, -1, 1, 1, -1, -1, 1, -1, 1, 1, -1},
         {11}},
        {"sparse by a byte mask and shape",
         "ios16",
         [&](W& w) {
             // Mask bits, low bit first, mark where the values go: 0x0D sets bits 0, 2 and 3, so
             // 7, 8 and 9 land there and positions 1 and 4 stay zero.
             w.raw(statement(W::type("fp32", {5}) + " y", "constexpr_sparse_to_dense", "",
                             "mask = " + literal("uint8", {1}, {0x0D}) +
                                 ", nonzero_data = " + literal("fp32", {3}, {7, 8, 9}) +
                                 ", shape = " + literal("uint32", {1}, {5})));
         },
         {7, 0, 8, 9, 0},
         {5}},
        {"blockwise shift and scale of int4 data",
         "ios18",
         [&](W& w) {
             // A [2, 2] scale on [2, 4] data makes blocks of 1 row by 2 columns: row 1 scales 1, 2
             // by 0.5 and 3, 4 by 1; row 2 scales by 2 and then 4, so -3 * 4 = -12.
             w.weight("d", "int4", {2, 4}, {1, 2, 3, 4, -1, -2, -3, -4});
             w.raw(statement(W::type("fp32", {2, 4}) + " y", "constexpr_blockwise_shift_scale",
                             "data = " + w.blobLiteral("d") +
                                 ", scale = " + literal("fp32", {2, 2}, {0.5, 1, 2, 4}),
                             ""));
         },
         {0.5, 1, 3, 4, -2, -4, -12, -16},
         {2, 4}},
        {"blockwise shift and scale with an offset",
         "ios18",
         [&](W& w) {
             // The offset is subtracted before scaling: (1 - 1) * 0.5 = 0, (2 - 1) * 0.5 = 0.5 and
             // (3 - 1) * 1 = 2; row 2's zero offset leaves it as in the previous case.
             w.weight("d", "int4", {2, 4}, {1, 2, 3, 4, -1, -2, -3, -4});
             w.raw(statement(W::type("fp32", {2, 4}) + " y", "constexpr_blockwise_shift_scale",
                             "data = " + w.blobLiteral("d") +
                                 ", scale = " + literal("fp32", {2, 2}, {0.5, 1, 2, 4}) +
                                 ", offset = " + literal("fp32", {2, 2}, {1, 1, 0, 0}),
                             ""));
         },
         {0, 0.5, 2, 3, -2, -4, -12, -16},
         {2, 4}},
        {"grouped LUT of uint2 indices",
         "ios18",
         [&](W& w) {
             // lut [2, 1, 4, 1] gives one 4-entry table per row: row 1 maps 0, 1 through 0..3, and
             // row 2 maps 2, 3 through 10..13 to 12, 13.
             w.weight("i", "uint2", {2, 2}, {0, 1, 2, 3});
             w.raw(statement(W::type("fp32", {2, 2}) + " y", "constexpr_lut_to_dense",
                             "indices = " + w.blobLiteral("i") + ", lut = " +
                                 literal("fp32", {2, 1, 4, 1}, {0, 1, 2, 3, 10, 11, 12, 13}),
                             ""));
         },
         {0, 1, 12, 13},
         {2, 2}},
        {"vector LUT along axis 1",
         "ios18",
         [&](W& w) {
             // With vector_axis, each table entry is a vector of 2 that replaces its index along
             // that axis: indices [2, 1] on axis 1 become [2, 2], where index 0 gives 1, 2 and
             // index 1 gives 3, 4.
             w.raw(statement(W::type("fp32", {2, 2}) + " y", "constexpr_lut_to_dense",
                             "indices = " + literal("uint1", {2, 1}, {0, 1}) +
                                 ", lut = " + literal("fp32", {1, 1, 2, 2}, {1, 2, 3, 4}) +
                                 ", vector_axis = int32(1)",
                             ""));
         },
         {1, 2, 3, 4},
         {2, 2}},
        {"vector LUT along axis 0",
         "ios18",
         [&](W& w) {
             // The same table along axis 0 stacks the vectors down the rows, so the output is [4,
             // 1].
             w.raw(statement(W::type("fp32", {4, 1}) + " y", "constexpr_lut_to_dense",
                             "indices = " + literal("uint1", {2, 1}, {0, 1}) +
                                 ", lut = " + literal("fp32", {1, 1, 2, 2}, {1, 2, 3, 4}) +
                                 ", vector_axis = int32(0)",
                             ""));
         },
         {1, 2, 3, 4},
         {4, 1}},
        {"sparse by a bit mask of the shape",
         "ios18",
         [&](W& w) {
             // A uint1 mask with the output's shape does what the byte mask above did, here with
             // fp16 values.
             w.weight("m", "uint1", {5}, {1, 0, 1, 1, 0});
             w.raw(statement(W::type("fp16", {5}) + " y", "constexpr_sparse_to_dense",
                             "nonzero_data = " + literal("fp16", {3}, {7, 8, 9}) +
                                 ", mask = " + w.blobLiteral("m"),
                             ""));
         },
         {7, 0, 8, 9, 0},
         {5}},
        {"LUT of the stored values of a sparse weight",
         "ios18",
         [&](W& w) {
             // lut_to_sparse yields a mask m and stored values v for sparse_to_dense below:
             // indices 1 and 3 look up 0.5 and 2, which go to the two set mask positions.
             w.raw(statement(W::type("uint1", {2, 2}) + " m, " + W::type("fp32", {2}) + " v",
                             "constexpr_lut_to_sparse",
                             "indices_mask = " + literal("uint1", {2, 2}, {1, 0, 0, 1}) +
                                 ", indices_nonzero_data = " + literal("uint2", {2}, {1, 3}) +
                                 ", lut = " + literal("fp32", {1, 1, 4, 1}, {0, 0.5, -1, 2}),
                             ""));
             w.op("y", W::type("fp32", {2, 2}), "constexpr_sparse_to_dense",
                  {{"nonzero_data", "v"}, {"mask", "m"}});
         },
         {0.5, 0, 0, 2},
         {2, 2}},
        {"vector LUT of a sparse weight along axis 0",
         "ios18",
         [&](W& w) {
             // The set bit with index 1 gives the vector 3, 4. Along axis 0 each mask bit widens
             // to two rows, so m is 1, 1, 0, 0.
             w.raw(statement(W::type("uint1", {4, 1}) + " m, " + W::type("fp32", {2}) + " v",
                             "constexpr_lut_to_sparse",
                             "indices_mask = " + literal("uint1", {2, 1}, {1, 0}) +
                                 ", indices_nonzero_data = " + literal("uint1", {1}, {1}) +
                                 ", lut = " + literal("fp32", {1, 1, 2, 2}, {1, 2, 3, 4}) +
                                 ", vector_axis = int32(0)",
                             ""));
             w.op("y", W::type("fp32", {4, 1}), "constexpr_sparse_to_dense",
                  {{"nonzero_data", "v"}, {"mask", "m"}});
         },
         {3, 4, 0, 0},
         {4, 1}},
        {"vector LUT of a sparse weight along the last axis",
         "ios18",
         [&](W& w) {
             // Three set bits pick indices 1, 0, 1, so v is 3, 4, 1, 2, 3, 4; each mask bit spans
             // two columns, so m is 1, 1, 0, 0, 1, 1, 1, 1.
             w.raw(statement(W::type("uint1", {2, 4}) + " m, " + W::type("fp32", {6}) + " v",
                             "constexpr_lut_to_sparse",
                             "indices_mask = " + literal("uint1", {2, 2}, {1, 0, 1, 1}) +
                                 ", indices_nonzero_data = " + literal("uint1", {3}, {1, 0, 1}) +
                                 ", lut = " + literal("fp32", {1, 1, 2, 2}, {1, 2, 3, 4}) +
                                 ", vector_axis = int32(1)",
                             ""));
             w.op("y", W::type("fp32", {2, 4}), "constexpr_sparse_to_dense",
                  {{"nonzero_data", "v"}, {"mask", "m"}});
         },
         {3, 4, 0, 0, 1, 2, 3, 4},
         {2, 4}},
        {"blockwise shift and scale of a sparse weight",
         "ios18",
         [&](W& w) {
             // Scale [2] splits the dense [4] into blocks of 2 and applies by each value's dense
             // position, not by its order among the stored values: 2 and 4 at positions 0 and 1
             // take 0.5, while 6 at position 3 takes 2, giving 12.
             w.raw(statement(W::type("uint1", {4}) + " m, " + W::type("fp32", {3}) + " v",
                             "constexpr_sparse_blockwise_shift_scale",
                             "data_mask = " + literal("uint1", {4}, {1, 1, 0, 1}) +
                                 ", nonzero_data = " + literal("int8", {3}, {2, 4, 6}) +
                                 ", scale = " + literal("fp32", {2}, {0.5, 2}),
                             ""));
             w.op("y", W::type("fp32", {4}), "constexpr_sparse_to_dense",
                  {{"nonzero_data", "v"}, {"mask", "m"}});
         },
         {1, 2, 0, 12},
         {4}},
        {"iOS18 parameters naming earlier compression results",
         "ios18",
         [&](W& w) {
             // s is itself a compression result, 1, 2, 3, 4, and is named below as the scale
             // parameter; scaling d = 1..4 by it gives the squares.
             w.raw(statement(W::type("fp32", {2, 2}) + " s", "constexpr_lut_to_dense",
                             "indices = " + literal("uint1", {2, 1}, {0, 1}) +
                                 ", lut = " + literal("fp32", {1, 1, 2, 2}, {1, 2, 3, 4}) +
                                 ", vector_axis = int32(1)",
                             ""));
             w.weight("d", "int8", {2, 2}, {1, 2, 3, 4});
             w.op("y", W::type("fp32", {2, 2}), "constexpr_blockwise_shift_scale",
                  {{"data", "d"}, {"scale", "s"}});
         },
         {1, 4, 9, 16},
         {2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        W w(c.opset);
        c.body(w);
        w.output("y");
        try {
            // An MLError is caught and turned into ADD_FAILURE, so one failing case is reported
            // and the loop goes on to the rest.
            const auto y = mltest::runOnce(w, "y");
            EXPECT_EQ(y.shape(), c.shape);
            // Doubles are compared exactly, which holds because every expected value is exact in
            // binary.
            EXPECT_EQ(mltest::valuesOf(y), c.expected);
        } catch (const MLError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Quantizes with scale 0.25 and dequantizes back: q = round(x / 0.25) + zero point, limited to the
// type's range, and y = (q - zero point) * 0.25.
TEST(CompressedWeightsTest, QuantizeAndDequantizeActivations) {
    // x / 0.25 is 1.04, -2, 4, 1.5 and 160: 1.04 rounds to 1, 1.5 to 2, and 160 does not fit in
    // int8.
    const std::vector<double> x = {0.26, -0.5, 1, 0.375, 40};
    struct Case {
        std::string label;
        std::string dtype;
        double zeroPoint;
        std::vector<double> quantized;
        std::vector<double> restored;
    };
    // int8 holds 160 at its limit 127, restored as 31.75; uint8 with zero point 10 holds 170, so
    // 40 comes back exactly.
    const std::vector<Case> cases = {
        {"int8, halves to even", "int8", 0, {1, -2, 4, 2, 127}, {0.25, -0.5, 1, 0.5, 31.75}},
        {"uint8 with a zero point", "uint8", 10, {11, 8, 14, 12, 170}, {0.25, -0.5, 1, 0.5, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        W w;
        w.input("x", "fp32", {5});
        // The zero point is written as typed scalar text such as int8(0) or uint8(10), and the
        // same text feeds both operations.
        const std::string zp = c.dtype + "(" + std::to_string(static_cast<int>(c.zeroPoint)) + ")";
        w.op("q", W::type(c.dtype, {5}), "quantize",
             {{"input", "x"},
              {"zero_point", zp},
              {"scale", W::fp32(0.25)},
              {"output_dtype", W::str(c.dtype)}});
        w.op("y", W::type("fp32", {5}), "dequantize",
             {{"input", "q"}, {"zero_point", zp}, {"scale", W::fp32(0.25)}});
        // Both q and y are outputs, so the test checks the quantized integers as well as the round
        // trip.
        w.output("q").output("y");
        mltest::TempFolder dir;
        w.write(dir.path() / "Q.mlmodelc");
        auto model = CompiledModel::load(dir.path() / "Q.mlmodelc");
        auto out = model->prediction(DictionaryFeatureProvider({{"x", mltest::arrayOf({5}, x)}}));
        EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*out, "q")), c.quantized);
        EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*out, "y")), c.restored);
    }
}

// Each case sets one compression parameter wrong; the run must fail as fileMissingOrCorrupt, with
// a message naming the constexpr_ operation and the particular problem.
TEST(CompressedWeightsTest, HostileParametersFailNamingTheOperation) {
    struct Case {
        std::string label;
        std::string opset;
        std::function<void(W&)> body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a LUT index past the table", "ios18",
         [](W& w) {
             // The table size is checked against the index width: uint4 indices need 16 entries,
             // and this table has 4.
             w.raw(statement(W::type("fp32", {2}) + " y", "constexpr_lut_to_dense",
                             "indices = " + literal("uint4", {2}, {0, 9}) +
                                 ", lut = " + literal("fp32", {1, 4, 1}, {0, 1, 2, 3}),
                             ""));
         },
         "lut has 4 entries per table but indices of uint4 need 16"},
        {"a LUT of a size no index width gives", "ios16",
         [](W& w) {
             // Three is no power of two, so no index width matches a 3-entry table.
             w.raw(statement(W::type("fp32", {2}) + " y", "constexpr_lut_to_dense", "",
                             "indices = " + literal("uint8", {1}, {0}) +
                                 ", lut = " + literal("fp32", {3}, {0, 1, 2}) +
                                 ", shape = " + literal("uint32", {1}, {2})));
         },
         "lut has 3 entries"},
        {"LUT indices fewer than the shape needs", "ios16",
         [](W& w) {
             // Four entries mean 2-bit indices, and 12 of them need 24 bits, 3 bytes, but only 2
             // are given.
             w.raw(statement(W::type("fp32", {12}) + " y", "constexpr_lut_to_dense", "",
                             "indices = " + literal("uint8", {2}, {0, 0}) +
                                 ", lut = " + literal("fp32", {4}, {0, 1, 2, 3}) +
                                 ", shape = " + literal("uint32", {1}, {12})));
         },
         "indices hold 2 bytes but 12 entries of 2 bits need 3"},
        {"a sparse mask shorter than the shape", "ios16",
         [](W& w) {
             // Twelve mask bits need 2 bytes; only 1 is given.
             w.raw(statement(W::type("fp32", {12}) + " y", "constexpr_sparse_to_dense", "",
                             "mask = " + literal("uint8", {1}, {0xFF}) + ", nonzero_data = " +
                                 literal("fp32", {8}, {1, 2, 3, 4, 5, 6, 7, 8}) +
                                 ", shape = " + literal("uint32", {1}, {12})));
         },
         "mask holds 1 bytes but [12] needs 2"},
        {"a sparse mask setting fewer elements than there are values", "ios18",
         [](W& w) {
             // Two set bits but three values; the next case has the reverse, so the counts must
             // agree exactly.
             w.raw(statement(W::type("fp32", {4}) + " y", "constexpr_sparse_to_dense",
                             "nonzero_data = " + literal("fp32", {3}, {1, 2, 3}) +
                                 ", mask = " + literal("uint1", {4}, {1, 0, 0, 1}),
                             ""));
         },
         "mask sets 2 elements but nonzero_data holds 3"},
        {"a sparse mask setting more elements than there are values", "ios18",
         [](W& w) {
             w.raw(statement(W::type("fp32", {4}) + " y", "constexpr_sparse_to_dense",
                             "nonzero_data = " + literal("fp32", {1}, {1}) +
                                 ", mask = " + literal("uint1", {4}, {1, 0, 0, 1}),
                             ""));
         },
         "mask sets more elements than the 1 values of nonzero_data"},
        {"a blockwise scale that does not divide the shape", "ios18",
         [](W& w) {
             // Scale [2, 3] splits the 2 rows evenly but not the 4 columns.
             w.raw(statement(W::type("fp32", {2, 4}) + " y", "constexpr_blockwise_shift_scale",
                             "data = " + literal("int8", {2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}) +
                                 ", scale = " + literal("fp32", {2, 3}, {1, 1, 1, 1, 1, 1}),
                             ""));
         },
         "does not divide the data [2, 4] into equal blocks"},
        {"an offset of another shape than the scale", "ios18",
         [](W& w) {
             // The offset must have the scale's shape [2, 2], so [2] is refused.
             w.raw(statement(W::type("fp32", {2, 4}) + " y", "constexpr_blockwise_shift_scale",
                             "data = " + literal("int8", {2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}) +
                                 ", scale = " + literal("fp32", {2, 2}, {1, 1, 1, 1}) +
                                 ", offset = " + literal("fp32", {2}, {0, 0}),
                             ""));
         },
         "must have the shape of the scale"},
        {"a zero point of the wrong length", "ios16",
         [](W& w) {
             // Along axis 0 of a [2, 2] tensor, zero_point and scale must be scalars or have 2
             // entries; 3 is refused.
             w.raw(statement(
                 W::type("fp32", {2, 2}) + " y", "constexpr_affine_dequantize", "",
                 "axis = int32(0), quantized_data = " + literal("int8", {2, 2}, {1, 2, 3, 4}) +
                     ", scale = " + literal("fp32", {2}, {1, 1}) +
                     ", zero_point = " + literal("int8", {3}, {0, 0, 0})));
         },
         "zero_point and scale must be scalars or vectors of 2"},
        {"LUT groups that do not split the indices", "ios18",
         [](W& w) {
             // Two tables would need the 3 indices split into two equal groups, which cannot be
             // done.
             w.raw(statement(W::type("fp32", {3}) + " y", "constexpr_lut_to_dense",
                             "indices = " + literal("uint1", {3}, {0, 1, 1}) +
                                 ", lut = " + literal("fp32", {2, 2, 1}, {0, 1, 2, 3}),
                             ""));
         },
         "does not split indices [3] into equal groups"},
        {"a parameter that is no constant", "ios18",
         [](W& w) {
             // data names the input x, which has no value until prediction, so a compression
             // operation must not accept it.
             w.input("x", "fp32", {2});
             w.op("y", W::type("fp32", {2}), "constexpr_blockwise_shift_scale",
                  {{"data", "x"}, {"scale", literal("fp32", {1}, {1})}});
         },
         "'x' is not a constant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        W w(c.opset);
        c.body(w);
        w.output("y");
        try {
            // ADD_FAILURE is reached only if the program loads and runs without an error.
            mltest::runOnce(w, "y", {{"x", mltest::arrayOf({2}, {1, 2})}});
            ADD_FAILURE() << "loaded";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), MLError::Kind::fileMissingOrCorrupt) << e.what();
            // Every message must name a constexpr_ operation in addition to containing its own
            // fragment.
            EXPECT_NE(std::string(e.what()).find("constexpr_"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

namespace {

// A [rows, cols] weight of int4 steps times a scale per block of 4 rows, about a third zero:
// every compression below holds it exactly.
constexpr std::int64_t kRows = 8;
// Together with kRows this gives a 128-element weight.
constexpr std::int64_t kCols = 16;
// One scale per block of 4 rows; both are powers of two, so every scaled step stays exact.
const std::vector<float> kBlockScales = {0.5f, -0.125f};

// Integer steps from -8 to 7, the int4 range, given by (r * 7 + c * 3) % 16 - 8; any step
// divisible by 3, zero included, becomes 0. In row 0, columns 0..6 give -8, -5, -2, 1, 4, 7 and
// -6, and the -6 becomes 0.
std::vector<float> steps() {
    std::vector<float> q(kRows * kCols);
    for (std::int64_t r = 0; r < kRows; ++r) {
        for (std::int64_t c = 0; c < kCols; ++c) {
            const std::int64_t v = (r * 7 + c * 3) % 16 - 8;
            q[r * kCols + c] = static_cast<float>(v % 3 == 0 ? 0 : v);
        }
    }
    return q;
}

std::vector<float> dense() {
    auto w = steps();
    // k / kCols is the row and a further / 4 its block, so rows 0-3 take 0.5 and rows 4-7 take
    // -0.125.
    for (std::int64_t k = 0; k < kRows * kCols; ++k) w[k] *= kBlockScales[k / kCols / 4];
    return w;
}

// y = linear(x, weight) + matmul(x, transpose(weight)) over x [2, 16], the weight defined by
// define as "wt".
std::vector<double> predict(const std::string& opset, const std::function<void(W&)>& define) {
    // Both linear and matmul with transpose_y compute x times the transposed weight, so wt is read
    // by two operations and y is twice that product.
    W w(opset);
    w.input("x", "fp32", {2, kCols});
    define(w);
    w.op("a", W::type("fp32", {2, kRows}), "linear", {{"x", "x"}, {"weight", "wt"}});
    w.op("b", W::type("fp32", {2, kRows}), "matmul",
         {{"x", "x"}, {"y", "wt"}, {"transpose_y", W::boolean(true)}});
    w.op("y", W::type("fp32", {2, kRows}), "add", {{"x", "a"}, {"y", "b"}});
    w.output("y");
    std::vector<double> x;
    // x = sin(0.7 k) for k = 0..31, the same on every call, so the outputs of the different weight
    // forms can be compared.
    for (int k = 0; k < 2 * kCols; ++k) x.push_back(std::sin(0.7 * k));
    return mltest::valuesOf(mltest::runOnce(w, "y", {{"x", mltest::arrayOf({2, kCols}, x)}}));
}

}  // namespace

// Runs the same predict program with the fp32 weight and with three compressed forms of it, each
// expected to match within 1e-6.
TEST(CompressedWeightsTest, CompressedModelsPredictAsTheirFp32Original) {
    const auto weight = dense();
    const std::vector<double> original = predict("ios18", [&](W& w) {
        w.weight("wt", "fp32", {kRows, kCols}, weight);
    });

    // The 8-bit table lists the weight's distinct values; each index names one.
    std::vector<float> table;
    std::vector<float> indices;
    // A linear search keeps the distinct values in first-seen order, and each index is its value's
    // position. There are at most 16 steps times 2 scales, far fewer than 256.
    for (float v : weight) {
        auto at = std::find(table.begin(), table.end(), v);
        if (at == table.end()) at = table.insert(table.end(), v);
        indices.push_back(static_cast<float>(at - table.begin()));
    }
    // uint8 indices need a 256-entry table, so the unused entries are filled with 0.
    table.resize(256, 0.0f);
    std::vector<float> mask;
    std::vector<float> nonzero;
    // The mask marks the nonzero values in row-major order, and nonzero lists them in that same
    // order, as sparse_to_dense reads them.
    for (float v : weight) {
        mask.push_back(v != 0 ? 1.0f : 0.0f);
        if (v != 0) nonzero.push_back(v);
    }
    const auto count = static_cast<std::int64_t>(nonzero.size());
    const std::string wt = W::type("fp32", {kRows, kCols});

    // std::map runs the forms in label order; each returns the predictions made with its own
    // compressed weight named wt.
    const std::map<std::string, std::function<std::vector<double>()>> compressed = {
        {"8-bit LUT",
         [&] {
             return predict("ios16", [&](W& w) {
                 w.weight("idx", "uint8", {kRows * kCols}, indices);
                 w.weight("lut", "fp32", {256}, table);
                 // The iOS16 attribute form: the operation takes no inputs, and the shape
                 // attribute turns the flat indices into [8, 16].
                 w.raw(wt + " wt = constexpr_lut_to_dense()[indices = " + w.blobLiteral("idx") +
                       ", lut = " + w.blobLiteral("lut") + ", name = string(\"wt\"), shape = " +
                       literal("uint32", {2}, {kRows, kCols}) + "];");
             });
         }},
        {"int4 blockwise",
         [&] {
             return predict("ios18", [&](W& w) {
                 w.weight("q", "int4", {kRows, kCols}, steps());
                 // Scale [2, 1] on [8, 16] makes blocks of 4 rows by all 16 columns, the same
                 // blocks that kBlockScales covers in dense().
                 w.weight("s", "fp32", {2, 1}, kBlockScales);
                 w.raw(wt + " wt = constexpr_blockwise_shift_scale(data = " + w.blobLiteral("q") +
                       ", scale = " + w.blobLiteral("s") + ")[name = string(\"wt\")];");
             });
         }},
        {"sparse",
         [&] {
             return predict("ios18", [&](W& w) {
                 w.weight("m", "uint1", {kRows, kCols}, mask);
                 // count, the number of nonzero values, sizes the nonzero_data weight.
                 w.weight("nz", "fp32", {count}, nonzero);
                 w.raw(wt +
                       " wt = constexpr_sparse_to_dense(nonzero_data = " + w.blobLiteral("nz") +
                       ", mask = " + w.blobLiteral("m") + ")[name = string(\"wt\")];");
             });
         }},
    };
    for (const auto& [label, run] : compressed) {
        SCOPED_TRACE(label);
        try {
            const auto y = run();
            ASSERT_EQ(y.size(), original.size());
            // Every form holds the weight exactly, so each output must agree with the fp32
            // original within 1e-6.
            for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], original[k], 1e-6) << k;
        } catch (const MLError& e) {
            // An MLError from any form becomes a failure labelled by the trace, and the remaining
            // forms still run.
            ADD_FAILURE() << e.what();
        }
    }
}
