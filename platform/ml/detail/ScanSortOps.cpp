/*
 * Registers three operations that walk one axis of x: a running sum, the k first positions by
 * value with their values and indices, and a full ordering of positions. Each splits the shape
 * into outer, axis and inner extents, so element (o, j, i) sits at (o*n + j)*inner + i, and treats
 * each (outer, inner) pair as one independent row. AxisOrder copies a row's values into doubles,
 * orders their positions, and maps positions back to offsets in x or in an output whose axis is k
 * long.
 */
#include <algorithm>
#include <cmath>
#include <numeric>

#include "ml/MLError.hpp"
#include "ml/detail/OpSupport.hpp"

namespace platform::ml::detail {

namespace {

// ---- scan ----

std::vector<Tensor> cumsum(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->shape.empty()) c.invalid("cumsum needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), x->shape.size()));
    const bool exclusive = c.flag("exclusive", false);
    const bool reverse = c.flag("reverse", false);
    const std::int64_t n = x->shape[axis];
    const std::int64_t outer = product(x->shape, 0, axis);
    const std::int64_t inner = product(x->shape, axis + 1, x->shape.size());
    const bool floating = x->floating();
    // Float inputs keep their own type; every integer or bool input sums into int32.
    Tensor out = Tensor::unset(floating ? x->type : ElemType::int32, x->shape);
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t i = 0; i < inner; ++i) {
            // Floats add up in double, integers in 64 bits (saturated when stored).
            double sum = 0;
            std::int64_t total = 0;
            for (std::int64_t s = 0; s < n; ++s) {
                // With reverse the walk starts at the last position, so an inclusive sum of
                // [1,2,3] gives [6,5,3].
                const std::int64_t j = reverse ? n - 1 - s : s;
                const std::int64_t at = (o * n + j) * inner + i;
                if (floating) {
                    const double v = x->f[at];
                    // Exclusive stores the sum before adding the element, so [1,2,3] gives [0,1,3]
                    // instead of [1,3,6].
                    if (!exclusive) sum += v;
                    out.f[at] = static_cast<float>(sum);
                    if (exclusive) sum += v;
                } else {
                    const std::int64_t v = x->i[at];
                    if (!exclusive) total += v;
                    // Only the stored value saturates; total keeps the exact sum, so later
                    // negative terms bring a clamped result back into range.
                    out.i[at] = static_cast<std::int32_t>(
                        std::clamp<std::int64_t>(total, INT32_MIN, INT32_MAX));
                    if (exclusive) total += v;
                }
            }
        }
    }
    roundToOwnType(out);
    return resultsOf(std::move(out));
}

// ---- sort ----

// The order of positions along one axis of x: descending or ascending by value, NaN counted
// as the largest, ties kept in index order.
class AxisOrder {
  public:
    // Holds x by reference, so x must outlive the order; values_ and order_ are scratch reused by
    // every row.
    AxisOrder(const OpContext& c, const Tensor& x, std::int64_t axisArgument)
        : x_(x),
          axis_(static_cast<std::size_t>(normalizeAxis(c, axisArgument, x.shape.size()))),
          n_(x.shape[axis_]),
          outer_(product(x.shape, 0, axis_)),
          inner_(product(x.shape, axis_ + 1, x.shape.size())),
          values_(static_cast<std::size_t>(n_)),
          order_(static_cast<std::size_t>(n_)) {}

    std::int64_t length() const { return n_; }
    std::int64_t rows() const { return outer_ * inner_; }
    std::size_t axis() const { return axis_; }

    // Orders row r (an (outer, inner) pair) so that its first k positions are in place.
    const std::vector<std::int64_t>& sortRow(std::int64_t r, bool ascending, std::int64_t k) {
        // Row r stands for o*inner + i; with inner 3, row 5 is o 1, i 2.
        const std::int64_t o = r / inner_;
        const std::int64_t i = r % inner_;
        for (std::int64_t j = 0; j < n_; ++j) values_[j] = x_.at((o * n_ + j) * inner_ + i);
        std::iota(order_.begin(), order_.end(), 0);
        auto before = [&](std::int64_t a, std::int64_t b) {
            const double u = values_[a];
            const double v = values_[b];
            // Equal values and two NaNs fall through to index order, which keeps ties stable and
            // the comparison a strict weak order. A NaN beside a number counts as greater, so it
            // comes last ascending and first descending.
            if (u != v && !(std::isnan(u) && std::isnan(v))) {
                const bool less = std::isnan(v) || (!std::isnan(u) && u < v);
                return ascending ? less : !less;
            }
            return a < b;
        };
        // Only the first k entries are sorted; k 0 leaves the identity order and k n sorts all.
        // The returned vector is overwritten by the next call.
        std::partial_sort(order_.begin(), order_.begin() + k, order_.end(), before);
        return order_;
    }
    // Offset in x (and in an output of the same layout with the axis k long) of position j.
    std::int64_t offset(std::int64_t r, std::int64_t j, std::int64_t length) const {
        // With inner 3 and length 4, row 5 at position j is at (1*4 + j)*3 + 2.
        return ((r / inner_) * length + j) * inner_ + r % inner_;
    }

  private:
    const Tensor& x_;
    std::size_t axis_;
    std::int64_t n_;
    std::int64_t outer_;
    std::int64_t inner_;
    std::vector<double> values_;
    std::vector<std::int64_t> order_;
};

ElemType indexType(const OpContext& c) {
    const std::string dtype = c.text("output_indices_dtype", "int32");
    // Any other spelling is refused rather than read as int32.
    if (dtype != "int32" && dtype != "uint16") {
        c.invalid("indices are int32 or uint16, not '" + dtype + "'");
    }
    return dtype == "uint16" ? ElemType::uint16 : ElemType::int32;
}

std::vector<Tensor> topk(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->shape.empty()) c.invalid("topk needs a tensor of rank 1 or more");
    AxisOrder order(c, *x, c.intScalar("axis", -1));
    std::int64_t k = c.intScalar("k", 1);
    // Before opset 17 a k of -1 is not widened and fails the range check below.
    if (k == -1 && c.opset() >= 17) k = order.length();
    if (k < 0 || k > order.length()) {
        c.invalid("k " + std::to_string(k) + " outside an axis of size " +
                  std::to_string(order.length()));
    }
    const bool ascending = c.flag("ascending", false);
    Shape shape = x->shape;
    // The output axis is k long; k 0 gives empty results.
    shape[order.axis()] = k;
    const ElemType type = indexType(c);
    Tensor values = Tensor::unset(x->type, shape);
    Tensor indices = Tensor::unset(type, shape);
    // Positions run up to n - 1, so an axis of 65536 still fits uint16 indices.
    if (type == ElemType::uint16 && order.length() > 65536) {
        c.invalid("uint16 indices cannot address an axis of " + std::to_string(order.length()));
    }
    for (std::int64_t r = 0; r < order.rows(); ++r) {
        const auto& sorted = order.sortRow(r, ascending, k);
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int64_t from = order.offset(r, sorted[j], order.length());
            const std::int64_t to = order.offset(r, j, k);
            if (values.floating()) {
                values.f[to] = x->f[from];
            } else {
                values.i[to] = x->i[from];
            }
            // Indices are held in the int32 storage whatever the index type.
            indices.i[to] = static_cast<std::int32_t>(sorted[j]);
        }
    }
    // Without indices the op has a single result.
    if (!c.flag("return_indices", true)) return resultsOf(std::move(values));
    return resultsOf(std::move(values), std::move(indices));
}

std::vector<Tensor> argsort(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->shape.empty()) c.invalid("argsort needs a tensor of rank 1 or more");
    AxisOrder order(c, *x, c.intScalar("axis", -1));
    const bool ascending = c.flag("ascending", false);
    // Indices are int32 and the output keeps x's full shape.
    Tensor out = Tensor::unset(ElemType::int32, x->shape);
    const std::int64_t n = order.length();
    for (std::int64_t r = 0; r < order.rows(); ++r) {
        const auto& sorted = order.sortRow(r, ascending, n);
        for (std::int64_t j = 0; j < n; ++j) {
            out.i[order.offset(r, j, n)] = static_cast<std::int32_t>(sorted[j]);
        }
    }
    return resultsOf(std::move(out));
}

}  // namespace

void addScanSortOps(OpTable& table) {
    table["cumsum"] = {cumsum, {"x"}};
    table["topk"] = {topk, {"x"}};
    table["argsort"] = {argsort, {"x"}};
}

}  // namespace platform::ml::detail
