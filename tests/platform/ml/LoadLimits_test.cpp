// What loading a model folder may cost: metadata nested deeply enough to exhaust the stack is
// refused while it is read, and the weights a program references are charged to a load budget,
// decoded once however often and under whatever shapes they are referenced, and read from the
// weight file in place; unset, that budget follows what the folder stores.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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

// y = x + x over x [4]: a program that reads nothing from its metadata.
void writeSmallModel(const std::filesystem::path& folder) {
    ModelWriter w;
    w.input("x", "fp32", {4});
    w.op("y", ModelWriter::type("fp32", {4}), "add", {{"x", "x"}, {"y", "x"}});
    w.output("y").write(folder);
}

// 200 KB of brackets: deeper than any stack that copies or prints it one level per call.
std::string nested(char open, char close) {
    return std::string(100000, open) + std::string(100000, close);
}

}  // namespace

TEST(LoadLimitsTest, DeeplyNestedMetadataIsRefusedNotFollowed) {
    struct Case {
        std::string label;
        std::string metadata;
    };
    const std::string deepList = nested('[', ']');
    std::string deepObject;
    for (int k = 0; k < 50000; ++k) deepObject += "{\"a\":";
    deepObject += "1" + std::string(50000, '}');
    const std::vector<Case> cases = {
        {"the whole file", deepList},
        {"the first entry", "[" + deepList + "]"},
        {"an unread field", R"([{"modelParameters": )" + deepList + "}]"},
        {"a user-defined value", R"([{"userDefinedMetadata": {"k": )" + deepObject + "}}]"},
        {"enumerated shapes written as JSON",
         R"([{"inputSchema": [{"name": "x", "enumeratedShapes": )" + deepList + "}]}]"},
        {"a shape range written as a string holding JSON",
         R"([{"inputSchema": [{"name": "x", "shapeRange": ")" + deepList + "\"}]}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        mltest::TempFolder dir;
        const auto folder = dir.path() / "M.mlmodelc";
        writeSmallModel(folder);
        std::ofstream(folder / "metadata.json", std::ios::trunc) << c.metadata;
        try {
            CompiledModel::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), K::fileMissingOrCorrupt) << e.what();
            EXPECT_NE(std::string(e.what()).find("metadata.json"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos)
                << e.what();
        }
    }
}

TEST(LoadLimitsTest, MetadataOfUsualDepthIsReadAndOnlyScalarsBecomeText) {
    mltest::TempFolder dir;
    const auto folder = dir.path() / "M.mlmodelc";
    {
        ModelWriter w;
        w.input("x", "fp32", {1, -1});
        w.op("y", ModelWriter::type("fp32", {1, -1}), "add", {{"x", "x"}, {"y", "x"}});
        w.output("y").write(folder);
    }
    std::ofstream(folder / "metadata.json", std::ios::trunc) << R"([{
        "author": "tests",
        "availability": {"macOS": "14.0", "iOS": "17.0"},
        "userDefinedMetadata": {"sample_rate": 16000, "streaming": true, "name": "tiny",
                                "layers": [[1, 2], [3]], "config": {"a": {"b": 1}}},
        "inputSchema": [{"name": "x", "enumeratedShapes": [[1, 10], [1, 20]]}]
    }])";
    const auto model = CompiledModel::load(folder);
    const auto& d = model->modelDescription();
    EXPECT_EQ(d.author, "tests");
    EXPECT_EQ(d.creatorDefinedMetadata,
              (std::map<std::string, std::string>{
                  {"sample_rate", "16000"}, {"streaming", "true"}, {"name", "tiny"}}));
    const auto& x = *d.inputDescriptions.at(0).multiArrayConstraint;
    EXPECT_EQ(x.shapeConstraintType, ShapeConstraintType::enumerated);
    EXPECT_EQ(x.enumeratedShapes, (std::vector<Shape>{{1, 10}, {1, 20}}));

    // A size that is not a number is named by its kind, not printed.
    std::ofstream(folder / "metadata.json", std::ios::trunc)
        << R"([{"inputSchema": [{"name": "x", "shapeRange": [[[1, 1]], [1, 9]]}]}])";
    try {
        CompiledModel::load(folder);
        ADD_FAILURE() << "loaded";
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), K::fileMissingOrCorrupt) << e.what();
        EXPECT_NE(std::string(e.what()).find("size that is a list is not an integer"),
                  std::string::npos)
            << e.what();
    }
}

TEST(LoadLimitsTest, ABlobReferencedFiftyTimesCostsOneDecodedBlob) {
    // 2^21 half floats: a 4 MiB blob that decodes to 8 MiB of floats. w0..w49 all read it;
    // y = w0 + w49.
    constexpr std::int64_t kBlobElements = std::int64_t{1} << 21;
    constexpr std::uint64_t kDecodedBytes = kBlobElements * sizeof(float);
    mltest::TempFolder dir;
    const auto folder = dir.path() / "S.mlmodelc";
    ModelWriter w;
    w.input("x", "fp16", {1});
    std::vector<float> values(kBlobElements);
    for (std::int64_t k = 0; k < kBlobElements; ++k) values[k] = static_cast<float>(k % 1000);
    w.weight("w0", "fp16", {kBlobElements}, values);
    for (int k = 1; k < 50; ++k) w.weightReference("w" + std::to_string(k), "w0");
    w.op("y", ModelWriter::type("fp16", {kBlobElements}), "add", {{"x", "w0"}, {"y", "w49"}});
    w.output("y").write(folder);
    EXPECT_LT(w.programText().size(), 10000u);

    // Loading fits one decoded blob and a fixed allowance for everything else...
    ModelConfiguration fits;
    fits.loadMemoryBudget = kDecodedBytes + (1u << 20);
    std::shared_ptr<CompiledModel> model;
    try {
        model = CompiledModel::load(folder, fits);
    } catch (const MLError& e) {
        FAIL() << e.what();
    }
    const auto out = model->prediction(
        DictionaryFeatureProvider({{"x", MultiArray({1}, MultiArrayDataType::float16)}}));
    const auto y = *out->featureValue("y")->multiArrayValue();
    for (std::int64_t k :
         {std::int64_t{0}, std::int64_t{999}, std::int64_t{1001}, kBlobElements - 1})
        EXPECT_EQ(y[k], 2.0 * static_cast<double>(k % 1000)) << k;

    // ... and the blob itself is charged: a byte less than it does not load.
    ModelConfiguration tooSmall;
    tooSmall.loadMemoryBudget = kDecodedBytes - 1;
    try {
        CompiledModel::load(folder, tooSmall);
        ADD_FAILURE() << "loaded";
    } catch (const MLError& e) {
        EXPECT_EQ(e.kind(), K::allocationFailed) << e.what();
        EXPECT_NE(std::string(e.what()).find("loading the model needs more than its memory budget"),
                  std::string::npos)
            << e.what();
    }
}

TEST(LoadLimitsTest, ShapesOverOneBlobShareItsDecoding) {
    // The 4 MiB blob above read by fifty constants of fifty shapes [2^a, 2^b, 2^c] (a + b + c =
    // 21); each statement slices the first element of its constant's last leading row, which
    // lies at 2^21 - 2^(b + c) whatever the storage, so each shape is read as itself.
    constexpr int kLog = 21;
    constexpr std::int64_t kBlobElements = std::int64_t{1} << kLog;
    constexpr std::uint64_t kDecodedBytes = kBlobElements * sizeof(float);
    constexpr int kShapes = 50;
    mltest::TempFolder dir;
    const auto folder = dir.path() / "V.mlmodelc";
    ModelWriter w("ios18");
    w.input("x", "fp16", {1, 1, 1});
    std::vector<float> values(kBlobElements);
    for (std::int64_t k = 0; k < kBlobElements; ++k) values[k] = static_cast<float>(k % 1000);
    w.weight("blob", "fp16", {kBlobElements}, values);
    const std::string offset = std::to_string(w.weightOffset("blob"));
    std::vector<std::string> rows;
    std::vector<double> expected;
    for (int a = 0; a <= kLog && static_cast<int>(rows.size()) < kShapes; ++a) {
        for (int b = 0; a + b <= kLog && static_cast<int>(rows.size()) < kShapes; ++b) {
            const Shape shape{std::int64_t{1} << a, std::int64_t{1} << b,
                              std::int64_t{1} << (kLog - a - b)};
            const std::string name = "w" + std::to_string(rows.size());
            w.raw(ModelWriter::type("fp16", shape) + " " + name + " = const()[name = " +
                  ModelWriter::str(name) + ", val = " + ModelWriter::type("fp16", shape) +
                  "(BLOBFILE(path = " + ModelWriter::str("@model_path/weights/weight.bin") +
                  ", offset = uint64(" + offset + ")))];");
            rows.push_back("r" + name);
            w.op(rows.back(), ModelWriter::type("fp16", {1, 1, 1}), "slice_by_index",
                 {{"x", name},
                  {"begin", ModelWriter::ints({shape[0] - 1, 0, 0})},
                  {"end", ModelWriter::ints({shape[0], 1, 1})}});
            expected.push_back(static_cast<double>((kBlobElements - shape[1] * shape[2]) % 1000));
        }
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kShapes));
    w.op("rows", ModelWriter::type("fp16", {kShapes, 1, 1}), "concat",
         {{"values", ModelWriter::tuple(rows)}, {"axis", ModelWriter::int32(0)}});
    w.op("y", ModelWriter::type("fp16", {kShapes, 1, 1}), "add", {{"x", "rows"}, {"y", "x"}});
    w.output("y").write(folder);
    EXPECT_LT(w.programText().size(), 20000u);

    // One decoded blob and a fixed allowance hold all fifty shapes.
    ModelConfiguration configuration;
    configuration.loadMemoryBudget = kDecodedBytes + (1u << 20);
    std::shared_ptr<CompiledModel> model;
    try {
        model = CompiledModel::load(folder, configuration);
    } catch (const MLError& e) {
        FAIL() << e.what();
    }
    const auto out = model->prediction(
        DictionaryFeatureProvider({{"x", MultiArray({1, 1, 1}, MultiArrayDataType::float16)}}));
    const auto y = *out->featureValue("y")->multiArrayValue();
    for (int k = 0; k < kShapes; ++k) EXPECT_EQ(y[k], expected[k]) << k;
}

TEST(LoadLimitsTest, TheDefaultLoadBudgetIsWhatTheFolderJustifies) {
    constexpr std::uint64_t kMiB = 1u << 20;
    constexpr std::uint64_t kAllowance = 64 * kMiB;
    // 32 bytes per stored byte, plus the allowance, at most the prediction budget.
    struct Case {
        std::string label;
        std::function<void(const std::filesystem::path&)> fill;
        std::uint64_t expected;
    };
    auto fileOf = [](const std::filesystem::path& path, std::uint64_t size) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::resize_file(path, size);
    };
    const std::vector<Case> cases = {
        {"an empty folder", [](const auto&) {}, kAllowance},
        {"files at any depth",
         [&](const auto& f) {
             fileOf(f / "model.mil", kMiB);
             fileOf(f / "weights" / "weight.bin", 2 * kMiB);
             fileOf(f / "a" / "b" / "c.bin", kMiB);
         },
         4 * 32 * kMiB + kAllowance},
        {"a file linked in counts, a folder linked in is not entered, a FIFO is no file",
         [&](const auto& f) {
             const auto outside = f.parent_path() / "outside";
             fileOf(outside / "weight.bin", kMiB);
             std::filesystem::create_directories(f);
             std::filesystem::create_symlink(outside / "weight.bin", f / "linked.bin");
             std::filesystem::create_directory_symlink(outside, f / "linked");
             ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
         },
         32 * kMiB + kAllowance},
        {"a terabyte", [&](const auto& f) { fileOf(f / "weights" / "weight.bin", kMiB << 20); },
         defaultPredictionMemoryBudget()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        mltest::TempFolder dir;
        const auto folder = dir.path() / "F.mlmodelc";
        std::filesystem::create_directories(folder);
        c.fill(folder);
        EXPECT_EQ(defaultLoadMemoryBudget(folder),
                  std::min(c.expected, defaultPredictionMemoryBudget()));
    }

    // A program that decodes its 128 KiB of 1-bit indices once (into 4 MiB of floats) loads
    // under the default budget; one that decodes them twenty times over is refused, however
    // much memory the machine has.
    constexpr std::int64_t kIndices = std::int64_t{1} << 20;
    for (const int lookups : {1, 20}) {
        SCOPED_TRACE(std::to_string(lookups) + " lookups");
        mltest::TempFolder dir;
        const auto folder = dir.path() / "T.mlmodelc";
        ModelWriter w("ios18");
        w.input("x", "fp32", {1});
        std::vector<float> bits(kIndices);
        for (std::int64_t k = 0; k < kIndices; ++k) bits[k] = static_cast<float>(k % 3 == 0);
        w.weight("indices", "uint1", {kIndices}, bits);
        for (int k = 0; k < lookups; ++k) {
            const std::string name = "t" + std::to_string(k);
            w.raw(ModelWriter::type("fp32", {kIndices}) + " " + name +
                  " = constexpr_lut_to_dense(indices = " + w.blobLiteral("indices") +
                  ", lut = tensor<fp32, [1, 2, 1]>([-1, 1]))[name = " + ModelWriter::str(name) +
                  "];");
        }
        w.op("y", ModelWriter::type("fp32", {1}), "add", {{"x", "x"}, {"y", "x"}});
        w.output("y").write(folder);
        try {
            CompiledModel::load(folder);
            EXPECT_EQ(lookups, 1) << "loaded";
        } catch (const MLError& e) {
            EXPECT_EQ(lookups, 20) << e.what();
            EXPECT_EQ(e.kind(), K::allocationFailed) << e.what();
        }
    }
}

TEST(LoadLimitsTest, ConstantsBeyondTheLoadBudgetFailBeforeTheyAreMade) {
    struct Case {
        std::string label;
        std::function<void(ModelWriter&)> body;  // defines y [4] beside the input x [4]
    };
    using W = ModelWriter;
    const std::vector<Case> cases = {
        {"a weight blob",
         [](W& w) {
             w.weight("big", "fp32", {1 << 16}, std::vector<float>(1 << 16, 1.0f));
             w.op("y", W::type("fp32", {4}), "slice_by_index",
                  {{"x", "big"}, {"begin", W::ints({0})}, {"end", W::ints({4})}});
         }},
        {"an inline literal",
         [](W& w) {
             w.constant("big", "fp32", {1 << 16}, std::vector<double>(1 << 16, 1.0));
             w.op("y", W::type("fp32", {4}), "slice_by_index",
                  {{"x", "big"}, {"begin", W::ints({0})}, {"end", W::ints({4})}});
         }},
        {"a weight also read in place by an operation",
         [](W& w) {
             w.weight("big", "fp32", {1 << 16}, std::vector<float>(1 << 16, 1.0f));
             w.op("y", W::type("fp32", {4}), "slice_by_index",
                  {{"x", W::type("fp32", {1 << 16}) + "(BLOBFILE(path = " +
                             W::str("@model_path/weights/weight.bin") + ", offset = uint64(64)))"},
                   {"begin", W::ints({0})},
                   {"end", W::ints({4})}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        mltest::TempFolder dir;
        const auto folder = dir.path() / "B.mlmodelc";
        ModelWriter w;
        w.input("x", "fp32", {4});
        c.body(w);
        w.output("y").write(folder);
        ModelConfiguration configuration;
        configuration.loadMemoryBudget = 128u << 10;  // half of the constant
        try {
            CompiledModel::load(folder, configuration);
            ADD_FAILURE() << "loaded";
        } catch (const MLError& e) {
            EXPECT_EQ(e.kind(), K::allocationFailed) << e.what();
            EXPECT_NE(std::string(e.what()).find("memory budget of 131072 bytes"),
                      std::string::npos)
                << e.what();
        }
        configuration.loadMemoryBudget = 1u << 20;
        EXPECT_NO_THROW(CompiledModel::load(folder, configuration));
    }
}

namespace {

// The heap and other private writable memory this process holds, in bytes.
std::uint64_t privateDataBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmData:", 0) == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
    }
    return 0;
}

// Loads the folder while the process may hold at most limit bytes of private memory; exits 0
// when it loaded.
[[noreturn]] void loadWithDataLimit(const std::filesystem::path& folder, rlim_t limit) {
    const rlimit data{limit, limit};
    if (setrlimit(RLIMIT_DATA, &data) != 0) std::_Exit(3);
    try {
        CompiledModel::load(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load failed: %s\n", e.what());
        std::_Exit(1);
    }
    std::_Exit(0);
}

}  // namespace

TEST(LoadLimitsTest, TheWeightFileIsReadInPlaceNotCopied) {
    // A 1 GiB weight file (sparse: nothing on disk) of which the program reads 16 bytes, loaded
    // by a child that may take 256 MiB more private memory than it holds.
    mltest::TempFolder dir;
    const auto folder = dir.path() / "L.mlmodelc";
    ModelWriter w;
    w.input("x", "fp32", {4});
    w.weight("w", "fp32", {4}, {1, 2, 3, 4});
    w.op("y", ModelWriter::type("fp32", {4}), "add", {{"x", "x"}, {"y", "w"}});
    w.output("y").write(folder);
    std::filesystem::resize_file(folder / "weights/weight.bin", std::uint64_t{1} << 30);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loadWithDataLimit(folder, privateDataBytes() + (256u << 20)),
                ::testing::ExitedWithCode(0), "");
}
