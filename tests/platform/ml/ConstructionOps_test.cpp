// Construction and shape operations: fill, fill_like, range_1d, shape, identity, and the
// seeded random sources (checked by shape, range and statistics only).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpCaseSupport.hpp"

using namespace platform::ml;
using mltest::f32;
using mltest::i32;
using mltest::OpRow;
using W = platform::ml::testing::ModelWriter;
using K = MLError::Kind;

// Each row goes through mltest::runCase. Rows that end with an error kind and a message fragment
// expect the op to fail with that kind and a message containing the fragment. The other rows
// expect the declared result type, shape and values.
TEST(ConstructionOpsTest, ConstructionAndShapeOperationsMakeTheirTensors) {
    // The expected range_1d lengths are the span over the step, rounded up. From 5 down to 0 by -2
    // gives 2.5, so three values: 5, 3, 1. From 1 to 2 by 0.3 gives about 3.33, so four values
    // ending at 1.9. A start past its end for a positive step yields an empty tensor rather than
    // an error. The int32 rows use numbers above 2^24, where neighbouring integers would merge if
    // they passed through fp32.
    const std::vector<OpRow> cases = {
        {"fill with a float value", "fill", {i32("s", {2}, {2, 3}), f32("v", {}, {1.5})},
         {{"shape", "s"}, {"value", "v"}}, "fp32", {2, 3}, std::vector<double>(6, 1.5)},
        {"fill with zeros by default", "fill", {i32("s", {1}, {2})}, {{"shape", "s"}}, "fp32",
         {2}, {0, 0}},
        {"fill of int32 is exact", "fill", {i32("s", {1}, {2}), i32("v", {}, {123456789})},
         {{"shape", "s"}, {"value", "v"}}, "int32", {2}, {123456789, 123456789}},
        {"fill of an empty shape", "fill", {i32("s", {2}, {0, 4})}, {{"shape", "s"}}, "fp32",
         {0, 4}, {}},
        {"fill with a negative size", "fill", {i32("s", {2}, {2, -1})}, {{"shape", "s"}}, "fp32",
         {}, {}, K::invalidInput, "negative size -1"},
        {"fill_like takes the shape of its reference", "fill_like",
         {f32("r", {2, 2}, {9, 9, 9, 9}), f32("v", {}, {-2})},
         {{"ref_tensor", "r"}, {"value", "v"}}, "fp32", {2, 2}, {-2, -2, -2, -2}},
        {"range_1d upwards", "range_1d", {i32("e", {}, {5}), i32("s", {}, {0}), i32("d", {}, {2})},
         {{"end", "e"}, {"start", "s"}, {"step", "d"}}, "int32", {3}, {0, 2, 4}},
        {"range_1d downwards", "range_1d",
         {i32("e", {}, {0}), i32("s", {}, {5}), i32("d", {}, {-2})},
         {{"end", "e"}, {"start", "s"}, {"step", "d"}}, "int32", {3}, {5, 3, 1}},
        {"range_1d of floats", "range_1d",
         {f32("e", {}, {2}), f32("s", {}, {1}), f32("d", {}, {0.3})},
         {{"end", "e"}, {"start", "s"}, {"step", "d"}}, "fp32", {4}, {1, 1.3, 1.6, 1.9}},
        {"range_1d of int32 above 2^24 is exact", "range_1d",
         {i32("e", {}, {123456792}), i32("s", {}, {123456789}), i32("d", {}, {1})},
         {{"end", "e"}, {"start", "s"}, {"step", "d"}}, "int32", {3},
         {123456789, 123456790, 123456791}},
        {"range_1d away from its end is empty", "range_1d",
         {i32("e", {}, {0}), i32("s", {}, {5}), i32("d", {}, {1})},
         {{"end", "e"}, {"start", "s"}, {"step", "d"}}, "int32", {0}, {}},
        {"range_1d by step 0", "range_1d",
         {i32("e", {}, {5}), i32("s", {}, {0}), i32("d", {}, {0})},
         {{"end", "e"}, {"start", "s"}, {"step", "d"}}, "int32", {}, {}, K::invalidInput,
         "has no length"},
        {"range_1d too long to hold", "range_1d",
         {f32("e", {}, {1e30}), f32("s", {}, {0}), f32("d", {}, {1})},
         {{"end", "e"}, {"start", "s"}, {"step", "d"}}, "fp32", {}, {}, K::invalidInput,
         "too long"},
        {"shape", "shape", {f32("x", {2, 0, 3}, {})}, mltest::kX, "int32", {3}, {2, 0, 3}},
        {"shape of a scalar", "shape", {f32("x", {}, {1})}, mltest::kX, "int32", {0}, {}},
        {"identity", "identity", {i32("x", {2}, {123456789, -1})}, mltest::kX, "int32", {2},
         {123456789, -1}},
        {"random_normal with a negative deviation", "random_normal",
         {i32("s", {1}, {4}), f32("d", {}, {-1})}, {{"shape", "s"}, {"stddev", "d"}}, "fp32", {},
         {}, K::invalidInput, "standard deviation"},
        {"random_uniform with bounds out of order", "random_uniform",
         {i32("s", {1}, {4}), f32("l", {}, {2}), f32("h", {}, {1})},
         {{"shape", "s"}, {"low", "l"}, {"high", "h"}}, "fp32", {}, {}, K::invalidInput,
         "low <= high"},
    };
    for (const auto& c : cases) mltest::runCase(c);
}

// Each random op is drawn with seeds 7, 7 again, 8 and -1 to check that it repeats. One
// 10000-value draw is then checked against the distribution's mean, deviation and bounds.
TEST(ConstructionOpsTest, RandomSourcesFollowTheirSeedAndDistribution) {
    struct Case {
        std::string op;
        W::Args parameters;  // besides shape and seed
        double mean;
        double deviation;
        double low;   // every value at least
        double high;  // every value below (or at most, for normal)
    };
    // For uniform on [-1, 3] the mean is (-1 + 3) / 2 = 1 and the deviation is the width over √12,
    // so 4 / √12 ≈ 1.155. The normal's bounds of ±1e9 leave its range unchecked in practice.
    const std::vector<Case> cases = {
        {"random_normal", {{"mean", W::fp32(3)}, {"stddev", W::fp32(2)}}, 3, 2, -1e9, 1e9},
        {"random_uniform", {{"low", W::fp32(-1)}, {"high", W::fp32(3)}}, 1, 4 / std::sqrt(12.0),
         -1, 3},
    };
    // Each call uses a fresh writer, so its program holds only the random op over a 100×100 shape.
    // Every draw therefore holds 10000 values.
    auto draw = [](const Case& c, std::int64_t seed) {
        W w;
        W::Args args = {{"shape", W::ints({100, 100})}, {"seed", W::int32(seed)}};
        // Op-specific parameters are appended after shape and seed.
        args.insert(args.end(), c.parameters.begin(), c.parameters.end());
        w.op("y", W::type("fp32", {100, 100}), c.op, args);
        w.output("y");
        return mltest::valuesOf(mltest::runOnce(w, "y"));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const auto first = draw(c, 7);
        EXPECT_EQ(draw(c, 7), first);   // a seed repeats its values
        EXPECT_NE(draw(c, 8), first);   // another seed does not
        EXPECT_NE(draw(c, -1), draw(c, -1));  // without a seed each run differs
        // 10000 is the 100×100 count built by draw.
        const double mean = std::accumulate(first.begin(), first.end(), 0.0) / 10000;
        // This accumulates the squared distances from the sample mean; it becomes the deviation
        // after the loop.
        double square = 0;
        for (double v : first) {
            square += (v - mean) * (v - mean);
            EXPECT_GE(v, c.low);
            EXPECT_LT(v, c.high);
        }
        // 10000 draws: the mean within 5 standard errors, the deviation within 5%.
        EXPECT_NEAR(mean, c.mean, 5 * c.deviation / 100);
        // The standard error of the mean is the deviation over √10000, so five of them are
        // deviation / 20, or ±0.1 for the normal's mean of 3. The deviation divides by N rather
        // than N - 1, a gap far below the 5% tolerance (±0.1 for a deviation of 2).
        EXPECT_NEAR(std::sqrt(square / 10000), c.deviation, 0.05 * c.deviation);
    }
}
