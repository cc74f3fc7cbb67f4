// Gather and scatter operations and slice_update: the worked examples, every scatter mode,
// duplicate indices, negative indices and the errors.
#include <gtest/gtest.h>

#include "OpCaseSupport.hpp"

using namespace platform::ml;
using mltest::f32;
using mltest::i32;
using mltest::OpRow;
using W = platform::ml::testing::ModelWriter;
using K = MLError::Kind;

namespace {

// axisKey lets one builder serve both gather_along_axis, which reads "axis", and gather_nd, which
// reads "batch_dims". The names x and i must match the input names in each row.
W::Args gatherArgs(const std::string& axisKey, std::int64_t axis) {
    return {{"x", "x"}, {"indices", "i"}, {axisKey, W::int32(axis)}};
}

// The names d, i and u refer to the inputs of each row, which are built under exactly those names;
// axis defaults to 0.
W::Args scatterArgs(const std::string& mode, std::int64_t axis = 0) {
    return {{"data", "d"},       {"indices", "i"},          {"updates", "u"},
            {"axis", W::int32(axis)}, {"mode", W::str(mode)}};
}

// scatter_nd takes its positions wholly from the index rows, so it has no axis argument.
W::Args scatterNdArgs(const std::string& mode) {
    return {{"data", "d"}, {"indices", "i"}, {"updates", "u"}, {"mode", W::str(mode)}};
}

}  // namespace

TEST(IndexOpsTest, GatherScatterAndSliceUpdateAddressTheirElements) {
    // m is [[1, 2], [3, 4]], read row by row in the expected values below.
    const auto m = f32("x", {2, 2}, {1, 2, 3, 4});
    // Shared inputs; zeros32 and ones32 are [3, 2], and fours, pair and by give one worked example
    // per scatter mode.
    const auto zeros32 = f32("d", {3, 2}, {0, 0, 0, 0, 0, 0});
    const auto ones32 = f32("d", {3, 2}, {1, 1, 1, 1, 1, 1});
    const auto rows = f32("u", {2, 2}, {1, 2, 3, 4});
    const auto fours = f32("d", {2}, {4, 4});
    const auto pair = i32("i", {2}, {0, 1});
    const auto by = f32("u", {2}, {2, 8});
    const auto z22 = f32("d", {2, 2}, {0, 0, 0, 0});
    // Builds slice_update arguments that write u into x over begin, end and stride, one entry per
    // axis.
    auto sliceArgs = [](std::vector<std::int64_t> begin, std::vector<std::int64_t> end,
                        std::vector<std::int64_t> stride) {
        return W::Args{{"x", "x"},
                       {"update", "u"},
                       {"begin", W::ints(begin)},
                       {"end", W::ints(end)},
                       {"stride", W::ints(stride)}};
    };
    // In gather_along_axis 1, indices [[1, 0], [0, 0]] pick m's row 0 at columns 1 and 0 (2, 1)
    // and row 1 at column 0 twice (3, 3). In the batch case, x[0][1] is [2, 3] and x[1][0] is [4,
    // 5]. In scatter update, index 2 takes [1, 2] and index 0 takes [3, 4], giving 3, 4, 0, 0, 1,
    // 2. Duplicates under add sum to [4, 6], while update keeps the later [3, 4]. With fours and
    // by, sub gives 4 - 2 and 4 - 8, and div gives 4 / 2 and 4 / 8.
    const std::vector<OpRow> cases = {
        {"gather_along_axis 1", "gather_along_axis", {m, i32("i", {2, 2}, {1, 0, 0, 0})},
         gatherArgs("axis", 1), "fp32", {2, 2}, {2, 1, 3, 3}},
        {"gather_along_axis 0", "gather_along_axis", {m, i32("i", {1, 2}, {1, 0})},
         gatherArgs("axis", 0), "fp32", {1, 2}, {3, 2}},
        {"gather_along_axis with a negative index", "gather_along_axis",
         {m, i32("i", {2, 1}, {-1, 0})}, gatherArgs("axis", -1), "fp32", {2, 1}, {2, 3}},
        {"gather_along_axis past the axis", "gather_along_axis", {m, i32("i", {1, 2}, {2, 0})},
         gatherArgs("axis", 0), "fp32", {}, {}, K::indexOutOfRange,
         "index 2 outside axis of size 2"},
        {"gather_along_axis of indices that do not fit", "gather_along_axis",
         {m, i32("i", {1, 3}, {0, 0, 0})}, gatherArgs("axis", 0), "fp32", {}, {},
         K::shapeMismatch, "do not fit"},
        {"gather_along_axis of float indices", "gather_along_axis", {m, f32("i", {1, 2}, {0, 0})},
         gatherArgs("axis", 0), "fp32", {}, {}, K::invalidInput, "indices must be integers"},
        {"gather_nd of elements", "gather_nd", {m, i32("i", {2, 2}, {1, 0, 0, 1})},
         {{"x", "x"}, {"indices", "i"}}, "fp32", {2}, {3, 2}},
        {"gather_nd of rows", "gather_nd", {m, i32("i", {1, 1}, {1})},
         {{"x", "x"}, {"indices", "i"}}, "fp32", {1, 2}, {3, 4}},
        {"gather_nd with a batch axis", "gather_nd",
         {f32("x", {2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7}), i32("i", {2, 1}, {1, 0})},
         gatherArgs("batch_dims", 1), "fp32", {2, 2}, {2, 3, 4, 5}},
        {"gather_nd of int32 is exact", "gather_nd",
         {i32("x", {2}, {123456789, 5}), i32("i", {1, 1}, {0})}, {{"x", "x"}, {"indices", "i"}},
         "int32", {1}, {123456789}},
        {"gather_nd past an axis", "gather_nd", {m, i32("i", {1, 2}, {0, 2})},
         {{"x", "x"}, {"indices", "i"}}, "fp32", {}, {}, K::indexOutOfRange, "outside axis"},
        {"gather_nd of rows longer than the rank", "gather_nd", {m, i32("i", {1, 3}, {0, 0, 0})},
         {{"x", "x"}, {"indices", "i"}}, "fp32", {}, {}, K::shapeMismatch, "do not fit"},
        {"scatter update", "scatter", {zeros32, i32("i", {2}, {2, 0}), rows}, scatterArgs("update"),
         "fp32", {3, 2}, {3, 4, 0, 0, 1, 2}},
        {"scatter add", "scatter", {ones32, i32("i", {2}, {2, 0}), rows}, scatterArgs("add"),
         "fp32", {3, 2}, {4, 5, 1, 1, 2, 3}},
        {"scatter add applies every duplicate", "scatter", {zeros32, i32("i", {2}, {1, 1}), rows},
         scatterArgs("add"), "fp32", {3, 2}, {0, 0, 4, 6, 0, 0}},
        {"scatter update keeps the last duplicate", "scatter",
         {zeros32, i32("i", {2}, {1, 1}), rows}, scatterArgs("update"), "fp32", {3, 2},
         {0, 0, 3, 4, 0, 0}},
        {"scatter sub", "scatter", {fours, pair, by}, scatterArgs("sub"), "fp32", {2}, {2, -4}},
        {"scatter mul", "scatter", {fours, pair, by}, scatterArgs("mul"), "fp32", {2}, {8, 32}},
        {"scatter div", "scatter", {fours, pair, by}, scatterArgs("div"), "fp32", {2}, {2, 0.5}},
        {"scatter max", "scatter", {fours, pair, by}, scatterArgs("max"), "fp32", {2}, {4, 8}},
        {"scatter min", "scatter", {fours, pair, by}, scatterArgs("min"), "fp32", {2}, {2, 4}},
        {"scatter along axis 1 with a negative index", "scatter",
         {f32("d", {1, 3}, {0, 0, 0}), i32("i", {1}, {-1}), f32("u", {1, 1}, {9})},
         scatterArgs("update", 1), "fp32", {1, 3}, {0, 0, 9}},
        {"scatter of int32 is exact", "scatter",
         {i32("d", {1}, {123456789}), i32("i", {1}, {0}), i32("u", {1}, {1})}, scatterArgs("add"),
         "int32", {1}, {123456790}},
        {"scatter of int32 by zero", "scatter",
         {i32("d", {1}, {4}), i32("i", {1}, {0}), i32("u", {1}, {0})}, scatterArgs("div"),
         "int32", {}, {}, K::invalidInput, "integer division by zero"},
        {"scatter of an unknown mode", "scatter", {fours, pair, by}, scatterArgs("xor"), "fp32",
         {}, {}, K::invalidInput, "unknown scatter mode 'xor'"},
        {"scatter past the axis", "scatter", {fours, i32("i", {2}, {0, 2}), by},
         scatterArgs("add"), "fp32", {}, {}, K::indexOutOfRange, "index 2 outside axis of size 2"},
        {"scatter of updates that do not fit", "scatter", {fours, pair, f32("u", {3}, {1, 2, 3})},
         scatterArgs("add"), "fp32", {}, {}, K::shapeMismatch, "updates [3] should be [2]"},
        {"scatter_along_axis", "scatter_along_axis",
         {f32("d", {1, 3}, {0, 0, 0}), i32("i", {1, 2}, {2, 0}), f32("u", {1, 2}, {5, 6})},
         scatterArgs("update", 1), "fp32", {1, 3}, {6, 0, 5}},
        {"scatter_along_axis adds duplicates", "scatter_along_axis",
         {f32("d", {1, 3}, {1, 1, 1}), i32("i", {1, 2}, {1, 1}), f32("u", {1, 2}, {5, 6})},
         scatterArgs("add", 1), "fp32", {1, 3}, {1, 12, 1}},
        {"scatter_along_axis past the axis", "scatter_along_axis",
         {f32("d", {1, 3}, {0, 0, 0}), i32("i", {1, 1}, {3}), f32("u", {1, 1}, {5})},
         scatterArgs("update", 1), "fp32", {}, {}, K::indexOutOfRange, "outside axis of size 3"},
        {"scatter_nd of elements", "scatter_nd",
         {z22, i32("i", {2, 2}, {0, 1, 1, 0}), f32("u", {2}, {5, 6})},
         scatterNdArgs("update"), "fp32", {2, 2}, {0, 5, 6, 0}},
        {"scatter_nd of a row", "scatter_nd",
         {z22, i32("i", {1, 1}, {1}), f32("u", {1, 2}, {7, 8})},
         scatterNdArgs("add"), "fp32", {2, 2}, {0, 0, 7, 8}},
        {"scatter_nd adds duplicates", "scatter_nd",
         {z22, i32("i", {2, 2}, {0, 0, 0, 0}), f32("u", {2}, {1, 2})}, scatterNdArgs("add"),
         "fp32", {2, 2}, {3, 0, 0, 0}},
        {"scatter_nd past an axis", "scatter_nd",
         {z22, i32("i", {1, 2}, {0, -3}), f32("u", {1}, {1})}, scatterNdArgs("add"), "fp32", {},
         {}, K::indexOutOfRange, "index -3 outside axis of size 2"},
        {"slice_update of a block", "slice_update",
         {f32("x", {2, 4}, std::vector<double>(8, 0)), f32("u", {1, 2}, {1, 2})},
         sliceArgs({1, 1}, {2, 3}, {1, 1}), "fp32", {2, 4}, {0, 0, 0, 0, 0, 1, 2, 0},
         std::nullopt, "", -1, "ios18"},
        {"slice_update by stride 2", "slice_update",
         {f32("x", {6}, std::vector<double>(6, 0)), f32("u", {3}, {1, 2, 3})},
         sliceArgs({0}, {6}, {2}), "fp32", {6}, {1, 0, 2, 0, 3, 0}, std::nullopt, "", -1, "ios18"},
        {"slice_update by stride -2", "slice_update",
         {f32("x", {5}, std::vector<double>(5, 0)), f32("u", {2}, {1, 2})},
         sliceArgs({4}, {0}, {-2}), "fp32", {5}, {0, 0, 2, 0, 1}, std::nullopt, "", -1, "ios18"},
        {"slice_update of a squeezed row of int32", "slice_update",
         {i32("x", {2, 3}, std::vector<double>(6, 0)), i32("u", {3}, {123456789, 8, 9})},
         {{"x", "x"}, {"update", "u"}, {"begin", W::ints({1, 0})}, {"end", W::ints({2, 3})},
          {"squeeze_mask", W::bools({true, false})}},
         "int32", {2, 3}, {0, 0, 0, 123456789, 8, 9}, std::nullopt, "", -1, "ios18"},
        {"slice_update of an update that does not fit", "slice_update",
         {f32("x", {4}, std::vector<double>(4, 0)), f32("u", {3}, {1, 2, 3})},
         sliceArgs({0}, {2}, {1}), "fp32", {}, {}, K::shapeMismatch, "updates [3] should be [2]",
         -1, "ios18"},
    };
    // runCase builds and checks one row at a time.
    for (const auto& c : cases) mltest::runCase(c);
}
