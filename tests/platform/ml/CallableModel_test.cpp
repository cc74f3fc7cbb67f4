/*
 * Tests a model that wraps a plain function, and model files read from program text. The wrapped
 * model is checked for how it validates inputs against its description, writes outputs into
 * caller-supplied backings, refuses backings when told to, keeps batch order, and limits the BLAS
 * thread count only for the length of a prediction. The file-based model is checked for its
 * compute-unit names and values, its compile and load errors, and how it reads number literals,
 * including under a locale that writes a decimal comma. The unnamed-namespace helpers build a
 * three-element model (y = x + 1, z = 2x) and three-element float32 vectors.
 */
#include "ml/CallableModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "DecimalCommaLocale.hpp"
#include "TempFolder.hpp"
#include "accel/BlasThreads.hpp"
#include "ml/CompiledModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "ml/testing/ModelWriter.hpp"

using namespace platform::ml;

namespace {

// Lets each description in the tests fit on one line.
FeatureDescription arrayFeature(const std::string& name, Shape shape) {
    return FeatureDescription::multiArray(name, std::move(shape));
}

// y = x + 1 and z = 2x, written straight into fresh arrays by the function.
std::shared_ptr<CallableModel> plusAndTimes() {
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("x", {3})};
    d.outputDescriptions = {arrayFeature("y", {3}), arrayFeature("z", {3})};
    return CallableModel::make(d, [](const FeatureProvider& in, ModelState*) {
        MultiArray x = *in.featureValue("x")->multiArrayValue();
        MultiArray y({3}, MultiArrayDataType::float32);
        MultiArray z({3}, MultiArrayDataType::float32);
        for (int i = 0; i < 3; ++i) {
            y.setValue(i, x[i] + 1);
            z.setValue(i, x[i] * 2);
        }
        return Model::Features{{"y", y}, {"z", z}};
    });
}

// The result serves both as a model input and as an output backing in the tests below.
MultiArray vector3(float a, float b, float c) {
    MultiArray m({3}, MultiArrayDataType::float32);
    m.setValue(0, a);
    m.setValue(1, b);
    m.setValue(2, c);
    return m;
}

}  // namespace

// A configured thread count holds for the prediction's matrix products and ends with it.
TEST(CallableModelTest, ComputeThreadsLimitBlasDuringThePrediction) {
    // Pins the global count first, so `before` has a known value (2) to compare against.
    platform::accel::setBlasThreads(2);
    const int before = platform::accel::blasThreads();
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("x", {1})};
    d.outputDescriptions = {arrayFeature("y", {1})};
    int during = 0;
    // Captures `during` by reference, so it records the count seen while the prediction is
    // running.
    auto function = [&during](const FeatureProvider& in, ModelState*) {
        during = platform::accel::blasThreads();
        return Model::Features{{"y", *in.featureValue("x")->multiArrayValue()}};
    };
    const MultiArray x({1}, MultiArrayDataType::float32);
    // An empty optional means no configured count, so inside the function the count stays 2. With
    // 1 it must read 1. In both passes it must be back to 2 afterwards.
    for (const std::optional<int> threads : {std::optional<int>(), std::optional<int>(1)}) {
        ModelConfiguration configuration;
        configuration.computeThreads = threads;
        CallableModel::make(d, function, configuration)
            ->prediction(DictionaryFeatureProvider({{"x", x}}));
        EXPECT_EQ(during, threads.value_or(before));
        EXPECT_EQ(platform::accel::blasThreads(), before);
    }
}

TEST(CallableModelTest, BackingsReceiveOutputsEvenWhenTheyAreInputs) {
    auto model = plusAndTimes();
    MultiArray x = vector3(1, 2, 3);
    PredictionOptions options;
    // The input x is also the backing for y, so one array is both input and output. Afterwards x
    // reads 2, 3, 4.
    options.outputBackings.emplace("y", x);
    // The function's arrays exist only once it returns, so z was computed from the original 1, 2,
    // 3 and z[2] = 6, even though x has since been overwritten.
    MultiArray zBacking({3}, MultiArrayDataType::float16);
    options.outputBackings.emplace("z", zBacking);
    auto out = model->prediction(DictionaryFeatureProvider({{"x", x}}), options);
    EXPECT_EQ(x[0], 2);
    EXPECT_EQ(x[2], 4);
    EXPECT_EQ(zBacking[2], 6);  // converted into the backing's own type
    // The returned feature is the backing array itself, not a copy of its values.
    EXPECT_TRUE(out->featureValue("z")->multiArrayValue()->isSameArray(zBacking));

    PredictionOptions unknown;
    // A backing named for a feature that is not a declared output is an error.
    unknown.outputBackings.emplace("w", x);
    EXPECT_THROW(model->prediction(DictionaryFeatureProvider({{"x", x}}), unknown), MLError);
}

// A model that declines backings fails such a prediction before its function runs, so no
// backing is touched; the same call without backings succeeds.
TEST(CallableModelTest, AModelThatDeclinesBackingsRefusesThemBeforeRunning) {
    ModelDescription d;
    d.inputDescriptions = {arrayFeature("x", {3})};
    d.outputDescriptions = {arrayFeature("y", {3})};
    int calls = 0;
    auto model = CallableModel::make(
        d,
        [&calls](const FeatureProvider& in, ModelState*) {
            ++calls;
            // The clone gives y its own storage instead of aliasing the input array.
            return Model::Features{{"y", in.featureValue("x")->multiArrayValue()->clone()}};
        },
        {}, CallableModelOptions{.acceptsOutputBackings = false});
    const MultiArray x = vector3(1, 2, 3);
    MultiArray backing = vector3(7, 7, 7);
    PredictionOptions options;
    options.outputBackings.emplace("y", backing);
    try {
        model->prediction(DictionaryFeatureProvider({{"x", x}}), options);
        // ADD_FAILURE, unlike FAIL, does not return, so the checks after the try still run.
        ADD_FAILURE();
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::invalidInput);
        EXPECT_STREQ(e.what(),
                     "this model does not accept output backings; predict without them");
    }
    EXPECT_EQ(calls, 0);
    // The backing still holds 7s, which shows nothing was written into it.
    EXPECT_EQ(backing[0], 7);
    auto out = model->prediction(DictionaryFeatureProvider({{"x", x}}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ((*out->featureValue("y")->multiArrayValue())[2], 3);
}

TEST(CallableModelTest, InputsAreCheckedAgainstTheDescription) {
    auto model = plusAndTimes();
    struct Case {
        std::map<std::string, FeatureValue> features;
        MLError::Kind kind;
    };
    // An empty provider gives missingFeature, a scalar where an array is declared gives
    // invalidInput, and a length-4 array against the declared {3} gives shapeMismatch.
    const std::vector<Case> cases = {
        {{}, MLError::Kind::missingFeature},
        {{{"x", FeatureValue::fromDouble(1)}}, MLError::Kind::invalidInput},
        {{{"x", MultiArray({4}, MultiArrayDataType::float32)}}, MLError::Kind::shapeMismatch},
    };
    for (const auto& c : cases) {
        try {
            model->prediction(DictionaryFeatureProvider(c.features));
            ADD_FAILURE();
        } catch (const MLError& e) {
            // The message is streamed so a wrong kind shows what was actually thrown.
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

TEST(CallableModelTest, BatchPredictionKeepsOrder) {
    auto model = plusAndTimes();
    std::vector<std::shared_ptr<const FeatureProvider>> inputs;
    // Input k is [k, k, k], so result k must have y[0] = k + 1; a mismatch would mean the results
    // were reordered.
    for (int k = 0; k < 3; ++k) {
        inputs.push_back(std::make_shared<DictionaryFeatureProvider>(
            std::map<std::string, FeatureValue>{{"x", vector3(k, k, k)}}));
    }
    auto results = model->predictions(ArrayBatchProvider(inputs));
    ASSERT_EQ(results.size(), 3u);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ((*results[k]->featureValue("y")->multiArrayValue())[0], k + 1);
}

TEST(ModelTest, ComputeUnitsKeepThePlatformNamesAndValues) {
    struct Case {
        ComputeUnits units;
        int raw;
        const char* name;
    };
    // Pins both the raw enum values 0 to 3 and the name mapping in both directions.
    for (const auto& c :
         {Case{ComputeUnits::cpuOnly, 0, "cpuOnly"}, Case{ComputeUnits::cpuAndGPU, 1, "cpuAndGPU"},
          Case{ComputeUnits::all, 2, "all"},
          Case{ComputeUnits::cpuAndNeuralEngine, 3, "cpuAndNeuralEngine"}}) {
        EXPECT_EQ(static_cast<int>(c.units), c.raw);
        EXPECT_EQ(computeUnitsName(c.units), c.name);
        EXPECT_EQ(computeUnitsFromName(c.name), c.units);
    }
    // A default configuration uses every compute unit.
    EXPECT_EQ(ModelConfiguration{}.computeUnits, ComputeUnits::all);
}

TEST(ModelTest, CompilingAPackageFailsClearly) {
    mltest::TempFolder dir;
    // Only an empty directory with the package extension exists. Compiling it must fail as
    // compilationFailed, with the path in the message.
    std::filesystem::create_directories(dir.path() / "Encoder.mlpackage");
    try {
        Model::compileModel(dir.path() / "Encoder.mlpackage");
        FAIL();
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::compilationFailed);
        EXPECT_NE(std::string(e.what()).find("Encoder.mlpackage"), std::string::npos);
    }
    try {
        // A compiled folder that does not exist is reported as fileMissingOrCorrupt, not as a
        // compile failure.
        Model::load(dir.path() / "Missing.mlmodelc");
        FAIL();
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), MLError::Kind::fileMissingOrCorrupt);
    }
}

TEST(ModelTest, ProgramTextAcceptsOlderScalarSpellingsAndHexFloats) {
    mltest::TempFolder dir;
    platform::ml::testing::ModelWriter w;
    w.input("x", "fp32", {2});
    // Scalar constants here use the older `tensor<string, []>(...)` spelling.
    w.raw(
        "tensor<fp16, [2]> h = cast(x = x, dtype = tensor<string, []>(\"fp16\"))[name = "
        "tensor<string, []>(\"h\")];");
    // 0x1.8p+0 is 1.5, so in fp16 y = 1.5x: 2 gives 3 and -4 gives -6.
    w.raw(
        "tensor<fp16, [2]> y = mul(x = h, y = tensor<fp16, []>(0x1.8p+0))[name = tensor<string, "
        "[]>(\"y\")];");
    w.output("y").write(dir.path() / "O.mlmodelc");
    auto model = Model::load(dir.path() / "O.mlmodelc");
    MultiArray x({2}, MultiArrayDataType::float32);
    x.setValue(0, 2);
    x.setValue(1, -4);
    auto y = *model->prediction(DictionaryFeatureProvider({{"x", x}}))
                  ->featureValue("y")
                  ->multiArrayValue();
    EXPECT_EQ(y.dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(y[0], 3);
    EXPECT_EQ(y[1], -6);
}

// An application that took a German locale from the environment (decimal comma) still reads
// every number spelling of program text the C way.
TEST(ModelTest, ProgramTextReadsNumbersTheSameInADecimalCommaLocale) {
    ::testsupport::DecimalCommaLocale german;
    // A non-empty problem means the locale could not be installed; the test would then prove
    // nothing, so it stops.
    ASSERT_EQ(german.problem(), "");
    mltest::TempFolder dir;
    // y = operation, run with x = 1.
    auto run = [&](const std::string& operation) {
        const auto folder = dir.path() / "N.mlmodelc";
        // Clears the earlier model so that each run writes a fresh one at the same path.
        std::filesystem::remove_all(folder);
        platform::ml::testing::ModelWriter w;
        w.input("x", "fp32", {1});
        // This uses the newer `string(...)` scalar spelling, unlike the test above.
        w.raw("tensor<fp32, [1]> y = " + operation + "[name = string(\"y\")];");
        w.output("y").write(folder);
        MultiArray x({1}, MultiArrayDataType::float32);
        x.setValue(0, 1);
        return (*Model::load(folder)
                     ->prediction(DictionaryFeatureProvider({{"x", x}}))
                     ->featureValue("y")
                     ->multiArrayValue())[0];
    };
    auto valueOf = [&](const std::string& literal) {
        return run("mul(x = x, y = fp32(" + literal + "))");
    };
    // 1e400 overflows float to infinity and -1e-400 underflows to negative zero.
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* literal;
        float value;
    } cases[] = {
        {"0.5", 0.5f},     {"-2.25", -2.25f},   {"+1.5", 1.5f},   {".5", 0.5f},
        {"3.", 3.f},       {"2.5e-1", 0.25f},   {"1E2", 100.f},   {"7", 7.f},
        {"0x1.8p+1", 3.f}, {"-0x1p-2", -0.25f}, {"0X1.4P2", 5.f}, {"0x10", 16.f},
        {"inf", inf},      {"-inf", -inf},      {"1e400", inf},   {"-1e-400", -0.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        float y = 0;
        ASSERT_NO_THROW(y = valueOf(c.literal));
        EXPECT_EQ(y, c.value);
        // EXPECT_EQ treats -0 and +0 as equal, so the sign is checked separately for the -1e-400
        // case.
        EXPECT_EQ(std::signbit(y), std::signbit(c.value));
    }
    // NaN never compares equal to itself, so it is checked with isnan instead of the table.
    EXPECT_TRUE(std::isnan(valueOf("nan")));
    // A hex prefix with no digits, an exponent marker with no digits, and a second decimal point
    // must each be rejected.
    for (const char* bad : {"0x", "0x1p", "1e", "1.5.2"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(valueOf(bad), MLError);
    }
    // Error texts write numbers with a decimal point too.
    try {
        // alpha 2.5 above beta 1.5 must fail, and the message must print both bounds with a point
        // and six decimals.
        run("clip(x = x, alpha = fp32(2.5), beta = fp32(1.5))");
        ADD_FAILURE() << "clip bounds out of order were taken";
    } catch (const MLError& e) {
        EXPECT_NE(std::string(e.what()).find("clip bounds 2.500000 and 1.500000 "),
                  std::string::npos)
            << e.what();
    }
}
