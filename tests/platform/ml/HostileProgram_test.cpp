// Small hostile programs: sizes that overflow, floats read as integers, values too large for
// memory. Each fails with its own error, naming the operation, before anything large is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TempFolder.hpp"
#include "ml/CompiledModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "ml/testing/ModelWriter.hpp"

using namespace platform::ml;
using platform::ml::testing::ModelWriter;

namespace {

using K = MLError::Kind;

// c0 = concat(from, from), c1 = concat(c0, c0), ...: 4 * 2^n values from a value of 4.
void doublings(ModelWriter& w, int n, const std::string& from = "x",
               const std::string& dtype = "fp32") {
    // Each step doubles the length: c0 joins two 4-value copies of the input into 8, and c(k)
    // holds 4 * 2^(k+1) values, so n steps end with c(n-1) holding 4 << n. The declared type [-1]
    // leaves the length unknown until the program runs.
    for (int k = 0; k < n; ++k) {
        // Only the first step reads the given input; every later step reads the one before it, so
        // the names form a chain that a caller reaches through "c" + (n - 1).
        const std::string in = k == 0 ? from : "c" + std::to_string(k - 1);
        w.op("c" + std::to_string(k), ModelWriter::type(dtype, {-1}), "concat",
             {{"values", ModelWriter::tuple({in, in})}, {"axis", ModelWriter::int32(0)}});
    }
}

// y = x [2^(n+2)] reshaped to a column, times itself reshaped to a row.
void outerProduct(ModelWriter& w, int n) {
    doublings(w, n);
    // This size must match the length doublings leaves in its last value: n = 9 gives 2048, and
    // the [2048, 2048] fp32 product then needs 16 MiB, four times the 4 MiB default of failureOf.
    const std::int64_t size = 4ll << n;
    // With n = 0 this would name "c-1", which no step defines, so callers pass n of 1 or more.
    const std::string last = "c" + std::to_string(n - 1);
    w.op("col", ModelWriter::type("fp32", {size, 1}), "reshape",
         {{"x", last}, {"shape", ModelWriter::ints({size, 1})}});
    w.op("row", ModelWriter::type("fp32", {1, size}), "reshape",
         {{"x", last}, {"shape", ModelWriter::ints({1, size})}});
    // A column [size, 1] times a row [1, size] yields the full [size, size] matrix, so the output
    // grows with the square of the doubled length.
    w.op("y", ModelWriter::type("fp32", {size, size}), "matmul", {{"x", "col"}, {"y", "row"}});
}

// One row of the hostile-program table: the program to build, the error kind it must raise and
// text that must appear in that error.
struct HostileProgram {
    std::string label;
    std::function<void(ModelWriter&)> body;  // defines y from the input x [4]
    K kind;
    std::vector<std::string> message;  // fragments of the error text
};

// Loads and runs the program (a budget of 4 MiB unless given); the MLError it raises.
std::optional<MLError> failureOf(const std::function<void(ModelWriter&)>& body,
                                 std::optional<std::uint64_t> budget = 4u << 20) {
    // Each call builds its own model in a fresh temporary folder, so the cases share no files.
    mltest::TempFolder dir;
    ModelWriter w;
    w.input("x", "fp32", {4});
    body(w);
    w.output("y").write(dir.path() / "H.mlmodelc");
    ModelConfiguration configuration;
    // The default-budget test passes std::nullopt here and it is assigned as is, so that run gets
    // whatever budget the runtime picks.
    configuration.predictionMemoryBudget = budget;
    // Load and prediction share one try block, so a program may fail at either step. Only MLError
    // is caught; any other exception escapes and fails the test.
    try {
        auto model = CompiledModel::load(dir.path() / "H.mlmodelc", configuration);
        // The input holds four float32 values that are never set; these programs fail on their
        // sizes, not on the values read.
        model->prediction(
            DictionaryFeatureProvider({{"x", MultiArray({4}, MultiArrayDataType::float32)}}));
    } catch (const MLError& e) {
        return e;
    }
    // Reaching here means the program ran to its end; callers treat that as a failure.
    return std::nullopt;
}

}  // namespace

TEST(HostileProgramTest, EachFailsWithItsErrorNamingTheOperation) {
    using W = ModelWriter;
    // Captured by reference in the [&] lambdas below, so it must outlive the table built from it.
    const std::string f4 = W::type("fp32", {4});
    const std::vector<HostileProgram> cases = {
        {"a dimension above 2^31 - 1",
         [](W& w) { w.constant("y", "fp32", {2147483648}, {}); },
         K::fileMissingOrCorrupt,
         {"line", "dimension 2147483648 is too large"}},
        {"an element count beyond any tensor beside a zero dimension",
         [](W& w) {
             // The zero dimension makes z empty, yet 2147483647 * 2147483647 of the other two must
             // still be refused. y is a plain x + x, so z is the only fault.
             w.constant("z", "fp32", {0, 2147483647, 2147483647}, {});
             w.op("y", W::type("fp32", {4}), "add", {{"x", "x"}, {"y", "x"}});
         },
         K::fileMissingOrCorrupt,
         {"too many elements"}},
        {"an infinite reshape size",
         [&](W& w) {
             // The shape is an fp32 tensor holding infinity, which no integer size can equal.
             w.op("y", f4, "reshape", {{"x", "x"}, {"shape", "tensor<fp32, [1]>([inf])"}});
         },
         K::invalidInput,
         {"reshape 'y'", "must hold integers"}},
        {"a slice stride beyond 32 bits",
         [&](W& w) {
             // 1e10 is above 2147483647, the largest 32-bit integer, so the stride cannot be read
             // as one.
             w.op("y", f4, "slice_by_index",
                  {{"x", "x"},
                   {"begin", W::ints({0})},
                   {"end", W::ints({4})},
                   {"stride", "tensor<fp32, [1]>([1e10])"}});
         },
         K::invalidInput,
         {"slice_by_index 'y'", "outside the 32-bit integers"}},
        {"reshape sizes whose product overflows",
         [&](W& w) {
             // Three factors of 2147483647 multiply to about 9.9e27, past the roughly 9.2e18 a
             // signed 64-bit integer holds, before the -1 is resolved.
             w.op("y", f4, "reshape",
                  {{"x", "x"}, {"shape", W::ints({2147483647, 2147483647, 2147483647, -1})}});
         },
         K::invalidInput,
         {"reshape 'y'", "overflows"}},
        {"an outer product beyond the budget",
         [](W& w) { outerProduct(w, 9); },
         K::allocationFailed,
         {"matmul 'y'", "memory budget of 4194304 bytes"}},
        {"an integer list longer than any shape",
         [&](W& w) {
             // Fifteen doublings of this 4-entry int32 list leave c14 with 4 << 15 = 131072
             // integers, given to reshape as a shape.
             w.constant("ones", "int32", {4}, {1, 1, 1, 1});
             doublings(w, 15, "ones", "int32");
             w.op("y", f4, "reshape", {{"x", "x"}, {"shape", "c14"}});
         },
         K::invalidInput, {"reshape 'y'", "more than any shape or axis list"}},
        {"joined sizes beyond any tensor",
         [](W& w) {
             // z is [2147483647, 0] and so holds nothing, but 600 copies joined on axis 0 give 600
             // * 2147483647, about 1.29e12 rows, far past 2^31 - 1 for one axis.
             w.constant("z", "fp32", {2147483647, 0}, {});
             w.op(
                 "y", W::type("fp32", {-1, 0}), "concat",
                 {{"values", W::tuple(std::vector<std::string>(600, "z"))}, {"axis", W::int32(0)}});
         },
         K::invalidInput,
         {"concat 'y'", "too large"}},
    };
    // SCOPED_TRACE attaches the label to every failure inside this iteration, so a failing row is
    // named in the output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto error = failureOf(c.body);
        // A case that runs without error is recorded as a failure and skipped, since it has no
        // error kind or text to check.
        if (!error) {
            ADD_FAILURE() << "ran";
            continue;
        }
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        // Every fragment must occur somewhere in the error text; order does not matter.
        for (const auto& fragment : c.message) {
            EXPECT_NE(std::string(error->what()).find(fragment), std::string::npos)
                << error->what();
        }
    }
}

// Twenty-nine doublings would leave c28 with 4 << 29 = 2^31 floats, 8 GiB, while the program text
// stays tiny. Under a 16 MiB budget a concat must be refused long before then: c20 alone would
// need 2^25 bytes, twice the budget.
TEST(HostileProgramTest, DoublingConcatsFailCleanlyAtTheBudget) {
    std::string text;
    const auto error = failureOf(
        [&](ModelWriter& w) {
            doublings(w, 29);
            w.op(
                "y", ModelWriter::type("fp32", {1}), "slice_by_index",
                {{"x", "c28"}, {"begin", ModelWriter::ints({0})}, {"end", ModelWriter::ints({1})}});
            // Captured inside the body, before failureOf adds the output line and writes the
            // folder.
            text = w.programText();
        },
        16u << 20);
    // The 64 bytes stand for the output line still to be appended, keeping the whole program under
    // 4096 bytes.
    EXPECT_LT(text.size() + 64, 4096u);  // with the output line still to come
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), K::allocationFailed) << error->what();
    EXPECT_NE(std::string(error->what()).find("concat 'c"), std::string::npos) << error->what();
}

// outerProduct(15) makes size 4 << 15 = 2^17, so y holds 2^34 floats of 4 bytes each.
TEST(HostileProgramTest, DefaultBudgetRefusesAProductBeyondTheMachine) {
    // 2^17 x 2^17 floats: 64 GiB, more than half of any machine this runs on.
    const auto error = failureOf([](ModelWriter& w) { outerProduct(w, 15); }, std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), K::allocationFailed) << error->what();
    EXPECT_NE(std::string(error->what()).find("matmul 'y'"), std::string::npos) << error->what();
}

// argmax returns 1 only if the two values stay distinct; read through float, both become 16777216
// and the tie would not return 1.
TEST(HostileProgramTest, Int32ValuesAreReadExactly) {
    // 16777217 is the first int32 a float cannot hold: read as a float it ties 16777216.
    mltest::TempFolder dir;
    ModelWriter w;
    w.input("x", "int32", {2});
    w.op("y", ModelWriter::type("int32", {}), "reduce_argmax",
         {{"x", "x"}, {"axis", ModelWriter::int32(0)}});
    w.output("y").write(dir.path() / "A.mlmodelc");
    // Loaded without a configuration, so the runtime's defaults apply.
    auto model = CompiledModel::load(dir.path() / "A.mlmodelc");
    MultiArray x({2}, MultiArrayDataType::int32);
    x.dataAs<std::int32_t>()[0] = 16777216;
    x.dataAs<std::int32_t>()[1] = 16777217;
    auto out = model->prediction(DictionaryFeatureProvider({{"x", x}}));
    // y is a scalar int32, so index 0 is the only element.
    EXPECT_EQ(out->featureValue("y")->multiArrayValue()->value(0), 1);
}
