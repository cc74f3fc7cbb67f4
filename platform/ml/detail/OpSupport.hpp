#pragma once
// What the operation files share: shape and broadcasting helpers, and the table each file adds
// its operations to.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ml/detail/Operations.hpp"

namespace platform::ml::detail {

using OpTable = std::map<std::string, OpInfo>;

// Each operation file registers its operations here.
void addElementwiseOps(OpTable& table);
void addQuantizationOps(OpTable& table);
void addMatrixOps(OpTable& table);
void addLayoutOps(OpTable& table);
void addIndexOps(OpTable& table);
void addReductionOps(OpTable& table);
void addStateOps(OpTable& table);
void addConstructionOps(OpTable& table);
void addScanSortOps(OpTable& table);
void addConvolutionOps(OpTable& table);
void addPoolingOps(OpTable& table);
void addPaddingOps(OpTable& table);
void addResamplingOps(OpTable& table);
void addNormalizationOps(OpTable& table);
void addRecurrentOps(OpTable& table);
void addAttentionOps(OpTable& table);

// The axis in [0, rank), from a possibly negative one; else an invalidInput.
std::int64_t normalizeAxis(const OpContext& c, std::int64_t axis, std::size_t rank);

// a * b, or an invalidInput naming the statement when it overflows.
std::int64_t checkedMul(const OpContext& c, std::int64_t a, std::int64_t b, const char* what);
std::int64_t checkedAdd(const OpContext& c, std::int64_t a, std::int64_t b, const char* what);

// Product of s[from..to); a tensor's shape keeps it far from overflow.
std::int64_t product(const Shape& s, std::size_t from, std::size_t to);

using IndexTable = BudgetVector<std::int64_t>;

// The broadcast shape of a and b, or a shapeMismatch naming the statement.
Shape broadcastShapes(const OpContext& c, const Shape& a, const Shape& b);

// Strides of `in` as seen from the broadcast shape `out` (0 where `in` is broadcast).
Shape broadcastStrides(const Shape& in, const Shape& out);

// A tensor of `shape` whose k-th element is src's element at index[k].
Tensor pick(const Tensor& src, Shape shape, const IndexTable& index);

// A tensor of `shape` whose element at index (i0, i1, ...) is src's element at
// offset + i0 * strides[0] + i1 * strides[1] ...: a transposed or sliced view copied out run by
// run, without a table of offsets.
Tensor gatherStrided(const Tensor& src, Shape shape, std::int64_t offset, const Shape& strides);

Tensor asFloat(const Tensor& t);

// Rounds a floating tensor's values to its own type (half, bfloat); fp32 and integers stay.
void roundToOwnType(Tensor& t);

// The broadcast shape `out` of several operands as runs along its innermost axis: axes of size 1
// dropped and neighbouring axes merged where every operand allows it. dims.back() is the run
// length; strides[n][d] is operand n's stride along dims[d] (0 where it is broadcast).
struct RunPlan {
    Shape dims;
    std::vector<Shape> strides;
};
RunPlan planRuns(const Shape& out, const std::vector<const Shape*>& ins);

// Walks the broadcast shape `out` of the operands in runs along its innermost axis: broadcasting
// is resolved once into strides, so a loop over a run needs no per-element index arithmetic.
// Calls f(outStart, starts, steps, length) for each run; operand n's elements of the run are at
// starts[n] + j * steps[n]. Offsets is std::array<std::int64_t, N> or std::vector<std::int64_t>.
template <class Offsets, class F>
void walkRuns(const Shape& out, const std::vector<const Shape*>& ins, Offsets start, F f) {
    const std::int64_t total = elementCount(out);
    if (total == 0) return;
    const RunPlan plan = planRuns(out, ins);
    const std::size_t count = ins.size();
    const std::size_t outerRank = plan.dims.size() - 1;
    const std::int64_t length = plan.dims.back();
    Offsets step = start;
    for (std::size_t n = 0; n < count; ++n) {
        start[n] = 0;
        step[n] = plan.strides[n].back();
    }
    std::vector<std::int64_t> idx(outerRank, 0);
    for (std::int64_t k = 0; k < total; k += length) {
        f(k, std::as_const(start), std::as_const(step), length);
        for (std::size_t d = outerRank; d-- > 0;) {
            if (++idx[d] < plan.dims[d]) {
                for (std::size_t n = 0; n < count; ++n) start[n] += plan.strides[n][d];
                break;
            }
            for (std::size_t n = 0; n < count; ++n) {
                start[n] -= (plan.dims[d] - 1) * plan.strides[n][d];
            }
            idx[d] = 0;
        }
    }
}

template <std::size_t N, class F>
void forEachRun(const Shape& out, const std::array<const Shape*, N>& ins, F f) {
    walkRuns(out, std::vector<const Shape*>(ins.begin(), ins.end()), std::array<std::int64_t, N>{},
             f);
}

// Calls f(outIndex, aOffset, bOffset) for every element of the broadcast shape.
template <class F>
void forEachBroadcast(const Shape& out, const Shape& a, const Shape& b, F f) {
    forEachRun<2>(out, {&a, &b},
                  [&](std::int64_t k, const std::array<std::int64_t, 2>& start,
                      const std::array<std::int64_t, 2>& step, std::int64_t length) {
                      for (std::int64_t j = 0; j < length; ++j) {
                          f(k + j, start[0] + j * step[0], start[1] + j * step[1]);
                      }
                  });
}

// out[j] = f(a[j * sa], b[j * sb]) over one run, with the common stride patterns (both dense,
// one operand fixed) as plain loops the compiler can vectorise.
template <class A, class B, class O, class F>
inline void applyRun(O* out, const A* a, std::int64_t sa, const B* b, std::int64_t sb,
                     std::int64_t n, F f) {
    if (sa == 1 && sb == 1) {
        for (std::int64_t j = 0; j < n; ++j) out[j] = f(a[j], b[j]);
    } else if (sa == 0 && sb == 1) {
        const A u = *a;
        for (std::int64_t j = 0; j < n; ++j) out[j] = f(u, b[j]);
    } else if (sa == 1 && sb == 0) {
        const B v = *b;
        for (std::int64_t j = 0; j < n; ++j) out[j] = f(a[j], v);
    } else {
        for (std::int64_t j = 0; j < n; ++j) out[j] = f(a[j * sa], b[j * sb]);
    }
}

// The slice slice_by_index chooses (slice_update writes the same one).
struct SliceSelection {
    std::vector<std::int64_t> first;  // per axis
    std::vector<std::int64_t> step;
    Shape sizes;     // per axis, squeezed axes as 1
    Shape outShape;  // without the squeezed axes
    // Offsets into the sliced tensor of the slice's elements, in row-major order.
    IndexTable offsets(const Shape& shape) const;
};
SliceSelection selectSlice(const OpContext& c, const Shape& shape);

// Offsets (into a tensor of `shape`) of the elements of shape permuted by perm, in order.
IndexTable permutedOffsets(const Shape& shape, const std::vector<std::int64_t>& perm);

// The sum of a contiguous row's values, and of their squared distances from `mean`, in double:
// four partial sums taken in turn, so that the additions need not wait on each other.
double doubleRowSum(const float* row, std::int64_t count);
double doubleRowSquares(const float* row, std::int64_t count, double mean);

}  // namespace platform::ml::detail
