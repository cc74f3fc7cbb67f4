/*
 * Builds small compiled models with ModelWriter in temporary folders, loads them with
 * CompiledModel::load, runs predictions through DictionaryFeatureProvider and checks the outputs
 * read back with the helpers below. The tests cover each operation's arithmetic against
 * hand-computed values, state carried across predictions, caller-supplied output arrays, many
 * threads sharing one loaded model, the model description and input checks, damaged folders and
 * faults raised at prediction time. Failures surface as MLError, and the tests check its kind and,
 * for damaged folders, a fragment of its message. Every case writes a fresh folder, so one case's
 * damage never reaches another.
 */
#include "ml/CompiledModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "TempFolder.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "ml/testing/ModelWriter.hpp"

using namespace platform::ml;
using platform::ml::testing::ModelWriter;

namespace {

// Fills the first values.size() elements by flat index in order, so the list is read row-major:
// for shape [2, 3], values 1..6 give rows 1, 2, 3 and 4, 5, 6.
MultiArray arrayOf(const Shape& shape, const std::vector<float>& values,
                   MultiArrayDataType type = MultiArrayDataType::float32) {
    MultiArray a(shape, type);
    for (std::size_t i = 0; i < values.size(); ++i)
        a.setValue(static_cast<std::int64_t>(i), values[i]);
    return a;
}

// Reads every element through operator[] as a double, whatever the stored type, so fp16 and int32
// results compare against plain double lists.
std::vector<double> valuesOf(const MultiArray& a) {
    std::vector<double> v;
    for (std::int64_t i = 0; i < a.count(); ++i) v.push_back(a[i]);
    return v;
}

// Returns the named output's multi-array by value, throwing std::runtime_error when the feature is
// absent or holds no multi-array, so a missing output fails the test instead of dereferencing an
// empty value.
MultiArray outputOf(const FeatureProvider& p, const std::string& name) {
    auto v = p.featureValue(name);
    if (!v || !v->multiArrayValue()) throw std::runtime_error("no output " + name);
    return *v->multiArrayValue();
}

// Type text for fp32 tensors of shape [2, 3], the result type of every case whose output keeps the
// input's shape.
const std::string f32_23 = ModelWriter::type("fp32", {2, 3});

// One row of the operation table: shape, expected and type describe the y that body must produce,
// with expected in row-major order; type defaults to float32, so only cases that cast set it.
struct OpCase {
    std::string label;
    std::function<void(ModelWriter&)> body;  // defines y from input x [2, 3] = 1..6
    Shape shape;
    std::vector<double> expected;
    MultiArrayDataType type = MultiArrayDataType::float32;
};

}  // namespace

// Runs each case as its own one-input model fed with x = [[1, 2, 3], [4, 5, 6]] and compares every
// element within 1e-5.
TEST(CompiledModelTest, EveryOperationMatchesHandComputedValues) {
    using W = ModelWriter;
    const std::vector<OpCase> cases = {
        {"add broadcasts an inline constant",
         [](W& w) {
             // A [3] constant broadcasts along the last axis: 1, 2, 3 plus 10, 20, 30 gives 11,
             // 22, 33.
             w.constant("c", "fp32", {3}, {10, 20, 30});
             w.op("y", f32_23, "add", {{"x", "x"}, {"y", "c"}});
         },
         {2, 3},
         {11, 22, 33, 14, 25, 36}},
        {"sub a scalar",
         [](W& w) {
             // A scalar operand is written inline; subtracting 1 shifts 1..6 down to 0..5.
             w.op("y", f32_23, "sub", {{"x", "x"}, {"y", W::fp32(1)}});
         },
         {2, 3},
         {0, 1, 2, 3, 4, 5}},
        {"mul broadcasts a column",
         [](W& w) {
             // A [2, 1] column broadcasts across each row, so the first row is doubled and the
             // second tripled: 4 * 3 = 12.
             w.constant("c", "fp32", {2, 1}, {2, 3});
             w.op("y", f32_23, "mul", {{"x", "x"}, {"y", "c"}});
         },
         {2, 3},
         {2, 4, 6, 12, 15, 18}},
        {"real_div by an fp32 weight",
         [](W& w) {
             // The divisor is read from the weight file rather than written inline: 3 / 4 = 0.75
             // and 6 / 4 = 1.5.
             w.weight("d", "fp32", {3}, {1, 2, 4});
             w.op("y", f32_23, "real_div", {{"x", "x"}, {"y", "d"}});
         },
         {2, 3},
         {1, 1, 0.75, 4, 2.5, 1.5}},
        {"add an fp16 weight",
         [](W& w) {
             // The fp16 weight is cast to fp32 before the add; 0.5, 1.5 and -2 are exact in fp16,
             // so 1 + 0.5 = 1.5 and 3 - 2 = 1 come out exactly.
             w.weight("h", "fp16", {3}, {0.5f, 1.5f, -2.0f});
             w.op("h32", W::type("fp32", {3}), "cast", {{"x", "h"}, {"dtype", W::str("fp32")}});
             w.op("y", f32_23, "add", {{"x", "x"}, {"y", "h32"}});
         },
         {2, 3},
         {1.5, 3.5, 1, 4.5, 6.5, 4}},
        {"cast to int32 truncates",
         [](W& w) {
             // Dividing by -4 gives -0.25 through -1.5. The expected values show truncation toward
             // zero: -0.75 becomes 0 and -1.5 becomes -1, where flooring would give -1 and -2.
             w.op("s", f32_23, "real_div", {{"x", "x"}, {"y", W::fp32(-4)}});
             w.op("y", W::type("int32", {2, 3}), "cast", {{"x", "s"}, {"dtype", W::str("int32")}});
         },
         {2, 3},
         {0, 0, 0, -1, -1, -1},
         MultiArrayDataType::int32},
        {"cast to fp16 rounds",
         [](W& w) {
             // Adding 0.0001 moves each value just off an integer; the fp16 cast must bring 1.0001
             // through 6.0001 back to 1 through 6 within the 1e-5 tolerance.
             w.op("s", f32_23, "add", {{"x", "x"}, {"y", W::fp32(0.0001)}});
             w.op("y", W::type("fp16", {2, 3}), "cast", {{"x", "s"}, {"dtype", W::str("fp16")}});
         },
         {2, 3},
         {1, 2, 3, 4, 5, 6},
         MultiArrayDataType::float16},
        {"matmul by a weight",
         [](W& w) {
             // x [2, 3] times m [3, 2]: the first row gives 1*1 + 3*1 = 4 and 2*1 + 3*1 = 5, the
             // second 4 + 6 = 10 and 5 + 6 = 11.
             w.weight("m", "fp32", {3, 2}, {1, 0, 0, 1, 1, 1});
             w.op("y", W::type("fp32", {2, 2}), "matmul", {{"x", "x"}, {"y", "m"}});
         },
         {2, 2},
         {4, 5, 10, 11}},
        {"matmul with transposed y",
         [](W& w) {
             // With transpose_y, m [2, 3] acts as [3, 2]: the row 1, 2, 3 dotted with 1, 0, 1
             // gives 4, and with 0, 1, 0 gives 2.
             w.constant("m", "fp32", {2, 3}, {1, 0, 1, 0, 1, 0});
             w.op("y", W::type("fp32", {2, 2}), "matmul",
                  {{"x", "x"},
                   {"y", "m"},
                   {"transpose_x", W::boolean(false)},
                   {"transpose_y", W::boolean(true)}});
         },
         {2, 2},
         {4, 2, 10, 5}},
        {"matmul over an empty inner axis gives zeros",
         [](W& w) {
             // Slicing columns 0 up to 0 leaves a [2, 0] tensor. s times its transpose sums zero
             // products, so all four entries must be exactly 0.
             w.op("s", W::type("fp32", {2, 0}), "slice_by_index",
                  {{"x", "x"}, {"begin", W::ints({0, 0})}, {"end", W::ints({2, 0})}});
             w.op("y", W::type("fp32", {2, 2}), "matmul",
                  {{"x", "s"}, {"y", "s"}, {"transpose_y", W::boolean(true)}});
         },
         {2, 2},
         {0, 0, 0, 0}},
        {"linear with an fp16 weight and bias",
         [](W& w) {
             // linear computes x times the transposed weight plus bias: the first row gives 6 +
             // 0.25 = 6.25 and 0.5 - 3 - 1 = -3.5; the second gives 15.25 and 2 - 6 - 1 = -5.
             w.weight("wt", "fp16", {2, 3}, {1, 1, 1, 0.5f, 0, -1});
             w.constant("b", "fp32", {2}, {0.25, -1});
             w.op("y", W::type("fp32", {2, 2}), "linear",
                  {{"x", "x"}, {"weight", "wt"}, {"bias", "b"}});
         },
         {2, 2},
         {6.25, -3.5, 15.25, -5}},
        {"reshape with -1",
         [](W& w) {
             // The -1 takes whatever size is left over: 6 elements / 3 = 2.
             w.op("y", W::type("fp32", {3, 2}), "reshape",
                  {{"x", "x"}, {"shape", W::ints({3, -1})}});
         },
         {3, 2},
         {1, 2, 3, 4, 5, 6}},
        {"transpose",
         [](W& w) {
             // perm {1, 0} swaps the two axes, so the output reads x column by column.
             w.op("y", W::type("fp32", {3, 2}), "transpose",
                  {{"x", "x"}, {"perm", W::ints({1, 0})}});
         },
         {3, 2},
         {1, 4, 2, 5, 3, 6}},
        {"concat along the last axis",
         [](W& w) {
             // Joining x with itself on axis -1 without interleaving puts each row's copy right
             // after that row: 1, 2, 3, 1, 2, 3.
             w.op("y", W::type("fp32", {2, 6}), "concat",
                  {{"values", W::tuple({"x", "x"})},
                   {"axis", W::int32(-1)},
                   {"interleave", W::boolean(false)}});
         },
         {2, 6},
         {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
        {"slice_by_index",
         [](W& w) {
             // Takes columns 1 and 2 of both rows, since end is exclusive.
             w.op("y", W::type("fp32", {2, 2}), "slice_by_index",
                  {{"x", "x"}, {"begin", W::ints({0, 1})}, {"end", W::ints({2, 3})}});
         },
         {2, 2},
         {2, 3, 5, 6}},
        {"slice_by_index with masks and a negative stride",
         [](W& w) {
             // On axis 0 the squeeze mask takes the single row at begin -1, the last one, and
             // drops that axis. On axis 1 both masks ignore begin and end, and stride -1 walks the
             // whole axis backward, giving 6, 5, 4.
             w.op("y", W::type("fp32", {3}), "slice_by_index",
                  {{"x", "x"},
                   {"begin", W::ints({-1, 0})},
                   {"end", W::ints({0, 0})},
                   {"stride", W::ints({1, -1})},
                   {"begin_mask", W::bools({false, true})},
                   {"end_mask", W::bools({false, true})},
                   {"squeeze_mask", W::bools({true, false})}});
         },
         {3},
         {6, 5, 4}},
        {"gather along axis 1",
         [](W& w) {
             // Axis 1 picks column 2 and then column 0 of each row: 3, 1 and 6, 4.
             w.constant("i", "int32", {2}, {2, 0});
             w.op("y", W::type("fp32", {2, 2}), "gather",
                  {{"x", "x"}, {"indices", "i"}, {"axis", W::int32(1)}});
         },
         {2, 2},
         {3, 1, 6, 4}},
        {"gather a negative index",
         [](W& w) {
             // With no axis given, gather runs along axis 0, and index -1 selects the last row.
             w.constant("i", "int32", {1}, {-1});
             w.op("y", W::type("fp32", {1, 3}), "gather", {{"x", "x"}, {"indices", "i"}});
         },
         {1, 3},
         {4, 5, 6}},
        {"expand_dims",
         [](W& w) {
             // Axes 0 and -1 add size-1 axes at both ends; the order of the data is unchanged.
             w.op("y", W::type("fp32", {1, 2, 3, 1}), "expand_dims",
                  {{"x", "x"}, {"axes", W::ints({0, -1})}});
         },
         {1, 2, 3, 1},
         {1, 2, 3, 4, 5, 6}},
        {"squeeze",
         [](W& w) {
             // expand_dims followed by squeeze on the same axis must give x back unchanged.
             w.op("e", W::type("fp32", {1, 2, 3}), "expand_dims",
                  {{"x", "x"}, {"axes", W::ints({0})}});
             w.op("y", f32_23, "squeeze", {{"x", "e"}, {"axes", W::ints({0})}});
         },
         {2, 3},
         {1, 2, 3, 4, 5, 6}},
        {"reduce_argmax keeps the lowest index of a tie",
         [](W& w) {
             // t equals the constant c but is computed from x, so argmax runs on a value produced
             // during prediction. Row 1, 5, 5 ties at indices 1 and 2 and expects 1; row 7, 2, 7
             // ties at 0 and 2 and expects 0.
             w.constant("c", "fp32", {2, 3}, {1, 5, 5, 7, 2, 7});
             w.op("s", f32_23, "mul", {{"x", "x"}, {"y", W::fp32(0)}});
             w.op("t", f32_23, "add", {{"x", "s"}, {"y", "c"}});
             w.op("y", W::type("int32", {2}), "reduce_argmax",
                  {{"x", "t"}, {"axis", W::int32(1)}, {"keep_dims", W::boolean(false)}});
         },
         {2},
         {1, 0},
         MultiArrayDataType::int32},
        {"softmax",
         [](W& w) {
             // Adding a constant to a whole row leaves softmax unchanged, so both rows give e / (e
             // + e^2 + e^3) = 0.0900306 and so on.
             w.op("y", f32_23, "softmax", {{"x", "x"}, {"axis", W::int32(-1)}});
         },
         {2, 3},
         {0.0900306, 0.2447285, 0.6652410, 0.0900306, 0.2447285, 0.6652410}},
        {"exp",
         [](W& w) {
             // Subtracting 1 first makes the leading element exp(0) = 1.
             w.op("s", f32_23, "sub", {{"x", "x"}, {"y", W::fp32(1)}});
             w.op("y", f32_23, "exp", {{"x", "s"}});
         },
         {2, 3},
         {1, std::exp(1.0), std::exp(2.0), std::exp(3.0), std::exp(4.0), std::exp(5.0)}},
        {"log",
         [](W& w) {
             // The first element is log(1) = 0.
             w.op("y", f32_23, "log", {{"x", "x"}});
         },
         {2, 3},
         {0, std::log(2.0), std::log(3.0), std::log(4.0), std::log(5.0), std::log(6.0)}},
        {"tanh",
         [](W& w) {
             // Dividing by 4 keeps the arguments between 0.25 and 1.5.
             w.op("s", f32_23, "real_div", {{"x", "x"}, {"y", W::fp32(4)}});
             w.op("y", f32_23, "tanh", {{"x", "s"}});
         },
         {2, 3},
         {std::tanh(0.25), std::tanh(0.5), std::tanh(0.75), std::tanh(1.0), std::tanh(1.25),
          std::tanh(1.5)}},
        {"sigmoid",
         [](W& w) {
             // x - 3 runs from -2 to 3 and passes through 0, where sigmoid is exactly 0.5.
             w.op("s", f32_23, "sub", {{"x", "x"}, {"y", W::fp32(3)}});
             w.op("y", f32_23, "sigmoid", {{"x", "s"}});
         },
         {2, 3},
         {0.1192029, 0.2689414, 0.5, 0.7310586, 0.8807971, 0.9525741}},
        {"relu",
         [](W& w) {
             // x - 3 gives -2, -1, 0, 1, 2, 3; relu sets the first three to zero, including the
             // exact 0.
             w.op("s", f32_23, "sub", {{"x", "x"}, {"y", W::fp32(3)}});
             w.op("y", f32_23, "relu", {{"x", "s"}});
         },
         {2, 3},
         {0, 0, 0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE labels every failure inside this iteration with the case name.
        SCOPED_TRACE(c.label);
        // Each case writes into its own TempFolder, so reusing the name M.mlmodelc for every case
        // never collides.
        mltest::TempFolder dir;
        ModelWriter w;
        w.input("x", "fp32", {2, 3});
        // The case body adds its operations after x is declared and before y is named as the
        // output.
        c.body(w);
        w.output("y");
        w.write(dir.path() / "M.mlmodelc");
        auto model = CompiledModel::load(dir.path() / "M.mlmodelc");
        DictionaryFeatureProvider in({{"x", arrayOf({2, 3}, {1, 2, 3, 4, 5, 6})}});
        MultiArray y = outputOf(*model->prediction(in), "y");
        EXPECT_EQ(y.shape(), c.shape);
        EXPECT_EQ(y.dataType(), c.type);
        // ASSERT ends this case when the counts differ, before the loop below could read past the
        // end of expected.
        ASSERT_EQ(y.count(), static_cast<std::int64_t>(c.expected.size()));
        // The tolerance is absolute, so a large result such as exp(5), about 148.4, must still be
        // within 1e-5 of the double value.
        for (std::int64_t i = 0; i < y.count(); ++i) EXPECT_NEAR(y[i], c.expected[i], 1e-5) << i;
    }
}

// The program reads state acc, adds x cast to fp16, writes the sum back with coreml_update_state
// and returns it as u.
TEST(CompiledModelTest, StatefulProgramAccumulatesAcrossPredictions) {
    mltest::TempFolder dir;
    ModelWriter w;
    // stateInput declares acc as fp16 [1, 3]; it is listed among the state descriptions checked
    // below, and x is the only feature the caller supplies.
    w.input("x", "fp32", {1, 3}).stateInput("acc", "fp16", {1, 3});
    w.op("s", ModelWriter::type("fp16", {1, 3}), "read_state", {{"input", "acc"}});
    w.op("x16", ModelWriter::type("fp16", {1, 3}), "cast",
         {{"x", "x"}, {"dtype", ModelWriter::str("fp16")}});
    w.op("n", ModelWriter::type("fp16", {1, 3}), "add", {{"x", "s"}, {"y", "x16"}});
    w.op("u", ModelWriter::type("fp16", {1, 3}), "coreml_update_state",
         {{"state", "acc"}, {"value", "n"}});
    w.output("u").write(dir.path() / "S.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "S.mlmodelc");
    // Exactly one state is described, and it is typed as state.
    ASSERT_EQ(model->modelDescription().stateDescriptions.size(), 1u);
    EXPECT_EQ(model->modelDescription().stateDescriptions[0].type, FeatureType::state);

    // makeState gives the storage that each prediction below reads and then updates.
    auto state = model->makeState();
    DictionaryFeatureProvider one({{"x", arrayOf({1, 3}, {1, 2, 3})}});
    // Starting from zero, two predictions with x = 1, 2, 3 leave 2, 4, 6 in acc, and the second
    // prediction's u shows that same sum.
    model->prediction(one, *state);
    auto out = model->prediction(one, *state);
    EXPECT_EQ(valuesOf(outputOf(*out, "u")), (std::vector<double>{2, 4, 6}));
    // withMultiArray hands the stored state to a callback; it stays fp16 even though x is fp32.
    state->withMultiArray("acc", [](MultiArray& a) {
        EXPECT_EQ(a.dataType(), MultiArrayDataType::float16);
        EXPECT_EQ(valuesOf(a), (std::vector<double>{2, 4, 6}));
    });
    // A fresh state starts from zero; predicting without one is refused.
    auto fresh = model->makeState();
    // One prediction on a new state returns x itself, 0 + x, so the 2, 4, 6 held in the first
    // state does not carry over.
    EXPECT_EQ(valuesOf(outputOf(*model->prediction(one, *fresh), "u")),
              (std::vector<double>{1, 2, 3}));
    // Only the error type is checked here, not its kind.
    EXPECT_THROW(model->prediction(one), MLError);
}

// Checks outputBackings: an array named in PredictionOptions receives output y and is handed back
// as that output.
TEST(CompiledModelTest, OutputBackingsMayBeTheInputArrays) {
    mltest::TempFolder dir;
    ModelWriter w;
    w.input("x", "fp32", {4});
    w.op("y", ModelWriter::type("fp32", {4}), "add", {{"x", "x"}, {"y", ModelWriter::fp32(1)}});
    w.op("z", ModelWriter::type("fp32", {4}), "mul", {{"x", "x"}, {"y", ModelWriter::fp32(2)}});
    w.output("y").output("z").write(dir.path() / "A.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "A.mlmodelc");

    // The caller's input is a padded row: the backing honours its strides.
    std::vector<float> memory = {1, -9, 2, -9, 3, -9, 4, -9};
    // Stride 2 maps x's four elements to memory[0], [2], [4] and [6], with the -9 padding lying
    // between them.
    MultiArray x(memory.data(), {4}, MultiArrayDataType::float32, {2});
    PredictionOptions options;
    // Output y is to be written into x, the same array that is also passed as the input.
    options.outputBackings.emplace("y", x);
    auto out = model->prediction(DictionaryFeatureProvider({{"x", x}}), options);
    // Only the strided slots change, each to x + 1; all four -9 entries stay untouched.
    EXPECT_EQ(memory, (std::vector<float>{2, -9, 3, -9, 4, -9, 5, -9}));
    EXPECT_TRUE(outputOf(*out, "y").isSameArray(x));
    // z still doubles the original 1..4, so writing y into x did not change the input that z read.
    EXPECT_EQ(valuesOf(outputOf(*out, "z")), (std::vector<double>{2, 4, 6, 8}));

    PredictionOptions wrong;
    // A [5] backing for a [4] output is refused with shapeMismatch; FAIL is reached only if
    // prediction returns normally.
    wrong.outputBackings.emplace("y", MultiArray({5}, MultiArrayDataType::float32));
    try {
        model->prediction(DictionaryFeatureProvider({{"x", x}}), wrong);
        FAIL();
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::shapeMismatch);
    }
}

// Many threads share one loaded model, and each checks every element of its own results.
TEST(CompiledModelTest, ConcurrentPredictionsOnOneModel) {
    mltest::TempFolder dir;
    ModelWriter w;
    w.input("x", "fp32", {1, 8});
    std::vector<float> weights(8 * 8);
    // Only the diagonal is set, to 1..8, and the rest stays zero, so linear gives y[i] = v * (i +
    // 1).
    for (int r = 0; r < 8; ++r) weights[r * 8 + r] = static_cast<float>(r + 1);
    w.weight("wt", "fp32", {8, 8}, weights);
    w.op("y", ModelWriter::type("fp32", {1, 8}), "linear", {{"x", "x"}, {"weight", "wt"}});
    w.output("y").write(dir.path() / "C.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "C.mlmodelc");

    // wrong is atomic because all six threads increment it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Six threads run 200 predictions each. Every v = t * 1000 + k is distinct, so an output that
    // came from another thread's call shows up as a mismatch.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                const float v = static_cast<float>(t * 1000 + k);
                auto out = model->prediction(
                    DictionaryFeatureProvider({{"x", arrayOf({1, 8}, std::vector<float>(8, v))}}));
                MultiArray y = outputOf(*out, "y");
                for (int i = 0; i < 8; ++i) {
                    // Exact float comparison holds: v is at most 5199, so v * 8 and every sum with
                    // the zero terms stay integers far below 2^24.
                    if (y[i] != v * static_cast<float>(i + 1)) ++wrong;
                }
            }
        });
    }
    // All threads are joined before wrong is read, so every increment is counted.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Inputs and outputs are declared out of alphabetical order, and the description must keep the
// declared order.
TEST(CompiledModelTest, DescriptionKeepsDeclaredOrderShapesAndMetadata) {
    mltest::TempFolder dir;
    ModelWriter w;
    // The -1 in zeta's shape marks a flexible axis; inputSchema below bounds it to 1..3000, while
    // the other two axes are fixed at 1 and 80.
    w.input("zeta", "fp32", {1, 80, -1}).input("alpha", "int32", {2});
    w.inputSchema("zeta", "shapeRange", "[[1, 1], [80, 80], [1, 3000]]");
    w.op("b", ModelWriter::type("int32", {2}), "add",
         {{"x", "alpha"}, {"y", ModelWriter::int32(1)}});
    w.op("a", ModelWriter::type("fp16", {1, 80, -1}), "cast",
         {{"x", "zeta"}, {"dtype", ModelWriter::str("fp16")}});
    // metadata adds a creator-defined key that the description must return unchanged.
    w.output("b").output("a").metadata("sample_rate", "16000");
    w.write(dir.path() / "D.mlmodelc");
    // The configuration passed to load comes back from configuration(); only computeUnits is
    // checked.
    auto model =
        CompiledModel::load(dir.path() / "D.mlmodelc", {ComputeUnits::cpuAndNeuralEngine, true});
    const auto& d = model->modelDescription();
    ASSERT_EQ(d.inputDescriptions.size(), 2u);
    EXPECT_EQ(d.inputDescriptions[0].name, "zeta");
    EXPECT_EQ(d.inputDescriptions[1].name, "alpha");
    EXPECT_EQ(d.inputDescriptions[1].multiArrayConstraint->dataType, MultiArrayDataType::int32);
    const auto& zeta = *d.inputDescriptions[0].multiArrayConstraint;
    EXPECT_EQ(zeta.shapeConstraintType, ShapeConstraintType::range);
    // 3000 is the upper end of the range and is allowed; 3001 is not.
    EXPECT_TRUE(zeta.allows({1, 80, 3000}));
    EXPECT_FALSE(zeta.allows({1, 80, 3001}));
    ASSERT_EQ(d.outputDescriptions.size(), 2u);
    EXPECT_EQ(d.outputDescriptions[0].name, "b");
    EXPECT_EQ(d.outputDescriptions[1].multiArrayConstraint->dataType, MultiArrayDataType::float16);
    EXPECT_EQ(d.creatorDefinedMetadata.at("sample_rate"), "16000");
    EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);

    // Inputs outside the constraints are refused before anything runs.
    MultiArray alpha({2}, MultiArrayDataType::int32);
    // Each bad shape breaks a different rule: the third axis above 3000, the fixed 80 changed to
    // 81, and rank 2 instead of 3. Each must throw shapeMismatch, and ADD_FAILURE names any shape
    // that got through.
    for (const Shape& bad : {Shape{1, 80, 3001}, Shape{1, 81, 10}, Shape{80, 10}}) {
        DictionaryFeatureProvider in(
            {{"zeta", MultiArray(bad, MultiArrayDataType::float32)}, {"alpha", alpha}});
        try {
            model->prediction(in);
            ADD_FAILURE() << describeShape(bad);
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), MLError::Kind::shapeMismatch);
        }
    }
    try {
        // Leaving zeta out is reported as missingFeature, not as a shape error.
        model->prediction(DictionaryFeatureProvider({{"alpha", alpha}}));
        FAIL();
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::missingFeature);
    }
    // A third axis of 7 lies inside the range, and the cast output a keeps that length.
    auto out = model->prediction(DictionaryFeatureProvider(
        {{"zeta", MultiArray({1, 80, 7}, MultiArrayDataType::float32)}, {"alpha", alpha}}));
    EXPECT_EQ(outputOf(*out, "a").shape(), (Shape{1, 80, 7}));
}

namespace {

// One damaged-folder case: damage edits a valid model folder after it is written, and kind and
// message are the error kind and text fragment that load must produce.
struct Hostile {
    std::string label;
    std::function<void(const std::filesystem::path&)> damage;
    MLError::Kind kind;
    std::string message;
};

// Reads the whole file as bytes, lets edit change the string, then truncates and rewrites the
// file, so an edit may change its length.
void rewrite(const std::filesystem::path& file, const std::function<void(std::string&)>& edit) {
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    edit(text);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Replaces only the first occurrence. ASSERT_NE in a void helper records a fatal failure and
// returns from replace alone, so the case goes on with undamaged text and then fails on its own
// expectations.
void replace(std::string& s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
}

}  // namespace

// Each case writes a valid model with one fp32 weight, confirms that it loads, applies its damage
// and checks that load throws the expected kind with the expected text.
TEST(CompiledModelTest, HostileFoldersFailEachWithItsOwnError) {
    using K = MLError::Kind;
    // The weight-file cases resize the file or overwrite single bytes of it, and the other cases
    // edit model.mil or metadata.json, or replace a file with a directory; each label and message
    // names what breaks.
    const std::vector<Hostile> cases = {
        {"truncated weight file",
         [](auto& f) { std::filesystem::resize_file(f / "weights/weight.bin", 64 + 64 + 10); },
         K::fileMissingOrCorrupt, "truncated"},
        {"weight file shorter than its header",
         [](auto& f) { std::filesystem::resize_file(f / "weights/weight.bin", 20); },
         K::fileMissingOrCorrupt, "less than its header"},
        {"offset past the end",
         [](auto& f) {
             // Moves the weight's offset from 64 to 4096, beyond the end of this small weight
             // file.
             rewrite(f / "model.mil", [](auto& s) { replace(s, "uint64(64)", "uint64(4096)"); });
         },
         K::fileMissingOrCorrupt, "past the end"},
        {"offset near the 64-bit limit",
         [](auto& f) {
             // An offset 64 below 2^64, so adding any size to it wraps around in 64 bits; load
             // must still report it as past the end.
             rewrite(f / "model.mil",
                     [](auto& s) { replace(s, "uint64(64)", "uint64(18446744073709551552)"); });
         },
         K::fileMissingOrCorrupt, "past the end"},
        {"wrong sentinel",
         [](auto& f) { rewrite(f / "weights/weight.bin", [](auto& s) { s[64] = 0x11; }); },
         K::fileMissingOrCorrupt, "wrong sentinel"},
        {"blob size disagrees with the declared shape",
         [](auto& f) { rewrite(f / "weights/weight.bin", [](auto& s) { s[72] = 8; }); },
         K::fileMissingOrCorrupt, "holds 8 bytes"},
        {"blob data offset past the end",
         [](auto& f) { rewrite(f / "weights/weight.bin", [](auto& s) { s[81] = 0x40; }); },
         K::fileMissingOrCorrupt, "truncated"},
        {"blob of another type than the program reads",
         [](auto& f) { rewrite(f / "weights/weight.bin", [](auto& s) { s[68] = 4; }); },
         K::fileMissingOrCorrupt, "holds int8 values but the program reads tensor<fp32, [4]>"},
        {"blob of an unknown type",
         [](auto& f) { rewrite(f / "weights/weight.bin", [](auto& s) { s[68] = 18; }); },
         K::fileMissingOrCorrupt, "unknown data type 18"},
        {"blob declaring padding bits a whole-byte type cannot have",
         [](auto& f) { rewrite(f / "weights/weight.bin", [](auto& s) { s[88] = 4; }); },
         K::fileMissingOrCorrupt, "declares 4 padding bits"},
        {"unknown operation",
         [](auto& f) {
             // Renames the add to an operation the loader does not run, expecting
             // unsupportedOperation with the name quoted.
             rewrite(f / "model.mil", [](auto& s) { replace(s, "= add(", "= non_zero("); });
         },
         K::unsupportedOperation, "'non_zero'"},
        {"weight path outside the folder",
         [](auto& f) {
             // Adding .. makes the weight path leave the model folder, which load refuses by name.
             rewrite(f / "model.mil",
                     [](auto& s) { replace(s, "@model_path/weights", "@model_path/../weights"); });
         },
         K::fileMissingOrCorrupt, "not inside the model folder"},
        {"program cut short", [](auto& f) { std::filesystem::resize_file(f / "model.mil", 120); },
         K::fileMissingOrCorrupt, "model.mil line"},
        {"undefined variable",
         [](auto& f) {
             // Points the add's y at a name that no statement defines.
             rewrite(f / "model.mil", [](auto& s) { replace(s, "y = w", "y = nowhere"); });
         },
         K::fileMissingOrCorrupt, "'nowhere' is used before it is defined"},
        {"deeply nested value",
         [](auto& f) {
             // Wraps w in 100000 levels of parentheses; load must refuse it as nested too deeply.
             rewrite(f / "model.mil", [](auto& s) {
                 replace(s, "y = w)",
                         "y = " + std::string(100000, '(') + "w" + std::string(100000, ')') + ")");
             });
         },
         K::fileMissingOrCorrupt, "nested too deeply"},
        {"compiled folder of another form, without a program",
         [](auto& f) { std::filesystem::remove(f / "model.mil"); }, K::unsupportedFormat,
         "has no program model.mil"},
        {"program that is a folder",
         [](auto& f) {
             // A directory named model.mil exists where the file was, and it must be refused as
             // not a regular file.
             std::filesystem::remove(f / "model.mil");
             std::filesystem::create_directory(f / "model.mil");
         },
         K::fileMissingOrCorrupt, "model.mil is not a regular file"},
        {"missing coremldata.bin", [](auto& f) { std::filesystem::remove(f / "coremldata.bin"); },
         K::fileMissingOrCorrupt, "coremldata.bin"},
        {"missing weight file", [](auto& f) { std::filesystem::remove(f / "weights/weight.bin"); },
         K::fileMissingOrCorrupt, "weight file missing"},
        {"malformed metadata.json", [](auto& f) { std::ofstream(f / "metadata.json") << "[{"; },
         K::fileMissingOrCorrupt, "metadata.json"},
        {"a size in metadata.json beyond the integers",
         [](auto& f) {
             // 1e300 is a valid JSON number but no integer, and as a shape bound it must be
             // reported as not an integer.
             std::ofstream(f / "metadata.json")
                 << R"([{"inputSchema": [{"name": "x", "shapeRange": "[[1e300, 4]]"}]}])";
         },
         K::fileMissingOrCorrupt, "is not an integer"},
        {"weight file that is a folder",
         [](auto& f) {
             // The same swap of a file for a directory, applied here to the weight file.
             std::filesystem::remove(f / "weights/weight.bin");
             std::filesystem::create_directory(f / "weights/weight.bin");
         },
         K::fileMissingOrCorrupt, "not a regular file"},
        {"metadata.json that is a folder",
         [](auto& f) {
             // The same swap again, for metadata.json.
             std::filesystem::remove(f / "metadata.json");
             std::filesystem::create_directory(f / "metadata.json");
         },
         K::fileMissingOrCorrupt, "metadata.json is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        mltest::TempFolder dir;
        const auto folder = dir.path() / "H.mlmodelc";
        ModelWriter w;
        w.input("x", "fp32", {4});
        w.weight("w", "fp32", {4}, {1, 2, 3, 4});
        w.op("y", ModelWriter::type("fp32", {4}), "add", {{"x", "x"}, {"y", "w"}});
        w.output("y").write(folder);
        // Loading the untouched folder first shows that the later failure comes from the damage
        // alone.
        ASSERT_NO_THROW(CompiledModel::load(folder));
        c.damage(folder);
        try {
            CompiledModel::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const MLError& e) {
            // Both checks print e.what(), so a mismatch shows the text the loader actually
            // produced.
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            // The message check is a substring search, so each fragment only has to appear
            // somewhere in the error text.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// An out-of-range index is only known once the input arrives, so load succeeds and the fault must
// surface during prediction.
TEST(CompiledModelTest, RunTimeFaultsAreErrorsNotCrashes) {
    mltest::TempFolder dir;
    ModelWriter w;
    w.input("x", "fp32", {3}).input("i", "int32", {1});
    w.op("y", ModelWriter::type("fp32", {1}), "gather", {{"x", "x"}, {"indices", "i"}});
    w.output("y").write(dir.path() / "G.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "G.mlmodelc");
    MultiArray index({1}, MultiArrayDataType::int32);
    // Index 3 is one past the last element of x, which has 3 elements.
    index.setValue(0, 3);
    try {
        model->prediction(DictionaryFeatureProvider(
            {{"x", MultiArray({3}, MultiArrayDataType::float32)}, {"i", index}}));
        FAIL();
    } catch (const MLError& e) {
        // The fault comes back as MLError of kind indexOutOfRange.
        EXPECT_EQ(e.kind(), MLError::Kind::indexOutOfRange);
    }
}
