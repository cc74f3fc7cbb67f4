#pragma once
// What the operation files share: shape and broadcasting helpers, and the table each file adds
// its operations to.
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

Tensor asFloat(const Tensor& t);

// Calls f(outIndex, aOffset, bOffset) for every element of the broadcast shape.
template <class F>
void forEachBroadcast(const Shape& out, const Shape& a, const Shape& b, F f) {
    const Shape sa = broadcastStrides(a, out);
    const Shape sb = broadcastStrides(b, out);
    const std::int64_t n = elementCount(out);
    std::vector<std::int64_t> idx(out.size(), 0);
    std::int64_t oa = 0;
    std::int64_t ob = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        f(k, oa, ob);
        for (std::size_t d = out.size(); d-- > 0;) {
            if (++idx[d] < out[d]) {
                oa += sa[d];
                ob += sb[d];
                break;
            }
            oa -= (out[d] - 1) * sa[d];
            ob -= (out[d] - 1) * sb[d];
            idx[d] = 0;
        }
    }
}

}  // namespace platform::ml::detail
