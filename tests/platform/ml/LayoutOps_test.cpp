// Layout operations: split, stack, tile, reverse, slice_by_size, sliding_windows and einsum.
#include <gtest/gtest.h>

#include "OpCaseSupport.hpp"

using namespace platform::ml;
using mltest::f32;
using mltest::i32;
using mltest::OpRow;
using W = platform::ml::testing::ModelWriter;
using K = MLError::Kind;

// Each split row checks one output of a split. Its trailing fields list the output types and which
// output is compared.
TEST(LayoutOpsTest, LayoutOperationsMoveElementsAsDefined) {
    const auto six = f32("x", {6}, {1, 2, 3, 4, 5, 6});
    const auto m = f32("x", {2, 2}, {1, 2, 3, 4});
    const auto ten = f32("x", {10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    const std::vector<std::string> three = {"fp32", "fp32", "fp32"};
    const std::vector<std::string> two = {"fp32", "fp32"};
    // Sizes 1, 2 and 3 split six values into [1], [2, 3] and [4, 5, 6], the three parts checked
    // below.
    const W::Args sizes = {{"x", "x"}, {"axis", W::int32(0)}, {"split_sizes", W::ints({1, 2, 3})}};
    const W::Args stack = {{"values", W::tuple({"a", "b"})}, {"axis", W::int32(0)}};
    const auto a = f32("a", {2}, {1, 2});
    const auto b = f32("b", {2}, {3, 4});
    const W::Args slice2 = {{"x", "x"}, {"begin", W::ints({2})}, {"size", W::ints({3})}};
    // With n and c of size 1, ea reads as a[h][w] = [[1, 2], [3, 4]] and eb as b[w][h] with w = 0
    // giving 1, 0 and w = 1 giving 2, 1.
    const auto ea = f32("a", {1, 1, 2, 2}, {1, 2, 3, 4});
    const auto eb = f32("b", {1, 2, 2, 1}, {1, 0, 2, 1});
    // The equation string is passed as written, so spacing and letter choice reach the runtime
    // unchanged.
    auto einsum = [](const std::string& equation) {
        return W::Args{{"values", W::tuple({"a", "b"})}, {"equation", W::str(equation)}};
    };
    // Splitting [2, 4] in two along the last axis gives part 1 as columns 2 and 3 of each row: 3,
    // 4, 7, 8. Stacking a and b along axis 1 pairs their elements: [[1, 3], [2, 4]]. Sliding
    // windows of 3 with stride 2 over 5 values start at 0 and 2, giving (5 - 3) / 2 + 1 = 2
    // windows. For nchw,nwhu->nchu, h = 0 sums 1*1 + 2*2 = 5 and h = 1 sums 3*0 + 4*1 = 4. The
    // broadcast batch of ones gives 1*1 + 1*2 = 3 and 1*0 + 1*1 = 1.
    const std::vector<OpRow> cases = {
        {"split by sizes: the first part", "split", {six}, sizes, "fp32", {1}, {1}, std::nullopt,
         "", -1, "ios17", three, 0},
        {"split by sizes: the second part", "split", {six}, sizes, "fp32", {2}, {2, 3},
         std::nullopt, "", -1, "ios17", three, 1},
        {"split by sizes: the last part", "split", {six}, sizes, "fp32", {3}, {4, 5, 6},
         std::nullopt, "", -1, "ios17", three, 2},
        {"split in two along axis -1", "split", {f32("x", {2, 4}, {1, 2, 3, 4, 5, 6, 7, 8})},
         {{"x", "x"}, {"axis", W::int32(-1)}, {"num_splits", W::int32(2)}}, "fp32", {2, 2},
         {3, 4, 7, 8}, std::nullopt, "", -1, "ios17", two, 1},
        {"split of int32 is exact", "split", {i32("x", {2}, {123456789, -123456789})},
         {{"x", "x"}, {"axis", W::int32(0)}, {"num_splits", W::int32(2)}}, "int32", {1},
         {-123456789}, std::nullopt, "", -1, "ios17", {"int32", "int32"}, 1},
        {"split into parts that do not divide the axis", "split", {six},
         {{"x", "x"}, {"axis", W::int32(0)}, {"num_splits", W::int32(4)}}, "fp32", {2}, {},
         K::invalidInput, "into 4 equal parts", -1, "ios17", {"fp32", "fp32", "fp32", "fp32"}},
        {"split sizes that miss the axis length", "split", {six},
         {{"x", "x"}, {"axis", W::int32(0)}, {"split_sizes", W::ints({1, 2})}}, "fp32", {1}, {},
         K::invalidInput, "add up to 3", -1, "ios17", two},
        {"stack along axis 0", "stack", {a, b}, stack, "fp32", {2, 2}, {1, 2, 3, 4}},
        {"stack along axis 1", "stack", {a, b},
         {{"values", W::tuple({"a", "b"})}, {"axis", W::int32(1)}}, "fp32", {2, 2}, {1, 3, 2, 4}},
        {"stack along axis -1", "stack", {a, b},
         {{"values", W::tuple({"a", "b"})}, {"axis", W::int32(-1)}}, "fp32", {2, 2}, {1, 3, 2, 4}},
        {"stack of shapes that differ", "stack", {a, f32("b", {3}, {1, 2, 3})}, stack, "fp32", {},
         {}, K::shapeMismatch, "cannot stack"},
        {"tile", "tile", {f32("x", {1, 2}, {1, 2})}, {{"x", "x"}, {"reps", W::ints({2, 2})}},
         "fp32", {2, 4}, {1, 2, 1, 2, 1, 2, 1, 2}},
        {"tile of int32 along the inner axis", "tile", {i32("x", {2, 1}, {123456789, 7})},
         {{"x", "x"}, {"reps", W::ints({1, 3})}}, "int32", {2, 3},
         {123456789, 123456789, 123456789, 7, 7, 7}},
        {"tile with a repeat of 0", "tile", {m}, {{"x", "x"}, {"reps", W::ints({1, 0})}}, "fp32",
         {}, {}, K::invalidInput, "reps must be 1 or more"},
        {"tile with reps not one per axis", "tile", {m}, {{"x", "x"}, {"reps", W::ints({2})}},
         "fp32", {}, {}, K::invalidInput, "one entry per axis"},
        {"reverse axis 1", "reverse", {m}, {{"x", "x"}, {"axes", W::ints({1})}}, "fp32", {2, 2},
         {2, 1, 4, 3}},
        {"reverse every axis", "reverse", {m}, mltest::kX, "fp32", {2, 2}, {4, 3, 2, 1}},
        {"reverse an axis outside the rank", "reverse", {m},
         {{"x", "x"}, {"axes", W::ints({-3})}}, "fp32", {}, {}, K::invalidInput, "outside rank"},
        {"slice_by_size", "slice_by_size", {ten}, slice2, "fp32", {3}, {2, 3, 4}},
        {"slice_by_size from the end", "slice_by_size", {ten},
         {{"x", "x"}, {"begin", W::ints({-3})}, {"size", W::ints({2})}}, "fp32", {2}, {7, 8}},
        {"slice_by_size to the end", "slice_by_size", {m},
         {{"x", "x"}, {"begin", W::ints({1, 0})}, {"size", W::ints({-1, -1})}}, "fp32", {1, 2},
         {3, 4}},
        {"slice_by_size past the end", "slice_by_size", {ten},
         {{"x", "x"}, {"begin", W::ints({8})}, {"size", W::ints({3})}}, "fp32", {}, {},
         K::indexOutOfRange, "outside axis of size 10"},
        {"sliding_windows", "sliding_windows", {f32("x", {5}, {1, 2, 3, 4, 5})},
         {{"x", "x"}, {"axis", W::int32(0)}, {"size", W::int32(3)}, {"stride", W::int32(2)}},
         "fp32", {2, 3}, {1, 2, 3, 3, 4, 5}},
        {"sliding_windows over axis 0 of rows", "sliding_windows",
         {f32("x", {3, 2}, {1, 2, 3, 4, 5, 6})},
         {{"x", "x"}, {"axis", W::int32(-2)}, {"size", W::int32(2)}}, "fp32", {2, 2, 2},
         {1, 2, 3, 4, 3, 4, 5, 6}},
        {"sliding_windows larger than the axis", "sliding_windows", {m},
         {{"x", "x"}, {"axis", W::int32(1)}, {"size", W::int32(3)}}, "fp32", {}, {},
         K::invalidInput, "do not fit"},
        {"einsum nchw,nwhu->nchu", "einsum", {ea, eb}, einsum("nchw,nwhu->nchu"), "fp32",
         {1, 1, 2, 1}, {5, 4}},
        {"einsum with other letters, rank 3", "einsum",
         {f32("a", {1, 2, 2}, {1, 2, 3, 4}), f32("b", {2, 2, 1}, {1, 0, 2, 1})},
         einsum("abc, cbd -> abd"), "fp32", {1, 2, 1}, {5, 4}},
        {"einsum broadcasts n", "einsum", {f32("a", {2, 1, 2, 2}, {1, 2, 3, 4, 1, 1, 1, 1}), eb},
         einsum("nchw,nwhu->nchu"), "fp32", {2, 1, 2, 1}, {5, 4, 3, 1}},
        {"einsum of another equation", "einsum", {ea, eb}, einsum("ij,jk->ik"), "fp32", {}, {},
         K::invalidInput, "is not one this runtime runs"},
        {"einsum of a repeated letter", "einsum", {ea, eb}, einsum("nchh,nhhu->nchu"), "fp32", {},
         {}, K::invalidInput, "is not one this runtime runs"},
        {"einsum summing axes that differ", "einsum",
         {ea, f32("b", {1, 3, 2, 1}, {1, 2, 3, 4, 5, 6})},
         einsum("nchw,nwhu->nchu"), "fp32", {}, {}, K::shapeMismatch, "sums axes of 2 and 3"},
    };
    // runCase builds and checks one row at a time, including each error row's kind and text.
    for (const auto& c : cases) mltest::runCase(c);
}
