#pragma once
// What the operation files share: shape and broadcasting helpers, and the table each file adds
// its operations to.
#include <array>
#include <cstdint>
#include <map>
#include <string>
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

// Walks the broadcast shape `out` of N operands in runs along its innermost axis: broadcasting
// is resolved once into strides (axes of size 1 dropped, neighbouring axes merged), so a loop
// over a run needs no per-element index arithmetic. Calls f(outStart, starts, steps, length)
// for each run; operand n's elements of the run are at starts[n] + j * steps[n].
template <std::size_t N, class F>
void forEachRun(const Shape& out, const std::array<const Shape*, N>& ins, F f) {
    const std::int64_t total = elementCount(out);
    if (total == 0) return;
    std::array<Shape, N> full;
    for (std::size_t n = 0; n < N; ++n) full[n] = broadcastStrides(*ins[n], out);
    Shape dims;
    std::array<Shape, N> strides;
    for (std::size_t d = 0; d < out.size(); ++d) {
        if (out[d] == 1) continue;
        bool merge = !dims.empty();
        for (std::size_t n = 0; merge && n < N; ++n) {
            merge = strides[n].back() == full[n][d] * out[d];
        }
        if (merge) {
            dims.back() *= out[d];
            for (std::size_t n = 0; n < N; ++n) strides[n].back() = full[n][d];
        } else {
            dims.push_back(out[d]);
            for (std::size_t n = 0; n < N; ++n) strides[n].push_back(full[n][d]);
        }
    }
    if (dims.empty()) {
        dims.push_back(1);
        for (std::size_t n = 0; n < N; ++n) strides[n].push_back(0);
    }
    const std::size_t outerRank = dims.size() - 1;
    const std::int64_t length = dims.back();
    std::array<std::int64_t, N> start{};
    std::array<std::int64_t, N> step{};
    for (std::size_t n = 0; n < N; ++n) step[n] = strides[n].back();
    std::vector<std::int64_t> idx(outerRank, 0);
    for (std::int64_t k = 0; k < total; k += length) {
        f(k, start, step, length);
        for (std::size_t d = outerRank; d-- > 0;) {
            if (++idx[d] < dims[d]) {
                for (std::size_t n = 0; n < N; ++n) start[n] += strides[n][d];
                break;
            }
            for (std::size_t n = 0; n < N; ++n) start[n] -= (dims[d] - 1) * strides[n][d];
            idx[d] = 0;
        }
    }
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

}  // namespace platform::ml::detail
