// Values a program computes are let go after the statement that reads them last, and an
// element-wise or reshaping statement may write its result over such a value. Values read again
// later, read twice by one statement, or given out as outputs keep theirs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ModelTestSupport.hpp"
#include "ml/MLError.hpp"

using namespace platform::ml;
using W = platform::ml::testing::ModelWriter;

// Each case builds a program over x = [1, 2, 3] in which some value is still needed after a
// statement that could reuse its storage. The expected elements are what a run gives only if that
// value kept its own.
TEST(ValueLifetimesTest, ValuesStillReadKeepTheirElements) {
    const std::string t = W::type("fp32", {3});
    struct Case {
        std::string label;
        std::function<void(W&)> body;  // from the input x = [1, 2, 3]
        std::string output;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"a value read again by a later statement",
         [&](W& w) {
             // a = [2, 4, 6], b = a + 1 = [3, 5, 7] and y = a + b = [5, 9, 13]. Had b been written
             // over a, y would come out [6, 10, 14].
             w.op("a", t, "mul", {{"x", "x"}, {"y", W::fp32(2)}});
             w.op("b", t, "add", {{"x", "a"}, {"y", W::fp32(1)}});
             w.op("y", t, "add", {{"x", "a"}, {"y", "b"}});
         },
         "y",
         {5, 9, 13}},
        {"a value read twice by its last statement",
         [&](W& w) {
             // a = [2, 4, 6] and y = a * a = [4, 16, 36]. This statement is a's last reader but
             // reads it as both operands, so a keeps its storage through the statement.
             w.op("a", t, "mul", {{"x", "x"}, {"y", W::fp32(2)}});
             w.op("y", t, "mul", {{"x", "a"}, {"y", "a"}});
         },
         "y",
         {4, 16, 36}},
        {"the input read after an element-wise statement",
         [&](W& w) {
             // b = x² = [1, 4, 9], c = b + 1 = [2, 5, 10], then y = c − x = [1, 3, 7]. Had square
             // written over the input, y would be c − b = [1, 1, 1].
             w.op("b", t, "square", {{"x", "x"}});
             w.op("c", t, "add", {{"x", "b"}, {"y", W::fp32(1)}});
             w.op("y", t, "sub", {{"x", "c"}, {"y", "x"}});
         },
         "y",
         {1, 3, 7}},
        {"an output read by a later statement",
         [&](W& w) {
             // y = x + 1 = [2, 3, 4] is given out, since the loop below adds it as an output after
             // this body, and silu also reads it. z must not take y's storage.
             w.op("y", t, "add", {{"x", "x"}, {"y", W::fp32(1)}});
             w.op("z", t, "silu", {{"x", "y"}});
             w.output("z");
         },
         "y",
         {2, 3, 4}},
        {"a value reshaped, then read again",
         [&](W& w) {
             // a = [2, 4, 6] goes down two reshaping paths that may share its storage: [3] → [3,
             // 1] → [3] and [3] → [1, 3] → [3]. g = s + f = [4, 8, 12], and y = g + a = [6, 12,
             // 18] needs a unchanged at the end.
             w.op("a", t, "mul", {{"x", "x"}, {"y", W::fp32(2)}});
             w.op("r", W::type("fp32", {3, 1}), "reshape",
                  {{"x", "a"}, {"shape", W::ints({3, 1})}});
             w.op("s", t, "squeeze", {{"x", "r"}});
             w.op("e", W::type("fp32", {1, 3}), "expand_dims",
                  {{"x", "a"}, {"axes", W::ints({0})}});
             w.op("f", t, "reshape", {{"x", "e"}, {"shape", W::ints({3})}});
             w.op("g", t, "add", {{"x", "s"}, {"y", "f"}});
             w.op("y", t, "add", {{"x", "g"}, {"y", "a"}});
         },
         "y",
         {6, 12, 18}},
        {"both choices of a select from one value",
         [&](W& w) {
             // The mask [1, 0, 1] picks a in both branches, so y = 3x = [3, 6, 9] whatever the
             // mask. a appears twice in its last statement.
             w.constant("c", "bool", {3}, {1, 0, 1});
             w.op("a", t, "mul", {{"x", "x"}, {"y", W::fp32(3)}});
             w.op("y", t, "select", {{"cond", "c"}, {"a", "a"}, {"b", "a"}});
         },
         "y",
         {3, 6, 9}},
    };
    // Each case gets a fresh writer with input x, the case's statements and c.output as an output,
    // and is run once with x = [1, 2, 3].
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        W w;
        w.input("x", "fp32", {3});
        c.body(w);
        w.output(c.output);
        EXPECT_EQ(mltest::valuesOf(mltest::runOnce(
                      w, c.output, {{"x", FeatureValue(mltest::arrayOf({3}, {1, 2, 3}))}})),
                  c.expected);
    }
}

// From x = 1 the chain gives a = 2, b = 3, c = silu(3), then d, then e clipped to [−10, 10], and
// finally y = e * 0 = 0. The expected last element therefore does not depend on how silu rounds.
TEST(ValueLifetimesTest, AChainOfElementWiseStatementsHoldsLittleMoreThanOneValue) {
    // Six statements over a 1 MiB value, run within a budget of 2.5 MiB: values held to the
    // end of the call would need 7 MiB.
    constexpr std::int64_t n = 1 << 18;
    const std::string t = W::type("fp32", {n});
    W w;
    w.input("x", "fp32", {n});
    w.op("a", t, "mul", {{"x", "x"}, {"y", W::fp32(2)}});
    w.op("b", t, "add", {{"x", "a"}, {"y", W::fp32(1)}});
    w.op("c", t, "silu", {{"x", "b"}});
    w.op("d", t, "sub", {{"x", "c"}, {"y", W::fp32(1)}});
    w.op("e", t, "clip", {{"x", "d"}, {"alpha", W::fp32(-10)}, {"beta", W::fp32(10)}});
    w.op("y", t, "mul", {{"x", "e"}, {"y", W::fp32(0)}});
    w.output("y");
    ModelConfiguration configuration;
    // 5 << 19 = 2,621,440 bytes, which is 2.5 times the 1 MiB (262,144 elements × 4 bytes) of one
    // value.
    configuration.predictionMemoryBudget = 5u << 19;
    const auto out = mltest::runOnce(
        w, "y", {{"x", FeatureValue(mltest::arrayOf({n}, std::vector<double>(n, 1.0)))}},
        configuration);
    // A count of n and a zero last element show that every element of y was written.
    EXPECT_EQ(out.count(), n);
    EXPECT_EQ(out[n - 1], 0.0);
}

// Statements whose arguments are all constants are run when the model loads. The first block
// checks that such a statement failing is reported by load. The second checks that folded results
// feed the run and that random sources are not folded.
TEST(ValueLifetimesTest, StatementsOfSmallConstantsRunOnceAtLoad) {
    mltest::TempFolder dir;
    const std::string t = W::type("fp32", {4});
    // A statement of constants that cannot run fails at load, naming it.
    {
        W w;
        w.input("x", "fp32", {4});
        // table has 3 elements and at asks for index 5, so the gather can only fail, and nothing
        // in it depends on x.
        w.constant("table", "fp32", {3}, {1, 2, 3});
        w.constant("at", "int32", {1}, {5});
        w.op("picked", W::type("fp32", {1}), "gather", {{"x", "table"}, {"indices", "at"}});
        w.op("y", t, "add", {{"x", "x"}, {"y", "picked"}});
        w.output("y").write(dir.path() / "bad.mlmodelc");
        // load must throw here; reaching the next line means it did not.
        try {
            (void)CompiledModel::load(dir.path() / "bad.mlmodelc");
            ADD_FAILURE() << "loaded";
        } catch (const MLError& e) {
            // Besides the kind, the message must name the statement by its operation and name.
            EXPECT_EQ(e.kind(), MLError::Kind::indexOutOfRange) << e.what();
            EXPECT_NE(std::string(e.what()).find("gather 'picked'"), std::string::npos) << e.what();
        }
    }
    // Folded values feed the statements that run; random sources still draw at every call.
    W w;
    w.input("x", "fp32", {4});
    // range_1d with start 0, end 4 and step 1 gives [0, 1, 2, 3] from constants only, so it can be
    // folded at load. With x all ones, y = 1 + r = [1, 2, 3, 4].
    w.op("r", W::type("int32", {4}), "range_1d",
         {{"end", W::int32(4)}, {"start", W::int32(0)}, {"step", W::int32(1)}});
    w.op("y", t, "add", {{"x", "x"}, {"y", "r"}});
    // random_uniform also has only constant arguments, yet two predictions must give different n,
    // so its draw cannot be fixed at load.
    w.op("n", t, "random_uniform", {{"shape", W::ints({4})}});
    w.output("y").output("n").write(dir.path() / "good.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "good.mlmodelc");
    DictionaryFeatureProvider in({{"x", FeatureValue(mltest::arrayOf({4}, {1, 1, 1, 1}))}});
    // Two predictions with the same input on one loaded model.
    auto first = model->prediction(in);
    auto second = model->prediction(in);
    EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*first, "y")), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_NE(mltest::valuesOf(mltest::outputOf(*first, "n")),
              mltest::valuesOf(mltest::outputOf(*second, "n")));
}

TEST(ValueLifetimesTest, ElementWiseChainsGiveWhatTheirStatementsGiveOneByOne) {
    // Statements whose results only the next statement reads run as one pass; the same
    // statements with every intermediate result also given out run one by one. Both must agree
    // to the bit: broadcasting, operand order and the rounding of every fp16 result included.
    struct Case {
        std::string label;
        std::string inputType;
        Shape shape;  // of the input x
        std::function<void(W&)> constants;
        // name, declared result type, operation, arguments; the last one is y
        std::vector<std::tuple<std::string, std::string, std::string, W::Args>> statements;
    };
    const std::string f = W::type("fp32", {2, 3, 5});
    const std::string h = W::type("fp16", {2, 3, 5});
    const std::vector<Case> cases = {
        {"scale, row bias, silu and a mask broadcast over rows",
         "fp32",
         {2, 3, 5},
         [](W& w) {
             // bias of shape [1, 3, 1] broadcasts over the first and last axes of the [2, 3, 5]
             // value, and mask of shape [1, 1, 5] over the first two. The select's second choice
             // is the scalar 0.
             w.constant("bias", "fp32", {1, 3, 1}, {0.25, -1.5, 2});
             w.constant("mask", "bool", {1, 1, 5}, {1, 1, 0, 1, 0});
         },
         {{"a", f, "mul", {{"x", "x"}, {"y", W::fp32(0.5)}}},
          {"b", f, "add", {{"x", "a"}, {"y", "bias"}}},
          {"c", f, "silu", {{"x", "b"}}},
          {"y", f, "select", {{"cond", "mask"}, {"a", "c"}, {"b", W::fp32(0)}}}}},
        {"fp16 results, the value as the second operand and as the second choice",
         "fp32",
         {2, 3, 5},
         [](W& w) {
             // row of shape [5] broadcasts along the last axis. In c (row − b) and d (1.7 / c) the
             // chain's value is the second operand, and in y it is the second choice.
             w.constant("row", "fp32", {5}, {0.1, 0.7, -0.3, 1.1, 2.9});
             w.constant("mask", "bool", {1, 3, 5}, {1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0});
             // a, b, e and y are declared fp16 while c and d are fp32, so the chain switches
             // precision twice. Each fp16 result must be rounded exactly as it would be when run
             // on its own.
             w.constant("fill", "fp16", {1, 3, 5},
                        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
         },
         {{"a", h, "mul", {{"x", "x"}, {"y", W::fp32(1.0 / 3)}}},
          {"b", h, "exp", {{"x", "a"}}},
          {"c", f, "sub", {{"x", "row"}, {"y", "b"}}},
          {"d", f, "real_div", {{"x", W::fp32(1.7)}, {"y", "c"}}},
          {"e", h, "maximum", {{"x", "d"}, {"y", W::fp32(-0.2)}}},
          {"y", h, "select", {{"cond", "mask"}, {"a", "fill"}, {"b", "e"}}}}},
        {"an fp16 input, rounded by unary statements to its own type",
         "fp16",
         {2, 3, 5},
         [](W& w) {
             // mask of shape [2, 1, 1] takes b for the first item of the batch and row, broadcast
             // to [3, 5], for the second. x is fp16 while every result is declared fp32.
             w.constant("mask", "bool", {2, 1, 1}, {0, 1});
             w.constant("row", "fp32", {5}, {0.1, 0.7, -0.3, 1.1, 2.9});
         },
         {{"a", f, "sigmoid", {{"x", "x"}}},
          {"b", f, "tanh", {{"x", "a"}}},
          {"c", f, "select", {{"cond", "mask"}, {"a", "row"}, {"b", "b"}}},
          {"y", f, "add", {{"x", "c"}, {"y", W::fp32(1e-3)}}}}},
        {"an fp32 sigmoid gating its input, over a length not a multiple of four",
         "fp32",
         {2, 3, 5},
         [](W&) {},
         {{"a", f, "sigmoid", {{"x", "x"}}},
          {"b", f, "mul", {{"x", "x"}, {"y", "a"}}},
          {"y", f, "add", {{"x", "b"}, {"y", W::fp32(1e-3)}}}}},
        {"a value that grows by broadcasting",
         "fp32",
         {3, 1},
         [](W& w) {
             // x is [3, 1] and row is [1, 4], so b grows from 3 to 12 elements, with b[i][j] =
             // 2·x[i] + row[j].
             w.constant("row", "fp32", {1, 4}, {1, 2, 3, 4});
         },
         {{"a", W::type("fp32", {3, 1}), "mul", {{"x", "x"}, {"y", W::fp32(2)}}},
          {"b", W::type("fp32", {3, 4}), "add", {{"x", "a"}, {"y", "row"}}},
          {"y", W::type("fp32", {3, 4}), "relu", {{"x", "b"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // count is the product of the shape: 30 for [2, 3, 5] and 3 for [3, 1]. Since 30 = 7·4 +
        // 2, the sigmoid case has a length that is not a multiple of four.
        std::int64_t count = 1;
        for (auto d : c.shape) count *= d;
        std::vector<double> x;
        // Deterministic inputs, each within [−3, 3].
        for (std::int64_t k = 0; k < count; ++k) x.push_back(3 * std::sin(1.7 * k + 0.3));
        // run(false) gives out only y, so each intermediate is read by the next statement alone.
        // run(true) also gives out every statement but the last, so each intermediate must be kept
        // as an output.
        auto run = [&](bool oneByOne) {
            W w;
            w.input("x", c.inputType, c.shape);
            c.constants(w);
            for (const auto& [name, type, op, args] : c.statements) w.op(name, type, op, args);
            w.output("y");
            if (oneByOne) {
                // k + 1 < size stops before the last statement, which is y and is already an
                // output.
                for (std::size_t k = 0; k + 1 < c.statements.size(); ++k) {
                    w.output(std::get<0>(c.statements[k]));
                }
            }
            return mltest::valuesOf(
                mltest::runOnce(w, "y", {{"x", FeatureValue(mltest::arrayOf(c.shape, x))}}));
        };
        const std::vector<double> fused = run(false);
        EXPECT_EQ(fused, run(true));
    }
}

TEST(ValueLifetimesTest, EachOutputIsMemoryOfItsOwn) {
    // Outputs take over the storage of values nothing else holds. Writing into an output must
    // not reach the model's constants, the caller's input or another output, and outputs
    // outlive the model and may be let go on any thread.
    mltest::TempFolder dir;
    const std::string t = W::type("fp32", {3});
    W w;
    w.input("x", "fp32", {3});
    w.constant("c", "fp32", {3}, {7, 8, 9});
    w.op("a", t, "mul", {{"x", "x"}, {"y", W::fp32(2)}});
    // a = 2x = [2, 4, 6] and h = a + 0.5 = [2.5, 4.5, 6.5]. These are exact in fp16, and h is
    // declared fp16, so it is given out as float16.
    w.op("h", W::type("fp16", {3}), "add", {{"x", "a"}, {"y", W::fp32(0.5)}});
    // x is the input passed straight through, c is a constant, and a is listed twice.
    w.output("x").output("c").output("a").output("a").output("h");
    w.write(dir.path() / "M.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "M.mlmodelc");
    const MultiArray input = mltest::arrayOf({3}, {1, 2, 3});
    const DictionaryFeatureProvider in({{"x", FeatureValue(input)}});

    auto first = model->prediction(in);
    std::vector<MultiArray> outputs;
    // Writing −1 into element 0 of each output of the first prediction must leave the caller's
    // input, the constant and the second prediction's results as they were.
    for (const char* name : {"x", "c", "a", "h"}) {
        outputs.push_back(mltest::outputOf(*first, name));
        outputs.back().setValue(0, -1);  // each output written over after it was read
    }
    // The caller's array still reads [1, 2, 3] after output x was written over.
    EXPECT_EQ(mltest::valuesOf(input), (std::vector<double>{1, 2, 3}));
    auto second = model->prediction(in);
    // Every output of the second prediction holds the program's values, not the −1 written into
    // the first prediction's arrays.
    EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*second, "x")), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*second, "c")), (std::vector<double>{7, 8, 9}));
    EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*second, "a")), (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*second, "h")),
              (std::vector<double>{2.5, 4.5, 6.5}));
    EXPECT_EQ(mltest::outputOf(*second, "h").dataType(), MultiArrayDataType::float16);

    // A value the program returns twice is one feature.
    MultiArray a = mltest::outputOf(*second, "a");
    // There are four features (x, c, a and h) although the program lists five outputs.
    EXPECT_EQ(second->featureNames().size(), 4u);

    // Outputs kept past the model, then let go on two threads at once.
    first.reset();
    second.reset();
    model.reset();
    outputs.push_back(a);
    EXPECT_EQ(outputs.back()[2], 6.0);
    // left holds x and c, while right holds a, h and the second a. The two halves are released at
    // the same time, one on a new thread and one on this thread.
    std::vector<MultiArray> left(outputs.begin(), outputs.begin() + 2);
    std::vector<MultiArray> right(outputs.begin() + 2, outputs.end());
    outputs.clear();
    std::thread other([list = std::move(left)]() mutable { list.clear(); });
    right.clear();
    other.join();
}

TEST(ValueLifetimesTest, InputsAreReadWhereTheyLieAndNeverWrittenOver) {
    // A dense input in the program's own type is read in the caller's memory. Statements that
    // write over a value nothing reads later must not write over such an input.
    const std::string f = W::type("fp32", {2, 3});
    const std::string n = W::type("int32", {2, 3});
    struct Case {
        std::string label;
        std::string type;  // of the input x
        std::function<void(W&)> body;
        std::vector<double> expected;  // y, for x = 1 ... 6
    };
    const std::vector<Case> cases = {
        {"a chain of element-wise statements",
         "fp32",
         [&](W& w) {
             // y = 2x + 1 = [3, 5, …, 13]. a is the chain's own result and may be written over; x
             // may not.
             w.op("a", f, "mul", {{"x", "x"}, {"y", W::fp32(2)}});
             w.op("y", f, "add", {{"x", "a"}, {"y", W::fp32(1)}});
         },
         {3, 5, 7, 9, 11, 13}},
        {"one statement",
         "fp32",
         [&](W& w) {
             // square reads x directly, so y must be written elsewhere.
             w.op("y", f, "square", {{"x", "x"}});
         },
         {1, 4, 9, 16, 25, 36}},
        {"a reshape, then a statement",
         "fp32",
         [&](W& w) {
             // r may view x's memory, so y = 0 − r = [−1, …, −6] must not be written into r.
             w.op("r", W::type("fp32", {6}), "reshape", {{"x", "x"}, {"shape", W::ints({6})}});
             w.op("y", W::type("fp32", {6}), "sub", {{"x", W::fp32(0)}, {"y", "r"}});
         },
         {-1, -2, -3, -4, -5, -6}},
        {"int32",
         "int32",
         [&](W& w) {
             // An int32 input with an int32 scalar: y = x + 10.
             w.op("y", n, "add", {{"x", "x"}, {"y", W::int32(10)}});
         },
         {11, 12, 13, 14, 15, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        W w;
        w.input("x", c.type, {2, 3});
        c.body(w);
        w.output("y");
        // The array's data type follows the declared input type, so every case passes an input in
        // the program's own type.
        const MultiArray x = mltest::arrayOf(
            {2, 3}, {1, 2, 3, 4, 5, 6},
            c.type == "int32" ? MultiArrayDataType::int32 : MultiArrayDataType::float32);
        EXPECT_EQ(mltest::valuesOf(mltest::runOnce(w, "y", {{"x", FeatureValue(x)}})), c.expected);
        // After the run the caller's array must still hold 1 to 6.
        EXPECT_EQ(mltest::valuesOf(x), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    }
}
