// Forms of real converted programs: result-less state writes, several functions in one
// program, and the operation forms later opsets add.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ModelTestSupport.hpp"
#include "ml/MLError.hpp"

using namespace platform::ml;
using platform::ml::testing::ModelWriter;
using W = ModelWriter;

// write_state has no result and stores sum into acc, so each prediction adds x to what the state
// held; the output is twice the state after the write, giving 2n, 4n and 6n on call n when the
// state starts at zero.
TEST(ProgramFormsTest, ResultlessStateWritesAccumulateOverPredictions) {
    mltest::TempFolder dir;
    W w("ios18");
    w.input("x", "fp16", {1, 3}).stateInput("acc", "fp16", {1, 3});
    w.op("old", W::type("fp16", {1, 3}), "read_state", {{"input", "acc"}});
    w.op("sum", W::type("fp16", {1, 3}), "add", {{"x", "old"}, {"y", "x"}});
    w.raw("write_state(data = sum, input = acc)[name = string(\"store\")];");
    w.op("now", W::type("fp16", {1, 3}), "read_state", {{"input", "acc"}});
    // 0x1p1 is a hexadecimal floating literal equal to 2.
    w.op("y", W::type("fp16", {1, 3}), "mul", {{"x", "now"}, {"y", "fp16(0x1p1)"}});
    w.output("y").write(dir.path() / "S.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "S.mlmodelc");
    ASSERT_EQ(model->modelDescription().stateDescriptions.size(), 1u);

    // One state object is reused for all three calls, which is what lets the sum accumulate across
    // predictions.
    auto state = model->makeState();
    DictionaryFeatureProvider in(
        {{"x", mltest::arrayOf({1, 3}, {1, 2, 3}, MultiArrayDataType::float16)}});
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        // The read after the write sees the new value within the same call.
        EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*model->prediction(in, *state), "y")),
                  (std::vector<double>{2.0 * call, 4.0 * call, 6.0 * call}));
    }
    // After three calls acc holds 3x, that is 3, 6, 9.
    state->withMultiArray("acc", [](MultiArray& a) {
        EXPECT_EQ(mltest::valuesOf(a), (std::vector<double>{3, 6, 9}));
    });
}

// The state acc holds 3 elements but x has 2, so the write passes loading and fails at prediction
// with shapeMismatch, naming the statement by its operation and name.
TEST(ProgramFormsTest, AStateWriteThatDoesNotFitFailsNamingIt) {
    W w("ios18");
    w.input("x", "fp32", {2}).stateInput("acc", "fp32", {3});
    w.raw("write_state(data = x, input = acc)[name = string(\"store\")];");
    w.op("y", W::type("fp32", {2}), "add", {{"x", "x"}, {"y", "x"}});
    w.output("y");
    mltest::TempFolder dir;
    w.write(dir.path() / "S.mlmodelc");
    auto model = CompiledModel::load(dir.path() / "S.mlmodelc");
    auto state = model->makeState();
    try {
        model->prediction(DictionaryFeatureProvider({{"x", mltest::arrayOf({2}, {1, 2})}}), *state);
        ADD_FAILURE() << "ran";
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::shapeMismatch) << e.what();
        EXPECT_NE(std::string(e.what()).find("write_state 'store'"), std::string::npos) << e.what();
    }
}

namespace {

// prefill: y = x + w over [1, 4]; decode: y = x * w over [1, 2, 4] and a state; both read the
// same weight blob.
W twoFunctions() {
    // Each function() call starts a new function, and the inputs, weights, operations and output
    // after it belong to that function; weightReference lets decode's w2 read the same blob as
    // prefill's w. With inputs of ones, prefill gives 1 + {1,2,3,4} = 2,3,4,5 and decode repeats
    // {1,2,3,4} over its two rows.
    W w("ios18");
    w.function("prefill");
    w.input("x", "fp32", {1, 4});
    w.weight("w", "fp32", {4}, {1, 2, 3, 4});
    w.op("y", W::type("fp32", {1, 4}), "add", {{"x", "x"}, {"y", "w"}});
    w.output("y");
    w.function("decode");
    w.input("x", "fp32", {1, 2, 4}).stateInput("cache", "fp32", {4});
    w.weightReference("w2", "w");
    w.op("y", W::type("fp32", {1, 2, 4}), "mul", {{"x", "x"}, {"y", "w2"}});
    w.output("y");
    return w;
}

}  // namespace

TEST(ProgramFormsTest, EachFunctionOfAProgramRunsByItsName) {
    mltest::TempFolder dir;
    const auto folder = dir.path() / "F.mlmodelc";
    W w = twoFunctions();
    // The metadata names decode as the function used when a configuration leaves functionName
    // unset.
    w.defaultFunction("decode");
    w.write(folder);
    // rfind at position 0 only matches a prefix, so this checks the program text begins with
    // program(1.3).
    EXPECT_EQ(w.programText().rfind("program(1.3)", 0), 0u);

    struct Case {
        std::optional<std::string> name;
        Shape input;
        std::size_t states;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"prefill", {1, 4}, 0, {2, 3, 4, 5}},
        {"decode", {1, 2, 4}, 1, {1, 2, 3, 4, 1, 2, 3, 4}},
        {std::nullopt, {1, 2, 4}, 1, {1, 2, 3, 4, 1, 2, 3, 4}},  // the metadata's default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("default"));
        ModelConfiguration configuration;
        configuration.functionName = c.name;
        // The same folder is loaded once per case, and the chosen function decides the model
        // description's inputs, outputs and states.
        auto model = CompiledModel::load(folder, configuration);
        const auto& d = model->modelDescription();
        ASSERT_EQ(d.inputDescriptions.size(), 1u);
        EXPECT_EQ(d.inputDescriptions[0].multiArrayConstraint->shape, c.input);
        EXPECT_EQ(d.stateDescriptions.size(), c.states);
        ASSERT_EQ(d.outputDescriptions.size(), 1u);
        EXPECT_EQ(d.outputDescriptions[0].multiArrayConstraint->shape, c.input);
        std::size_t count = 1;
        for (auto d : c.input) count *= static_cast<std::size_t>(d);
        DictionaryFeatureProvider in(
            {{"x", mltest::arrayOf(c.input, std::vector<double>(count, 1.0))}});
        // Only a function with a state is given one, and it gets a fresh state from this model for
        // each case.
        auto out = c.states ? model->prediction(in, *model->makeState()) : model->prediction(in);
        EXPECT_EQ(mltest::valuesOf(mltest::outputOf(*out, "y")), c.expected);
    }
}

// An unknown explicit name lists the program's functions; with no name and no metadata default the
// load looks for main, which twoFunctions lacks; a metadata default the program lacks is reported
// as a broken file rather than a bad input.
TEST(ProgramFormsTest, AFunctionThatCannotBeChosenFailsTheLoadClearly) {
    struct Case {
        std::string label;
        std::string metadataDefault;
        std::optional<std::string> name;
        MLError::Kind kind;
        std::string message;
    };
    using K = MLError::Kind;
    const std::vector<Case> cases = {
        {"an unknown name", "", "verify", K::invalidInput,
         "model.mil has no function 'verify'; its functions are prefill, decode"},
        {"no main and no default", "", std::nullopt, K::invalidInput,
         "model.mil has no function 'main'"},
        {"a default the program lacks", "main_2", std::nullopt, K::fileMissingOrCorrupt,
         "metadata.json names the function 'main_2' but model.mil has only prefill, decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        mltest::TempFolder dir;
        W w = twoFunctions();
        // An empty metadataDefault leaves the metadata without a default function.
        if (!c.metadataDefault.empty()) w.defaultFunction(c.metadataDefault);
        w.write(dir.path() / "F.mlmodelc");
        ModelConfiguration configuration;
        configuration.functionName = c.name;
        try {
            CompiledModel::load(dir.path() / "F.mlmodelc", configuration);
            ADD_FAILURE() << "loaded";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

namespace {

// One program with a single input x, the statements body adds to define y, and the exact shape and
// values y must have.
struct FormCase {
    std::string label;
    std::string opset;
    Shape inputShape;
    std::string inputType;
    std::vector<double> input;
    std::function<void(W&)> body;  // defines y from x
    Shape shape;
    std::vector<double> expected;
};

}  // namespace

TEST(ProgramFormsTest, LaterOperationFormsMatchTheirDefinitions) {
    const std::vector<FormCase> cases = {
        {"interleaved concat along axis 0",
         "ios17",
         {2, 2},
         "fp32",
         {1, 2, 3, 4},
         [](W& w) {
             // Interleaving along axis 0 alternates rows of x and b: [1,2], [5,6], [3,4], [7,8].
             w.constant("b", "fp32", {2, 2}, {5, 6, 7, 8});
             w.op("y", W::type("fp32", {4, 2}), "concat",
                  {{"values", W::tuple({"x", "b"})},
                   {"axis", W::int32(0)},
                   {"interleave", W::boolean(true)}});
         },
         {4, 2},
         {1, 2, 5, 6, 3, 4, 7, 8}},
        {"interleaved concat along axis 1",
         "ios17",
         {2, 2},
         "fp32",
         {1, 2, 3, 4},
         [](W& w) {
             w.constant("b", "fp32", {2, 2}, {5, 6, 7, 8});
             // Along axis 1 the columns alternate, so row 0 becomes 1, 5, 2, 6.
             w.op("y", W::type("fp32", {2, 4}), "concat",
                  {{"values", W::tuple({"x", "b"})},
                   {"axis", W::int32(1)},
                   {"interleave", W::boolean(true)}});
         },
         {2, 4},
         {1, 5, 2, 6, 3, 7, 4, 8}},
        {"gather with a batch axis",
         "ios17",
         {2, 3},
         "fp32",
         {1, 2, 3, 4, 5, 6},
         [](W& w) {
             // With batch_dims 1, row r of the indices selects from row r of x: row [1,2,3] with
             // {2,0} gives 3, 1 and row [4,5,6] with {1,1} gives 5, 5.
             w.constant("i", "int32", {2, 2}, {2, 0, 1, 1});
             w.op("y", W::type("fp32", {2, 2}), "gather",
                  {{"x", "x"},
                   {"indices", "i"},
                   {"axis", W::int32(1)},
                   {"batch_dims", W::int32(1)}});
         },
         {2, 2},
         {3, 1, 5, 5}},
        {"gather with int16 indices from the weight file",
         "ios18",
         {2, 3},
         "fp32",
         {1, 2, 3, 4, 5, 6},
         [](W& w) {
             // Each of the two rows of x is gathered by all twelve indices, so row 0 begins 3, 1,
             // 2, 2 from indices 2, 0, 1, 1.
             w.weight("i", "int16", {12}, {2, 0, 1, 1, 0, 0, 2, 2, 1, 0, 1, 2});
             w.op("y", W::type("fp32", {2, 12}), "gather",
                  {{"x", "x"}, {"indices", "i"}, {"axis", W::int32(1)}});
         },
         {2, 12},
         {3, 1, 2, 2, 1, 1, 3, 3, 2, 1, 2, 3, 6, 4, 5, 5, 4, 4, 6, 6, 5, 4, 5, 6}},
        {"reshape 0 matched from the right",
         "ios17",
         {2, 50},
         "fp32",
         std::vector<double>(100, 1),
         [](W& w) {
             // The expected {1,1,2,50} has the last 0 taking 50, the 0 at position 1 becoming 1,
             // and -1 taking 100 / (1*1*50) = 2.
             w.op("y", W::type("fp32", {1, 1, 2, 50}), "reshape",
                  {{"x", "x"}, {"shape", W::ints({1, 0, -1, 0})}});
         },
         {1, 1, 2, 50},
         std::vector<double>(100, 1)},
        {"reshape 0 of iOS16 keeps the size at its place",
         "ios16",
         {2, 3},
         "fp32",
         {1, 2, 3, 4, 5, 6},
         [](W& w) {
             // Each 0 copies the input dimension at the same position, giving 2, and -1 takes 6 /
             // 2 = 3.
             w.op("y", W::type("fp32", {2, 3}), "reshape",
                  {{"x", "x"}, {"shape", W::ints({0, -1})}});
         },
         {2, 3},
         {1, 2, 3, 4, 5, 6}},
        {"argmax giving uint16",
         "ios17",
         {2, 3},
         "fp32",
         {1, 9, 3, 7, 2, 8},
         [](W& w) {
             // Row 0 peaks at 9 in column 1 and row 1 at 8 in column 2; the indices come back as
             // uint16.
             w.op("y", W::type("uint16", {2}), "reduce_argmax",
                  {{"x", "x"}, {"axis", W::int32(1)}, {"output_dtype", W::str("uint16")}});
         },
         {2},
         {1, 2}},
        {"int32 matmul exact past a float's precision",
         "ios17",
         {1, 2},
         "int32",
         {16777216, 1},
         [](W& w) {
             // x times m is [16777216 + 1, 3 * 16777216] = [16777217, 50331648]; the first result
             // needs integer arithmetic because a float32 cannot hold it.
             w.constant("m", "int32", {2, 2}, {1, 3, 1, 0});
             w.op("y", W::type("int32", {1, 2}), "matmul", {{"x", "x"}, {"y", "m"}});
         },
         {1, 2},
         {16777217, 50331648}},
        {"int32 linear exact past a float's precision",
         "ios17",
         {1, 2},
         "int32",
         {16777216, 1},
         [](W& w) {
             w.constant("m", "int32", {1, 2}, {1, 1});
             w.constant("b", "int32", {1}, {2});
             // 16777216 * 1 + 1 * 1 + bias 2 = 16777219, again beyond what a float32 holds
             // exactly.
             w.op("y", W::type("int32", {1, 1}), "linear",
                  {{"x", "x"}, {"weight", "m"}, {"bias", "b"}});
         },
         {1, 1},
         {16777219}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        W w(c.opset);
        w.input("x", c.inputType, c.inputShape);
        c.body(w);
        w.output("y");
        // int32 programs are fed int32 arrays and every other case float32, matching the input
        // types the cases declare.
        const auto type =
            c.inputType == "int32" ? MultiArrayDataType::int32 : MultiArrayDataType::float32;
        try {
            const auto y =
                mltest::runOnce(w, "y", {{"x", mltest::arrayOf(c.inputShape, c.input, type)}});
            EXPECT_EQ(y.shape(), c.shape);
            // The values are compared exactly, with no tolerance, so the integer cases show any
            // rounding.
            EXPECT_EQ(mltest::valuesOf(y), c.expected);
        } catch (const MLError& e) {
            ADD_FAILURE() << e.what();
        }
    }

    // iOS16 allows a 0 only where the shape has the input's rank.
    W w("ios16");
    w.input("x", "fp32", {2, 50});
    // This is the shape the ios17 case accepts, but here it has rank 4 while the input has rank 2.
    w.op("y", W::type("fp32", {1, 1, 2, 50}), "reshape",
         {{"x", "x"}, {"shape", W::ints({1, 0, -1, 0})}});
    w.output("y");
    // The zero-filled input only lets the run start; the test requires an MLError, whether loading
    // or predicting raises it.
    EXPECT_THROW(mltest::runOnce(w, "y", {{"x", MultiArray({2, 50}, MultiArrayDataType::float32)}}),
                 MLError);
}
