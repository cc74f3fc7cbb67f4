// Reductions over any axes: the worked examples, integer exactness, empty axes, errors, and a
// property row per reduction against a plain loop over random data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "OpCaseSupport.hpp"

using namespace platform::ml;
using mltest::f32;
using mltest::i32;
using mltest::kInf;
using mltest::kNaN;
using mltest::OpRow;
using W = platform::ml::testing::ModelWriter;
using K = MLError::Kind;

namespace {

// The reduction of x over the axes marked, by a plain loop: each element folded into its
// output element in double.
std::vector<double> reducedByLoop(const Shape& shape, const std::vector<double>& x,
                                  const std::vector<bool>& reduced, const std::string& op) {
    // The output count is the product of the kept axes only, e.g. shape {3, 70, 5} with axis 1
    // reduced gives 15 outputs, and with every axis reduced gives 1.
    std::size_t outCount = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (!reduced[d]) outCount *= static_cast<std::size_t>(shape[d]);
    }
    // Max and min have no neutral starting value, so each output takes its first element through
    // the seen flags and only compares after that.
    const bool extreme = op == "reduce_max" || op == "reduce_min";
    // Products start at 1 and all other folds at 0, so an output that receives no element is left
    // at 1 or 0.
    std::vector<double> acc(outCount, op == "reduce_prod" ? 1.0 : 0.0);
    std::vector<bool> seen(outCount, false);
    // Per-output element counts, used only to divide the mean at the end.
    std::vector<std::size_t> counts(outCount, 0);
    // Multi-index of the current element of x, which is walked in row-major order with the last
    // axis fastest.
    std::vector<std::int64_t> idx(shape.size(), 0);
    for (double v : x) {
        std::size_t o = 0;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            if (reduced[d]) continue;
            // The output offset is built row-major from the kept axes only, e.g. shape {3, 70, 5}
            // with axis 1 reduced and idx {2, 40, 3} gives o = 2 * 5 + 3 = 13. Kept size-1 axes
            // would add nothing to this, so the same order serves keep_dims results.
            o = o * static_cast<std::size_t>(shape[d]) + static_cast<std::size_t>(idx[d]);
        }
        if (extreme) {
            const bool better = op == "reduce_max" ? v > acc[o] : v < acc[o];
            if (!seen[o] || better) acc[o] = v;
            seen[o] = true;
        } else if (op == "reduce_prod") {
            acc[o] *= v;
        } else if (op == "reduce_l2_norm") {
            acc[o] += v * v;
        } else {
            acc[o] += v;
        }
        ++counts[o];
        // Odometer step: bump the last axis and carry into earlier ones on wrap; after the final
        // element every axis wraps back to 0, which nothing reads.
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
    for (std::size_t o = 0; o < outCount; ++o) {
        // The mean divides each sum by the number of elements folded into that output.
        if (op == "reduce_mean") acc[o] /= static_cast<double>(counts[o]);
        // The L2 norm is the square root of the summed squares, e.g. the row {1, 2} gives sqrt(5)
        // = 2.236068 as in the worked row.
        if (op == "reduce_l2_norm") acc[o] = std::sqrt(acc[o]);
    }
    return acc;
}

// Arguments for a reduction of input x over the given axes, with keep_dims false unless asked.
W::Args overAxes(const std::vector<std::int64_t>& a, bool keep = false) {
    return {{"x", "x"}, {"axes", W::ints(a)}, {"keep_dims", W::boolean(keep)}};
}

}  // namespace

// Each row gives a label, the op, its inputs, its arguments, a type, then either the expected
// shape and values or an error kind and a message fragment; rows with mltest::kX pass no axes and
// expect a rank-0 result.
TEST(ReductionOpsTest, ReductionsOverAnyAxesMatchTheirDefinitions) {
    // m is [[1, 2], [3, 4]]: summing axis 1 gives {3, 7}, max over axis 0 gives {3, 4}, the mean
    // of all is 10 / 4 = 2.5 and the product is 24.
    const auto m = f32("x", {2, 2}, {1, 2, 3, 4});
    // The {2, 3, 2} row reduced over axes 0 and 2 leaves the three elements of the middle axis,
    // each the sum of four, e.g. 1 + 2 + 7 + 8 = 18. 16777217 is 2^24 + 1, which fp32 cannot hold,
    // so those int32 rows only pass if the sum stays exact. 100000 * -100000 = -1e10 lies below
    // the int32 range and is expected to clamp to -2147483648. The long-row expectation is the
    // exact product 100000 * 0.1f taken in double.
    std::vector<OpRow> cases = {
        {"sum over axis 1", "reduce_sum", {m}, overAxes({1}), "fp32", {2}, {3, 7}},
        {"sum over axis 1 keeping it", "reduce_sum", {m}, overAxes({1}, true), "fp32", {2, 1},
         {3, 7}},
        {"sum over axis -1", "reduce_sum", {m}, overAxes({-1}), "fp32", {2}, {3, 7}},
        {"mean over every axis is rank 0", "reduce_mean", {m}, mltest::kX, "fp32", {}, {2.5}},
        {"max over axis 0", "reduce_max", {m}, overAxes({0}), "fp32", {2}, {3, 4}},
        {"min over axis 1", "reduce_min", {m}, overAxes({1}), "fp32", {2}, {1, 3}},
        {"prod of everything", "reduce_prod", {m}, mltest::kX, "fp32", {}, {24}},
        {"l2 norm over axis 1", "reduce_l2_norm", {m}, overAxes({1}), "fp32", {2}, {2.236068, 5}},
        {"sum over axes apart, keeping them", "reduce_sum",
         {f32("x", {2, 3, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})}, overAxes({0, 2}, true),
         "fp32", {1, 3, 1}, {1 + 2 + 7 + 8, 3 + 4 + 9 + 10, 5 + 6 + 11 + 12}},
        {"max passes NaN on", "reduce_max", {f32("x", {3}, {1, kNaN, 2})}, mltest::kX, "fp32",
         {}, {kNaN}},
        {"min reaches minus infinity", "reduce_min", {f32("x", {3}, {1, -kInf, 2})}, mltest::kX,
         "fp32", {}, {-kInf}},
        {"int32 sum is exact above 2^24", "reduce_sum", {i32("x", {2}, {16777217, 1})},
         mltest::kX, "int32", {}, {16777218}},
        {"int32 mean is exact above 2^24", "reduce_mean", {i32("x", {2}, {123456789, 123456791})},
         mltest::kX, "int32", {}, {123456790}},
        {"int32 prod saturates", "reduce_prod", {i32("x", {2}, {100000, -100000})}, mltest::kX,
         "int32", {}, {-2147483648.0}},
        {"int32 prod past int32 and back to 0", "reduce_prod",
         {i32("x", {4}, {100000, 100000, 100000, 0})}, mltest::kX, "int32", {}, {0}},
        {"sum over an empty axis", "reduce_sum", {f32("x", {2, 0}, {})}, overAxes({1}), "fp32", {2},
         {0, 0}},
        {"prod over an empty axis", "reduce_prod", {f32("x", {2, 0}, {})}, overAxes({1}), "fp32",
         {2}, {1, 1}},
        {"max over an empty axis", "reduce_max", {f32("x", {2, 0}, {})}, overAxes({1}), "fp32", {},
         {}, K::invalidInput, "axis is empty"},
        {"an axis listed twice", "reduce_sum", {m}, overAxes({1, -1}), "fp32", {}, {},
         K::invalidInput, "twice"},
        {"an axis outside the rank", "reduce_mean", {m}, overAxes({2}), "fp32", {}, {},
         K::invalidInput, "outside rank"},
        {"a long row keeps its precision", "reduce_sum",
         {f32("x", {100000}, std::vector<double>(100000, 0.1f))}, mltest::kX, "fp32", {},
         {100000 * static_cast<double>(0.1f)}},
    };
    // Property rows: each reduction over the middle axis, and over the outer two kept as 1,
    // against the plain loop on random data.
    std::mt19937 random(54);
    // Values are drawn as float, so the fp32 input array holds exactly the numbers the double loop
    // reduces; the range -1 to 1 keeps a 70-factor product small.
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const Shape shape{3, 70, 5};
    std::vector<double> data(3 * 70 * 5);
    for (auto& v : data) v = uniform(random);
    // Each reduction gets two rows: one over the middle axis, and one over the outer two axes kept
    // as size 1.
    for (const std::string op : {"reduce_sum", "reduce_mean", "reduce_max", "reduce_min",
                                 "reduce_prod", "reduce_l2_norm"}) {
        // Reducing axis 1 of {3, 70, 5} leaves {3, 5}; the product over 70 factors is checked at
        // 1e-5 and every other op at 1e-6.
        cases.push_back({op + " over axis 1 of random data", op, {f32("x", shape, data)},
                         overAxes({1}), "fp32", {3, 5},
                         reducedByLoop(shape, data, {false, true, false}, op), std::nullopt, "",
                         op == "reduce_prod" ? 1e-5 : 1e-6});
        // Axes {0, -1} are matched by the loop's mask {true, false, true}, so -1 names the last
        // axis. Keeping the reduced axes as 1 gives {1, 70, 1}, whose flat order equals the loop's
        // unkept output.
        cases.push_back({op + " over axes 0 and 2 of random data", op, {f32("x", shape, data)},
                         overAxes({0, -1}, true), "fp32", {1, 70, 1},
                         reducedByLoop(shape, data, {true, false, true}, op)});
    }
    for (const auto& c : cases) mltest::runCase(c);
}
