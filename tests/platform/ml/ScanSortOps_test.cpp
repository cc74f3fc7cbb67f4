// cumsum, topk and argsort: the worked examples, ties, NaN, errors, and a property row per
// scan form against a plain loop over random data.
#include <gtest/gtest.h>

#include <random>

#include "OpCaseSupport.hpp"

using namespace platform::ml;
using mltest::f32;
using mltest::i32;
using mltest::kNaN;
using mltest::OpRow;
using W = platform::ml::testing::ModelWriter;
using K = MLError::Kind;

namespace {

// Scan arguments: the axis as int32 plus the exclusive and reverse flags.
W::Args scanArgs(std::int64_t axis, bool exclusive, bool reverse) {
    return {{"x", "x"},
            {"axis", W::int32(axis)},
            {"exclusive", W::boolean(exclusive)},
            {"reverse", W::boolean(reverse)}};
}

// Top-k arguments, with the axis defaulting to the last.
W::Args topkArgs(std::int64_t k, bool ascending, std::int64_t axis = -1) {
    return {{"x", "x"}, {"k", W::int32(k)}, {"axis", W::int32(axis)},
            {"ascending", W::boolean(ascending)}};
}

// cumsum of rows x[rows][n] along the row by a plain loop.
std::vector<double> scannedByLoop(const std::vector<double>& x, std::size_t n, bool exclusive,
                                  bool reverse) {
    // x holds contiguous rows of length n, each scanned on its own, which matches a scan over the
    // last axis of a [rows, n] array.
    std::vector<double> out(x.size());
    for (std::size_t r = 0; r < x.size() / n; ++r) {
        double sum = 0;
        for (std::size_t s = 0; s < n; ++s) {
            // Reverse visits each row from its end, but every result is still stored at its own
            // position j.
            const std::size_t j = r * n + (reverse ? n - 1 - s : s);
            // Exclusive stores the running sum before adding x[j], so the first element visited
            // gets 0, e.g. {1, 2, 3} exclusive and reversed gives {5, 3, 0}.
            if (exclusive) {
                out[j] = sum;
                sum += x[j];
            } else {
                sum += x[j];
                out[j] = sum;
            }
        }
    }
    return out;
}

}  // namespace

TEST(ScanSortOpsTest, ScansAndSortsFollowTheirDefinitions) {
    // For v = {1, 2, 3}: cumsum {1, 3, 6}, exclusive {0, 1, 3}, reverse {6, 5, 3}.
    const auto v = f32("x", {3}, {1, 2, 3});
    // In ties {1, 3, 3, 2} the two largest are both 3, at indices 1 and 2, listed lower index
    // first; the two smallest, ascending, are 1 at 0 and 2 at 3.
    const auto ties = f32("x", {4}, {1, 3, 3, 2});
    // Element types of topk's two results; the last field of each topk row picks the result
    // checked, 0 for the values and 1 for the indices, as the expected numbers show.
    const std::vector<std::string> pair = {"fp32", "int32"};
    // argsort without arguments sorts descending: {3, 1, 2} gives {0, 2, 1}. Along axis 0 of [[1,
    // 4], [3, 2]], column 0 orders {1, 0} and column 1 orders {0, 1}, flattened to {1, 0, 0, 1}. k
    // = -1 returns every index, and NaN is counted as the largest, so {1, NaN, 2} gives {1, 2} for
    // k = 2.
    std::vector<OpRow> cases = {
        {"cumsum", "cumsum", {v}, scanArgs(0, false, false), "fp32", {3}, {1, 3, 6}},
        {"cumsum exclusive", "cumsum", {v}, scanArgs(0, true, false), "fp32", {3}, {0, 1, 3}},
        {"cumsum reverse", "cumsum", {v}, scanArgs(0, false, true), "fp32", {3}, {6, 5, 3}},
        {"cumsum exclusive and reverse", "cumsum", {v}, scanArgs(-1, true, true), "fp32", {3},
         {5, 3, 0}},
        {"cumsum along axis 0", "cumsum", {f32("x", {2, 2}, {1, 2, 3, 4})},
         scanArgs(0, false, false), "fp32", {2, 2}, {1, 2, 4, 6}},
        {"cumsum of int32 is exact above 2^24", "cumsum", {i32("x", {2}, {16777217, 1})},
         scanArgs(0, false, false), "int32", {2}, {16777217, 16777218}},
        {"cumsum of an empty axis", "cumsum", {f32("x", {2, 0}, {})}, scanArgs(1, false, false),
         "fp32", {2, 0}, {}},
        {"cumsum along an axis outside the rank", "cumsum", {v}, scanArgs(1, false, false),
         "fp32", {}, {}, K::invalidInput, "outside rank"},
        {"topk values, ties to the lower index", "topk", {ties}, topkArgs(2, false), "fp32", {2},
         {3, 3}, std::nullopt, "", -1, "ios17", pair, 0},
        {"topk indices, ties to the lower index", "topk", {ties}, topkArgs(2, false), "fp32", {2},
         {1, 2}, std::nullopt, "", -1, "ios17", pair, 1},
        {"topk ascending values", "topk", {ties}, topkArgs(2, true), "fp32", {2}, {1, 2},
         std::nullopt, "", -1, "ios17", pair, 0},
        {"topk ascending indices", "topk", {ties}, topkArgs(2, true), "fp32", {2}, {0, 3},
         std::nullopt, "", -1, "ios17", pair, 1},
        {"topk of every element with k -1", "topk", {ties}, topkArgs(-1, false), "fp32", {4},
         {1, 2, 3, 0}, std::nullopt, "", -1, "ios17", pair, 1},
        {"topk along axis 0", "topk", {f32("x", {3, 2}, {1, 6, 5, 2, 3, 4})},
         topkArgs(1, false, 0), "fp32", {1, 2}, {1, 0}, std::nullopt, "", -1, "ios17", pair, 1},
        {"topk counts NaN as the largest", "topk", {f32("x", {3}, {1, kNaN, 2})},
         topkArgs(2, false), "fp32", {2}, {1, 2}, std::nullopt, "", -1, "ios17", pair, 1},
        {"topk of int32 tells 2^24 + 1 from 2^24", "topk",
         {i32("x", {2}, {16777216, 16777217})}, topkArgs(1, false), "int32", {1}, {16777217},
         std::nullopt, "", -1, "ios17", {"int32", "int32"}, 0},
        {"topk of more than the axis holds", "topk", {v}, topkArgs(4, false), "fp32", {}, {},
         K::invalidInput, "k 4 outside an axis of size 3", -1, "ios17", pair, 0},
        {"argsort", "argsort", {f32("x", {3}, {3, 1, 2})}, mltest::kX, "int32", {3}, {0, 2, 1}},
        {"argsort ascending", "argsort", {f32("x", {3}, {3, 1, 2})},
         {{"x", "x"}, {"ascending", W::boolean(true)}}, "int32", {3}, {1, 2, 0}},
        {"argsort keeps ties in index order", "argsort", {f32("x", {5}, {2, 1, 2, 1, 2})},
         {{"x", "x"}, {"ascending", W::boolean(true)}}, "int32", {5}, {1, 3, 0, 2, 4}},
        {"argsort along axis 0", "argsort", {f32("x", {2, 2}, {1, 4, 3, 2})},
         {{"x", "x"}, {"axis", W::int32(0)}}, "int32", {2, 2}, {1, 0, 0, 1}},
    };
    // Property rows: each cumsum form over rows of random data, against the plain loop.
    std::mt19937 random(54);
    // Drawing as float makes the fp32 input hold exactly the numbers the loop sums.
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<double> data(4 * 300);
    for (auto& x : data) x = uniform(random);
    // All four combinations of exclusive and reverse over axis 1 of a [4, 300] array, each checked
    // at 1e-5 against sums of up to 300 terms.
    for (const bool exclusive : {false, true}) {
        for (const bool reverse : {false, true}) {
            cases.push_back({"cumsum of random data, exclusive " + std::to_string(exclusive) +
                                 ", reverse " + std::to_string(reverse),
                             "cumsum", {f32("x", {4, 300}, data)},
                             scanArgs(1, exclusive, reverse), "fp32", {4, 300},
                             scannedByLoop(data, 300, exclusive, reverse), std::nullopt, "",
                             1e-5});
        }
    }
    for (const auto& c : cases) mltest::runCase(c);
}
