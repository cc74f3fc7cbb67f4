/*
 * Implements layer_norm, batch_norm and instance_norm on fp32 views of their inputs, and registers
 * them with checkConstants as their constant check. layer_norm and instance_norm describe the
 * elements to normalise as two offset tables, group starts and member offsets, and pass both to
 * normalise. normalise takes each group's mean and variance in double and writes (x - mean) /
 * sqrt(variance + epsilon), optionally times gamma and plus beta. batch_norm instead takes mean
 * and variance as arguments. It folds them with gamma and beta into one scale and shift per
 * channel, and then makes a single pass over each plane.
 */
#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"
#include "ml/detail/OpSupport.hpp"
#include "ml/detail/WindowSupport.hpp"

namespace platform::ml::detail {

namespace normalization {
namespace {

// An optional per-member parameter (gamma, beta): `count` values, or none.
const float* optionalParameter(const OpContext& c, const char* key, std::int64_t count,
                               Tensor& holder) {
    // An absent parameter gives null, which callers treat as gamma 1 or beta 0.
    if (!c.has(key)) return nullptr;
    // holder keeps any float conversion alive, so the returned pointer is valid only as long as
    // the caller's holder.
    const Tensor& t = floatsOf(c.tensor(key), holder);
    // Only the element count is checked, so a gamma of shape [1, C] fits C members just as [C]
    // does.
    if (t.count() != count) {
        throw MLError::shapeMismatch(c.statement().label() + ": " + key + " " +
                                     describeShape(t.shape) + " does not fit " +
                                     std::to_string(count) + " normalised values");
    }
    return t.f.data();
}

const float* requiredParameter(const OpContext& c, const char* key, std::int64_t count,
                               Tensor& holder) {
    const float* p = optionalParameter(c, key, count, holder);
    // A missing required parameter is reported through c.invalid.
    if (!p) c.invalid(std::string("argument ") + key + " is missing");
    return p;
}

// Checks epsilon and axes when they are known ahead of a run. The epsilon value is read only for
// the check that epsilonOf makes.
void checkConstants(const OpContext& c) {
    if (c.known("epsilon")) (void)epsilonOf(c);
    if (c.known("axes")) {
        auto axes = c.ints("axes");
        // Sorting brings equal values next to each other. For example, [2, -1, 2] becomes [-1, 2,
        // 2]. Only literally equal values are caught here, since the rank is unknown; -1 and 2 on
        // a rank-3 input are rejected in layerNorm after normalizeAxis.
        std::sort(axes.begin(), axes.end());
        if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) {
            c.invalid("an axis is named twice in " + describeShape(axes));
        }
    }
}

// A normalised row scaled by member: one loop for each choice of gamma and beta present, so the
// loop holds no test.
template <bool Gamma, bool Beta>
void scaleRow(const float* row, float* dst, std::int64_t count, double mean, double scale,
              const float* gamma, const float* beta) {
    // Member k takes gamma[k] and beta[k], so the parameters follow the order of the row.
    for (std::int64_t k = 0; k < count; ++k) {
        double v = (row[k] - mean) * scale;
        if constexpr (Gamma) v *= gamma[k];
        if constexpr (Beta) v += beta[k];
        dst[k] = static_cast<float>(v);
    }
}

// Normalises each group of elements: `groups` offsets of a group's first element, `members`
// the offsets of its elements from there; gamma and beta index by member (or per group when
// perGroup, for the channel of a group).
void normalise(const float* in, float* out, const IndexTable& groups, const IndexTable& members,
               double eps, const float* gamma, const float* beta, std::int64_t channels) {
    // n is used for the divisions, and count for the loops.
    const auto n = static_cast<double>(members.size());
    const auto count = static_cast<std::int64_t>(members.size());
    // Members lying one after another (a layer norm over the last axes, an instance norm's
    // plane) are read as a row, their sums taken in partial sums.
    bool contiguous = true;
    // The members form a row exactly when their offsets are 0, 1, 2, … in order. For example, [0,
    // 1, 2] is a row, but [0, 3, 6] is not.
    for (std::int64_t k = 0; k < count && contiguous; ++k) contiguous = members[k] == k;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::int64_t base = groups[g];
        double sum = 0;
        double squares = 0;
        double mean = 0;
        if (contiguous) {
            const float* row = in + base;
            sum = doubleRowSum(row, count);
            // An empty group gives mean 0 and variance 0 rather than dividing by zero.
            mean = n > 0 ? sum / n : 0.0;
            squares = doubleRowSquares(row, count, mean);
        } else {
            for (auto m : members) sum += in[base + m];
            mean = n > 0 ? sum / n : 0.0;
            for (auto m : members) {
                const double d = in[base + m] - mean;
                squares += d * d;
            }
        }
        // This is the population variance, divided by n. For example, values 1 and 3 give mean 2,
        // squares 2 and variance 1, so the scale is 1 / sqrt(1 + eps).
        const double scale = 1.0 / std::sqrt((n > 0 ? squares / n : 0.0) + eps);
        if (channels > 0) {
            // Instance norm scales per channel (the group), layer norm per member.
            const std::size_t p = g % static_cast<std::size_t>(channels);
            const double gp = gamma ? gamma[p] : 1.0;
            const double bp = beta ? beta[p] : 0.0;
            for (auto m : members) {
                double v = (in[base + m] - mean) * scale;
                if (gamma) v *= gp;
                if (beta) v += bp;
                out[base + m] = static_cast<float>(v);
            }
        } else if (contiguous) {
            const float* row = in + base;
            float* dst = out + base;
            if (gamma && beta) {
                scaleRow<true, true>(row, dst, count, mean, scale, gamma, beta);
            } else if (gamma) {
                scaleRow<true, false>(row, dst, count, mean, scale, gamma, beta);
            } else if (beta) {
                scaleRow<false, true>(row, dst, count, mean, scale, gamma, beta);
            } else {
                scaleRow<false, false>(row, dst, count, mean, scale, gamma, beta);
            }
        } else {
            // gamma and beta are indexed by the member's position k, not by its offset, matching
            // the order offsets produced.
            for (std::size_t k = 0; k < members.size(); ++k) {
                double v = (in[base + members[k]] - mean) * scale;
                if (gamma) v *= gamma[k];
                if (beta) v += beta[k];
                out[base + members[k]] = static_cast<float>(v);
            }
        }
    }
}

// Offsets of every element of the given axes (in that order) of a tensor with `strides`.
IndexTable offsets(const Shape& shape, const Shape& strides, const std::vector<std::size_t>& axes) {
    // The table starts as the single offset 0, and each axis multiplies it by that axis's size.
    // For example, shape [2, 3] with strides [3, 1] gives [0, 1, 2] for axes {1} and [0, 3] for
    // axes {0}. The order of the axes decides the order of the members.
    IndexTable table;
    table.push_back(0);
    for (auto a : axes) {
        IndexTable next;
        next.reserve(table.size() * static_cast<std::size_t>(shape[a]));
        for (auto base : table)
            for (std::int64_t i = 0; i < shape[a]; ++i) next.push_back(base + i * strides[a]);
        table = std::move(next);
    }
    return table;
}

std::vector<Tensor> layerNorm(const OpContext& c) {
    Tensor holder;
    const Tensor& x = floatsOf(c.tensor("x"), holder);
    const std::size_t rank = x.shape.size();
    std::vector<bool> chosen(rank, false);
    std::vector<std::size_t> axes;
    // Negative axes are normalised first, so two names for one axis are rejected here.
    if (auto given = c.optionalInts("axes")) {
        for (auto a : *given) {
            const auto axis = static_cast<std::size_t>(normalizeAxis(c, a, rank));
            if (chosen[axis]) c.invalid("axis " + std::to_string(a) + " is named twice");
            chosen[axis] = true;
            axes.push_back(axis);
        }
    } else {
        // Without axes, every axis is normalised together, as one group.
        for (std::size_t a = 0; a < rank; ++a) {
            chosen[a] = true;
            axes.push_back(a);
        }
    }
    // The axes not chosen index the groups. When all axes are chosen, offsets returns just 0,
    // which gives one group.
    std::vector<std::size_t> kept;
    for (std::size_t a = 0; a < rank; ++a)
        if (!chosen[a]) kept.push_back(a);
    const Shape strides = MultiArray::denseStrides(x.shape);
    const IndexTable members = offsets(x.shape, strides, axes);
    Tensor gHold;
    Tensor bHold;
    const auto count = static_cast<std::int64_t>(members.size());
    // gamma and beta need one value per member, which is the product of the chosen axes' sizes.
    const float* gamma = optionalParameter(c, "gamma", count, gHold);
    const float* beta = optionalParameter(c, "beta", count, bHold);
    Tensor out = Tensor::unset(ElemType::fp32, x.shape);
    // Nothing is normalised for an empty tensor.
    if (out.count() > 0) {
        // Passing channels as 0 makes normalise index gamma and beta by member.
        normalise(x.f.data(), out.f.data(), offsets(x.shape, strides, kept), members, epsilonOf(c),
                  gamma, beta, 0);
    }
    return resultsOf(std::move(out));
}

void checkChannelInput(const OpContext& c, const Shape& x) {
    if (x.size() < 3 || x.size() > 5) {
        c.invalid(c.statement().op + " takes [N, C, *D] with 1 to 3 spatial axes, not " +
                  describeShape(x));
    }
}

// Unlike instance_norm, this also accepts rank 2, [N, C], where each plane is one element.
std::vector<Tensor> batchNorm(const OpContext& c) {
    Tensor holder;
    const Tensor& x = floatsOf(c.tensor("x"), holder);
    if (x.shape.size() < 2 || x.shape.size() > 5) {
        c.invalid("batch_norm takes [N, C, *D] with at most 3 spatial axes, not " +
                  describeShape(x.shape));
    }
    const std::int64_t channels = x.shape[1];
    Tensor h[4];
    const float* mean = requiredParameter(c, "mean", channels, h[0]);
    const float* variance = requiredParameter(c, "variance", channels, h[1]);
    const float* gamma = optionalParameter(c, "gamma", channels, h[2]);
    const float* beta = optionalParameter(c, "beta", channels, h[3]);
    const double eps = epsilonOf(c);
    std::vector<float> scale(static_cast<std::size_t>(channels));
    std::vector<float> shift(static_cast<std::size_t>(channels));
    // Folds y = (x - mean) * gamma / sqrt(var + eps) + beta into y = x * s + shift. For example,
    // gamma 2, var 3 and eps 1 give s = 1; mean 4 and beta 1 then give shift -3, and x = 5 maps to
    // 2.
    for (std::int64_t ch = 0; ch < channels; ++ch) {
        const double v = variance[ch] + eps;
        // Written as a negated comparison, so a NaN variance is rejected as well as a non-positive
        // one.
        if (!(v > 0))
            c.invalid("variance plus epsilon must be positive in channel " + std::to_string(ch));
        const double s = (gamma ? gamma[ch] : 1.0) / std::sqrt(v);
        scale[static_cast<std::size_t>(ch)] = static_cast<float>(s);
        shift[static_cast<std::size_t>(ch)] =
            static_cast<float>((beta ? beta[ch] : 0.0) - mean[ch] * s);
    }
    // A plane is all the spatial elements of one (n, c) pair, and it is 1 when there are no
    // spatial axes.
    const std::int64_t plane = product(x.shape, 2, x.shape.size());
    Tensor out = Tensor::unset(ElemType::fp32, x.shape);
    // Planes lie in (n, c) order, so p % channels is the plane's channel.
    const std::int64_t planes = x.shape[0] * channels;
    for (std::int64_t p = 0; p < planes; ++p) {
        const auto ch = static_cast<std::size_t>(p % channels);
        const float* src = x.f.data() + p * plane;
        float* dst = out.f.data() + p * plane;
        for (std::int64_t k = 0; k < plane; ++k) dst[k] = src[k] * scale[ch] + shift[ch];
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> instanceNorm(const OpContext& c) {
    Tensor holder;
    const Tensor& x = floatsOf(c.tensor("x"), holder);
    checkChannelInput(c, x.shape);
    const std::int64_t channels = x.shape[1];
    Tensor gHold;
    Tensor bHold;
    const float* gamma = optionalParameter(c, "gamma", channels, gHold);
    const float* beta = optionalParameter(c, "beta", channels, bHold);
    const std::int64_t plane = product(x.shape, 2, x.shape.size());
    Tensor out = Tensor::unset(ElemType::fp32, x.shape);
    // An empty input returns its empty output before any tables are built.
    if (out.count() == 0) return resultsOf(std::move(out));
    IndexTable groups;
    // There is one group per (n, c) plane, and each member is an offset within the plane.
    // Contiguous members take normalise's row path.
    for (std::int64_t p = 0; p < x.shape[0] * channels; ++p) groups.push_back(p * plane);
    IndexTable members;
    for (std::int64_t k = 0; k < plane; ++k) members.push_back(k);
    // Passing channels makes normalise take gamma and beta per group (its channel), not per
    // member.
    normalise(x.f.data(), out.f.data(), groups, members, epsilonOf(c), gamma, beta, channels);
    return resultsOf(std::move(out));
}

}  // namespace
}  // namespace normalization

// All three operations share checkConstants for epsilon and axes.
void addNormalizationOps(OpTable& table) {
    table["layer_norm"] = {normalization::layerNorm, {"x"}, normalization::checkConstants};
    table["batch_norm"] = {
        normalization::batchNorm, {"x", "mean", "variance"}, normalization::checkConstants};
    table["instance_norm"] = {normalization::instanceNorm, {"x"}, normalization::checkConstants};
}

}  // namespace platform::ml::detail
