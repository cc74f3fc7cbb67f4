/*
 * Implements the shared helpers that the operation files use: axis and overflow checks,
 * broadcasting of shapes and strides, gathering elements by index table or by strides, run
 * planning for walkRuns, and double-precision row sums. gatherStrided and planRuns both drop
 * size-1 axes and merge neighbouring axes whose strides continue one another. This lets
 * copyStrided and walkRuns loop over the longest possible inner run while stepping the outer axes
 * like an odometer.
 */
#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cstring>

#include "ml/MLError.hpp"

namespace platform::ml::detail {

// Accepts [-rank, rank), with negatives counting from the end. For example, -1 on rank 3 gives 2.
std::int64_t normalizeAxis(const OpContext& c, std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) {
        c.invalid("axis " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
    }
    return axis < 0 ? axis + r : axis;
}

// a * b, or an invalidInput naming the statement when it overflows.
std::int64_t checkedMul(const OpContext& c, std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r = 0;
    // The wrapped result is discarded, and the overflow is reported through c.invalid.
    if (__builtin_mul_overflow(a, b, &r)) c.invalid(std::string(what) + " overflows");
    return r;
}

std::int64_t checkedAdd(const OpContext& c, std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) c.invalid(std::string(what) + " overflows");
    return r;
}

// Product of s[from..to); a tensor's shape keeps it far from overflow.
std::int64_t product(const Shape& s, std::size_t from, std::size_t to) {
    // An empty range gives 1. For example, product([2, 3, 4], 1, 3) is 12.
    std::int64_t n = 1;
    for (std::size_t k = from; k < to; ++k) n *= s[k];
    return n;
}

// The shapes are aligned at their last axes, and missing leading axes count as 1. For example, [2,
// 1, 4] and [3, 1] give [2, 3, 4].
Shape broadcastShapes(const OpContext& c, const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1) {
            throw MLError::shapeMismatch(c.statement().label() + ": shapes " + describeShape(a) +
                                         " and " + describeShape(b) + " do not broadcast");
        }
        // Whichever size is not 1 wins, and two 1s stay 1.
        out[k] = da == 1 ? db : da;
    }
    return out;
}

// Strides of `in` as seen from the broadcast shape `out` (0 where `in` is broadcast).
Shape broadcastStrides(const Shape& in, const Shape& out) {
    Shape dense = MultiArray::denseStrides(in);
    Shape s(out.size(), 0);
    const std::size_t lead = out.size() - in.size();
    // A size-1 axis of `in` gets stride 0, so repeating it along `out` rereads the same elements.
    // For example, in [3, 1] against out [2, 3, 4] gives strides [0, 1, 0].
    for (std::size_t k = 0; k < in.size(); ++k) s[lead + k] = in[k] == 1 ? 0 : dense[k];
    return s;
}

// A tensor of `shape` whose k-th element is src's element at index[k].
Tensor pick(const Tensor& src, Shape shape, const IndexTable& index) {
    Tensor out;
    out.type = src.type;
    out.shape = std::move(shape);
    // The output keeps src's element type and fills whichever storage that type uses.
    if (src.floating()) {
        out.f.resize(index.size());
        for (std::size_t k = 0; k < index.size(); ++k) out.f[k] = src.f[index[k]];
    } else {
        out.i.resize(index.size());
        for (std::size_t k = 0; k < index.size(); ++k) out.i[k] = src.i[index[k]];
    }
    return out;
}

namespace {

template <class T>
void copyStrided(T* out, const T* src, const Shape& dims, const Shape& strides) {
    // dims must not be empty, which gatherStrided ensures. The last axis is copied as a run, and
    // the others are stepped.
    const std::size_t outer = dims.size() - 1;
    const std::int64_t length = dims.back();
    const std::int64_t step = strides.back();
    std::vector<std::int64_t> idx(outer, 0);
    std::int64_t from = 0;
    const std::int64_t total = product(dims, 0, dims.size());
    // Each pass copies one run of `length` output elements. A unit step allows a block copy.
    for (std::int64_t at = 0; at < total; at += length) {
        if (step == 1) {
            std::copy_n(src + from, length, out + at);
        } else {
            for (std::int64_t j = 0; j < length; ++j) out[at + j] = src[from + j * step];
        }
        // This is an odometer over the outer axes. The innermost one that has not wrapped advances
        // `from` by its stride, and the axes that wrap are reset.
        for (std::size_t d = outer; d-- > 0;) {
            if (++idx[d] < dims[d]) {
                from += strides[d];
                break;
            }
            // Rewinds exactly what that axis added over its dims[d] - 1 steps.
            from -= (dims[d] - 1) * strides[d];
            idx[d] = 0;
        }
    }
}

}  // namespace

Tensor gatherStrided(const Tensor& src, Shape shape, std::int64_t offset, const Shape& strides) {
    Tensor out = Tensor::unset(src.type, std::move(shape));
    // An empty output returns before src is read.
    if (out.count() == 0) return out;
    // Axes of size 1 dropped and axes that continue one another merged, so the innermost run
    // is as long as it can be.
    Shape dims;
    Shape steps;
    for (std::size_t d = 0; d < out.shape.size(); ++d) {
        if (out.shape[d] == 1) continue;
        // An axis merges into the previous one when the previous stride equals this stride times
        // this size. For example, shape [2, 3] with strides [3, 1] merges into one run of 6 with
        // step 1, while a transposed [3, 2] with strides [1, 3] does not merge.
        if (!dims.empty() && steps.back() == strides[d] * out.shape[d]) {
            dims.back() *= out.shape[d];
            steps.back() = strides[d];
        } else {
            dims.push_back(out.shape[d]);
            steps.push_back(strides[d]);
        }
    }
    // When every axis has size 1, the output is a single run of one element.
    if (dims.empty()) {
        dims.push_back(1);
        steps.push_back(1);
    }
    if (src.floating()) {
        copyStrided(out.f.data(), src.f.data() + offset, dims, steps);
    } else {
        copyStrided(out.i.data(), src.i.data() + offset, dims, steps);
    }
    return out;
}

// A floating tensor is returned as a Tensor value of itself.
Tensor asFloat(const Tensor& t) { return t.floating() ? t : t.convertedTo(ElemType::fp32); }

RunPlan planRuns(const Shape& out, const std::vector<const Shape*>& ins) {
    const std::size_t count = ins.size();
    std::vector<Shape> full(count);
    // Each operand's strides are taken against the full output shape before any merging.
    for (std::size_t n = 0; n < count; ++n) full[n] = broadcastStrides(*ins[n], out);
    RunPlan plan;
    plan.strides.resize(count);
    for (std::size_t d = 0; d < out.size(); ++d) {
        if (out[d] == 1) continue;
        bool merge = !plan.dims.empty();
        for (std::size_t n = 0; merge && n < count; ++n) {
            // Axes merge only when every operand's strides continue, so a broadcast operand can
            // keep two axes apart.
            merge = plan.strides[n].back() == full[n][d] * out[d];
        }
        if (merge) {
            plan.dims.back() *= out[d];
            for (std::size_t n = 0; n < count; ++n) plan.strides[n].back() = full[n][d];
        } else {
            plan.dims.push_back(out[d]);
            for (std::size_t n = 0; n < count; ++n) plan.strides[n].push_back(full[n][d]);
        }
    }
    // When every axis has size 1, the plan is one run of length 1, and every operand stays at its
    // start.
    if (plan.dims.empty()) {
        plan.dims.push_back(1);
        for (std::size_t n = 0; n < count; ++n) plan.strides[n].push_back(0);
    }
    return plan;
}

namespace {

using Doubles2 = double __attribute__((vector_size(16)));
using Floats2 = float __attribute__((vector_size(8)));

// memcpy loads two floats without relying on their alignment, and the conversion widens them to
// doubles.
Doubles2 pairAt(const float* row) {
    Floats2 f;
    std::memcpy(&f, row, sizeof f);
    return __builtin_convertvector(f, Doubles2);
}

}  // namespace

double doubleRowSum(const float* row, std::int64_t count) {
    Doubles2 low{0, 0};
    Doubles2 high{0, 0};
    std::int64_t k = 0;
    // Blocks of four go into two pair accumulators. The summation order differs from a plain loop,
    // so the last bits can differ.
    for (; k + 4 <= count; k += 4) {
        low += pairAt(row + k);
        high += pairAt(row + k + 2);
    }
    // The leftover zero to three values go into one lane. For example, count 6 is one block of
    // four plus two here.
    for (; k < count; ++k) low[0] += row[k];
    return (low[0] + low[1]) + (high[0] + high[1]);
}

double doubleRowSquares(const float* row, std::int64_t count, double mean) {
    Doubles2 low{0, 0};
    Doubles2 high{0, 0};
    std::int64_t k = 0;
    for (; k + 4 <= count; k += 4) {
        // mean is subtracted in both lanes before squaring.
        const Doubles2 a = pairAt(row + k) - mean;
        const Doubles2 b = pairAt(row + k + 2) - mean;
        low += a * a;
        high += b * b;
    }
    for (; k < count; ++k) {
        const double d = row[k] - mean;
        low[0] += d * d;
    }
    return (low[0] + low[1]) + (high[0] + high[1]);
}

}  // namespace platform::ml::detail
