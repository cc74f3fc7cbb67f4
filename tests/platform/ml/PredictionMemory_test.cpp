// A prediction holds the values still to be read, not every value it made: a long chain of
// large intermediate values runs within a budget far below their sum.
#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "ml/MLError.hpp"
#include "ml/detail/Tensor.hpp"

using namespace platform::ml;
using W = platform::ml::testing::ModelWriter;

TEST(PredictionMemoryTest, ValuesAreLetGoAfterTheirLastReader) {
    constexpr std::int64_t kSize = 1 << 20;  // 4 MiB of fp32 per value
    constexpr int kSteps = 12;               // 48 MiB made in all
    W w;
    w.input("x", "fp32", {kSize});
    std::string last = "x";
    for (int k = 0; k < kSteps; ++k) {
        const std::string name = "v" + std::to_string(k);
        w.op(name, W::type("fp32", {kSize}), "add", {{"x", last}, {"y", W::fp32(1)}});
        last = name;
    }
    // A value read again late is held until then.
    w.op("y", W::type("fp32", {kSize}), "sub", {{"x", last}, {"y", "v0"}});
    w.output("y");
    ModelConfiguration configuration;
    configuration.predictionMemoryBudget = 20u << 20;  // the input, v0 and two in flight fit
    MultiArray x({kSize}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < kSize; ++i) x.setValue(i, static_cast<double>(i % 7));
    try {
        const auto y = mltest::runOnce(w, "y", {{"x", x}}, configuration);
        for (std::int64_t i : {std::int64_t{0}, kSize / 2, kSize - 1}) {
            EXPECT_EQ(y[i], kSteps - 1) << i;
        }
    } catch (const MLError& e) {
        ADD_FAILURE() << e.what();
    }
}

TEST(PredictionMemoryTest, LargeBlocksKeptForAPredictionAreLetGoWhenItEnds) {
    // Copies of a 40 MiB input one after another: each freed block is kept for the next while
    // the prediction runs, beyond what may stay kept between predictions (64 MiB, no block
    // above 32 MiB).
    constexpr std::int64_t kSize = 10 << 20;
    W w;
    w.input("x", "fp32", {kSize});
    std::string last = "x";
    for (int k = 0; k < 4; ++k) {
        const std::string name = "v" + std::to_string(k);
        w.op(name, W::type("fp32", {kSize}), "slice_by_index",
             {{"x", last}, {"begin", W::ints({0})}, {"end", W::ints({kSize})}});
        last = name;
    }
    w.op("y", W::type("fp32", {1}), "slice_by_index",
         {{"x", last}, {"begin", W::ints({kSize - 1})}, {"end", W::ints({kSize})}});
    w.output("y");
    MultiArray x({kSize}, MultiArrayDataType::float32);
    x.setValue(kSize - 1, 3.0);
    EXPECT_EQ(mltest::runOnce(w, "y", {{"x", x}})[0], 3.0);
    EXPECT_LE(platform::ml::detail::PredictionBlocks::keptBytes(), std::size_t{64} << 20);
}
