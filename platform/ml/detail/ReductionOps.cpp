/*
 * Implements argmax, softmax and the reduce_* family. reduceArgmax and softmax work along one
 * axis, viewing the tensor as outer × n × inner, so element j of a row sits j*inner past its
 * start. reduceOp accepts any set of axes. Reduced axes that are adjacent become one strided row
 * directly; scattered ones are first gathered to the end by a permutation. Each row then goes to
 * floatReduce or intReduce, which choose between sum, mean, extreme, product and L2 norm at
 * compile time through the Reduction template argument.
 */
#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// ---- reductions ----

std::vector<Tensor> reduceArgmax(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->shape.empty()) c.invalid("reduce_argmax needs a tensor of rank 1 or more");
    // The default axis -1 is the last axis.
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", -1), x->shape.size()));
    const std::int64_t n = x->shape[axis];
    if (n == 0) c.invalid("reduce_argmax over an empty axis");
    // For example, shape [2,5,3] with axis 1 gives outer 2, n 5 and inner 3, so element (o, j, k)
    // is at (o*5 + j)*3 + k.
    const std::int64_t outer = product(x->shape, 0, axis);
    const std::int64_t inner = product(x->shape, axis + 1, x->shape.size());
    Shape outShape = x->shape;
    if (c.flag("keep_dims", false)) {
        outShape[axis] = 1;
    } else {
        outShape.erase(outShape.begin() + static_cast<std::ptrdiff_t>(axis));
    }
    const std::string dtype = c.text("output_dtype", "int32");
    if (dtype != "int32" && dtype != "uint16") {
        c.invalid("reduce_argmax gives int32 or uint16, not '" + dtype + "'");
    }
    Tensor out = Tensor::zeros(dtype == "uint16" ? ElemType::uint16 : ElemType::int32, outShape);
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t k = 0; k < inner; ++k) {
            std::int64_t best = 0;
            double bestValue = x->at(o * n * inner + k);
            for (std::int64_t j = 1; j < n; ++j) {
                const double v = x->at((o * n + j) * inner + k);
                // Strict > keeps the first maximum. For example, [3, 7, 7] gives 1.
                if (v > bestValue) {  // the lowest index wins a tie
                    bestValue = v;
                    best = j;
                }
            }
            out.i[o * inner + k] = static_cast<std::int32_t>(best);
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> softmax(const OpContext& c) {
    Tensor out = asFloat(*c.tensor("x"));
    if (out.shape.empty()) c.invalid("softmax needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", -1), out.shape.size()));
    const std::int64_t n = out.shape[axis];
    const std::int64_t outer = product(out.shape, 0, axis);
    const std::int64_t inner = product(out.shape, axis + 1, out.shape.size());
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t k = 0; k < inner; ++k) {
            float* base = out.f.data() + o * n * inner + k;
            // Subtracting the row's peak makes every exponent of a finite input at most 0, so exp
            // cannot overflow. The result is unchanged because the common factor cancels in the
            // division.
            float peak = -INFINITY;
            for (std::int64_t j = 0; j < n; ++j) peak = std::max(peak, base[j * inner]);
            // The sum is accumulated in double, and each term is divided by it afterwards.
            double sum = 0;
            for (std::int64_t j = 0; j < n; ++j) {
                base[j * inner] = std::exp(base[j * inner] - peak);
                sum += base[j * inner];
            }
            for (std::int64_t j = 0; j < n; ++j)
                base[j * inner] = static_cast<float>(base[j * inner] / sum);
        }
    }
    return resultsOf(std::move(out));
}

enum class Reduction { sum, mean, max, min, prod, l2 };

// Sum of a contiguous row (of squares when Squares): float lanes over short blocks, the blocks
// added in double, so that long rows keep their precision and the lanes vectorise.
template <bool Squares>
double rowSum(const float* p, std::int64_t n) {
    // Each full block of 64 elements is summed into eight float lanes, and the block is then added
    // in double. For example, n = 150 gives two blocks, and the last 22 elements are added singly
    // in double.
    constexpr int kLanes = 8;
    constexpr int kBlock = 64;
    double total = 0;
    std::int64_t j = 0;
    for (; j + kBlock <= n; j += kBlock) {
        float lane[kLanes] = {};
        for (int b = 0; b < kBlock; b += kLanes) {
            for (int l = 0; l < kLanes; ++l) {
                const float v = p[j + b + l];
                lane[l] += Squares ? v * v : v;
            }
        }
        double block = 0;
        for (float v : lane) block += v;
        total += block;
    }
    for (; j < n; ++j) total += Squares ? static_cast<double>(p[j]) * p[j] : p[j];
    return total;
}

// Largest (Max) or smallest element of a strided row; a NaN wins.
template <bool Max, class T>
T rowExtreme(const T* p, std::int64_t n, std::int64_t stride) {
    // p[0] is read unconditionally, so n must be at least 1; reduceOp handles the empty rows of
    // max and min before calling here. A NaN at p[0] stays best because no comparison with it is
    // true. A later NaN is returned as soon as it is seen. For integers, v != v is never true.
    T best = p[0];
    for (std::int64_t j = 1; j < n; ++j) {
        const T v = p[j * stride];
        if (Max ? v > best : v < best) best = v;
        if (v != v) return v;
    }
    return best;
}

template <Reduction Op>
float floatReduce(const float* p, std::int64_t n, std::int64_t stride) {
    switch (Op) {
        case Reduction::max:
            return rowExtreme<true>(p, n, stride);
        case Reduction::min:
            return rowExtreme<false>(p, n, stride);
        case Reduction::prod: {
            // The product of the row accumulates in double and is rounded to float once at the
            // end.
            double r = 1;
            for (std::int64_t j = 0; j < n; ++j) r *= p[j * stride];
            return static_cast<float>(r);
        }
        default:
            break;
    }
    // Sum, mean and l2 share this accumulation. Contiguous rows use the blocked rowSum; strided
    // rows add in double one element at a time.
    double total = 0;
    if (stride == 1) {
        total = rowSum<Op == Reduction::l2>(p, n);
    } else {
        for (std::int64_t j = 0; j < n; ++j) {
            const double v = p[j * stride];
            total += Op == Reduction::l2 ? v * v : v;
        }
    }
    // n is at least 1 here because reduceOp returns early when an axis is empty.
    if (Op == Reduction::mean) return static_cast<float>(total / static_cast<double>(n));
    if (Op == Reduction::l2) return static_cast<float>(std::sqrt(total));
    return static_cast<float>(total);
}

template <Reduction Op>
std::int32_t intReduce(const std::int32_t* p, std::int64_t n, std::int64_t stride) {
    auto saturate = [](std::int64_t r) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
    };
    switch (Op) {
        case Reduction::max:
            return rowExtreme<true>(p, n, stride);
        case Reduction::min:
            return rowExtreme<false>(p, n, stride);
        case Reduction::prod: {
            // Held within +-2^40: beyond int32 yet safe to multiply, keeping sign and zero.
            constexpr std::int64_t kCap = std::int64_t{1} << 40;
            std::int64_t r = 1;
            for (std::int64_t j = 0; j < n; ++j) {
                // Clamping after each factor keeps the next product inside int64, since 2^40 times
                // a factor up to 2^31 stays below 2^63. For example, 2^20, 2^20 and 3 reach 2^40,
                // which then saturates to INT32_MAX.
                r = std::clamp<std::int64_t>(r * p[j * stride], -kCap, kCap);
            }
            return saturate(r);
        }
        default: {
            std::int64_t total = 0;  // 2^31 elements of 2^31 stay below 2^63
            for (std::int64_t j = 0; j < n; ++j) total += p[j * stride];
            // The integer mean truncates toward zero: for example, a total of -7 over 2 elements
            // gives -3.
            return saturate(Op == Reduction::mean ? total / n : total);
        }
    }
}

template <Reduction Op>
std::vector<Tensor> reduceOp(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    // When there is no axes input, every axis is reduced.
    std::vector<bool> reduced(rank, true);
    if (auto axes = c.optionalInts("axes")) {
        reduced.assign(rank, false);
        for (auto a : *axes) {
            const auto k = static_cast<std::size_t>(normalizeAxis(c, a, rank));
            // Axes are compared after normalisation. For example, on rank 3 the axes 1 and -2 name
            // the same axis, and the second is refused.
            if (reduced[k]) c.invalid("axes list axis " + std::to_string(a) + " twice");
            reduced[k] = true;
        }
    }
    const bool keep = c.flag("keep_dims", false);
    Shape outShape;
    std::vector<std::int64_t> perm;  // kept axes, then reduced ones
    std::size_t first = rank;
    std::size_t last = 0;
    for (std::size_t d = 0; d < rank; ++d) {
        if (reduced[d]) {
            first = std::min(first, d);
            last = d;
            if (keep) outShape.push_back(1);
        } else {
            outShape.push_back(x->shape[d]);
            perm.push_back(static_cast<std::int64_t>(d));
        }
    }
    const Tensor* src = x.get();
    Tensor permuted;
    std::int64_t outer = x->count();
    std::int64_t n = 1;
    std::int64_t inner = 1;
    // With no reduced axis, outer is the whole count and n = 1. Each element then passes through
    // its own one-element reduction: sum, max and prod return it, and l2 returns its magnitude.
    if (first < rank) {
        bool contiguous = true;
        // Reduced axes from first to last with none kept in between form one row. For example,
        // reducing axes 1 and 2 of rank 4 gives outer = s0, n = s1*s2 and inner = s3, and the row
        // is read at stride inner.
        for (std::size_t d = first; d <= last; ++d) contiguous = contiguous && reduced[d];
        if (contiguous) {
            outer = product(x->shape, 0, first);
            n = product(x->shape, first, last + 1);
            inner = product(x->shape, last + 1, rank);
        } else {
            // Reduced axes brought to the end, where they form one contiguous row.
            Shape shape;
            for (std::size_t d = 0; d < rank; ++d) {
                if (reduced[d]) perm.push_back(static_cast<std::int64_t>(d));
            }
            for (auto d : perm) shape.push_back(x->shape[static_cast<std::size_t>(d)]);
            // For example, reducing axes {0, 2} of [2,3,4] gives perm [1, 0, 2] and shape [3, 2,
            // 4], so each of the 3 rows holds 8 contiguous elements.
            permuted = pick(*x, shape, permutedOffsets(x->shape, perm));
            src = &permuted;
            inner = 1;
            n = 1;
            for (std::size_t d = 0; d < rank; ++d) {
                if (reduced[d]) n *= x->shape[d];
            }
            // When n is 0, the count / n division is avoided and outer is taken from the product
            // of the output shape.
            outer = n == 0 ? product(outShape, 0, outShape.size()) : x->count() / n;
        }
    }
    const std::int64_t results = outer * inner;
    // Max and min of nothing, and below the integer mean of nothing, are refused only when there
    // are outputs to fill; with no outputs the early return below handles them.
    if ((Op == Reduction::max || Op == Reduction::min) && n == 0 && results > 0) {
        c.invalid("no elements to reduce: an axis is empty");
    }
    // l2 always computes in float, even over integer input.
    const bool integer = !src->floating() && Op != Reduction::l2;
    if (integer && Op == Reduction::mean && n == 0 && results > 0) {
        c.invalid("no elements to average: an axis is empty");
    }
    Tensor out = Tensor::unset(integer ? ElemType::int32 : ElemType::fp32, outShape);
    if (n == 0) {  // the empty sum, product and norm; the mean of nothing is NaN
        const double empty = Op == Reduction::prod ? 1 : Op == Reduction::mean ? NAN : 0;
        if (integer) {
            std::fill(out.i.begin(), out.i.end(), static_cast<std::int32_t>(empty));
        } else {
            std::fill(out.f.begin(), out.f.end(), static_cast<float>(empty));
        }
        return resultsOf(std::move(out));
    }
    Tensor converted;
    const float* floats = nullptr;
    if (!integer) {
        if (!src->floating()) converted = asFloat(*src);
        // Integer input to a float reduction is converted once here, so every row reads floats.
        floats = (src->floating() ? *src : converted).f.data();
    }
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t k = 0; k < inner; ++k) {
            const std::int64_t at = o * n * inner + k;
            if (integer) {
                // Each call reads the n elements that start at `at` and are spaced inner apart.
                out.i[o * inner + k] = intReduce<Op>(src->i.data() + at, n, inner);
            } else {
                out.f[o * inner + k] = floatReduce<Op>(floats + at, n, inner);
            }
        }
    }
    return resultsOf(std::move(out));
}

}  // namespace

void addReductionOps(OpTable& table) {
    table["reduce_argmax"] = {reduceArgmax, {"x"}};
    table["softmax"] = {softmax, {"x"}};
    table["reduce_sum"] = {reduceOp<Reduction::sum>, {"x"}};
    table["reduce_mean"] = {reduceOp<Reduction::mean>, {"x"}};
    table["reduce_max"] = {reduceOp<Reduction::max>, {"x"}};
    table["reduce_min"] = {reduceOp<Reduction::min>, {"x"}};
    table["reduce_prod"] = {reduceOp<Reduction::prod>, {"x"}};
    table["reduce_l2_norm"] = {reduceOp<Reduction::l2>, {"x"}};
}

}  // namespace platform::ml::detail
