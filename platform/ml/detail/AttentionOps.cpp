/*
 * Scaled dot-product attention for the op table. Query, key and value are read as 32-bit floats
 * and checked for agreeing shapes. Every axis before the last two is a head axis, and all of them
 * are walked with one counter. For each head, a scaled q·kᵀ goes into one reused score buffer. The
 * optional mask is added or applied, each row gets a stable softmax, and a second product with v
 * writes straight into that head's slice of the output.
 */
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ml/MLError.hpp"
#include "ml/detail/Exponential.hpp"
#include "ml/detail/OpSupport.hpp"
#include "ml/detail/WindowSupport.hpp"

namespace platform::ml::detail {

namespace attention {
namespace {

// A row's largest value (NaNs passed over), taken in four partial results in turn so that the
// steps need not wait on each other.
float rowPeak(const float* row, std::int64_t count) {
    // Starting at -infinity means an empty row yields -infinity. std::max(part, NaN) keeps part
    // because any comparison with NaN is false.
    float part[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    std::int64_t j = 0;
    for (; j + 4 <= count; j += 4)
        for (int p = 0; p < 4; ++p) part[p] = std::max(part[p], row[j + p]);
    // The zero to three leftover elements all go into the first partial.
    for (; j < count; ++j) part[0] = std::max(part[0], row[j]);
    return std::max(std::max(part[0], part[1]), std::max(part[2], part[3]));
}

// softmax(q kᵀ / √E + mask) v for every head: two products per head and a softmax over the
// scores in between, shifted by the row's largest score so that exp cannot overflow.
std::vector<Tensor> scaledDotProductAttention(const OpContext& c) {
    Tensor qHold;
    Tensor kHold;
    Tensor vHold;
    const Tensor& q = floatsOf(c.tensor("query"), qHold);
    const Tensor& k = floatsOf(c.tensor("key"), kHold);
    const Tensor& v = floatsOf(c.tensor("value"), vHold);
    const std::size_t rank = q.shape.size();
    auto mismatch = [&](const std::string& what) {
        throw MLError::shapeMismatch(c.statement().label() + ": " + what + " (query " +
                                     describeShape(q.shape) + ", key " + describeShape(k.shape) +
                                     ", value " + describeShape(v.shape) + ")");
    };
    if (rank < 3 || k.shape.size() != rank || v.shape.size() != rank) {
        mismatch("query, key and value must share one rank of 3 or more");
    }
    // Compares every axis except the last two. Rank is at least 3 here, so end() - 2 never goes
    // before begin(). For example, q [2,4,8,16] and k [2,4,10,16] pass.
    if (!std::equal(q.shape.begin(), q.shape.end() - 2, k.shape.begin()) ||
        !std::equal(q.shape.begin(), q.shape.end() - 2, v.shape.begin())) {
        mismatch("their leading axes differ");
    }
    const std::int64_t l = q.shape[rank - 2];
    const std::int64_t e = q.shape[rank - 1];
    const std::int64_t s = k.shape[rank - 2];
    const std::int64_t ev = v.shape[rank - 1];
    if (k.shape[rank - 1] != e) mismatch("key and query differ in their last axis");
    if (v.shape[rank - 2] != s) mismatch("value and key differ in length");
    // cblas_sgemm takes int sizes and leading dimensions, so each dimension must fit in 32 bits
    // before the casts below.
    if (l > INT32_MAX || s > INT32_MAX || e > INT32_MAX || ev > INT32_MAX) {
        c.invalid("the attention is larger than one matrix product takes");
    }
    Shape outShape = q.shape;
    outShape.back() = ev;
    Tensor out = Tensor::unset(ElemType::fp32, outShape);
    // The number of heads is the product of the leading axes: 8 for q [2,4,8,16]. Head hd starts
    // hd·L·E floats into q, hd·S·E into k and hd·S·Ev into v.
    const std::int64_t heads = product(q.shape, 0, rank - 2);

    // The mask's offsets, broadcast to [*lead, L, S].
    Shape scoreShape(q.shape.begin(), q.shape.end() - 2);
    scoreShape.push_back(l);
    scoreShape.push_back(s);
    TensorPtr mask = c.has("attn_mask") ? c.tensor("attn_mask") : nullptr;
    Shape maskStrides;
    if (mask) {
        // Mask axes are matched from the right against [*lead, L, S], and each must be 1 or equal.
        // A [8,10] mask fits scores [2,4,8,10]; a [3,10] mask does not.
        bool fits = mask->shape.size() <= rank;
        for (std::size_t d = 0; fits && d < mask->shape.size(); ++d) {
            const std::int64_t m = mask->shape[mask->shape.size() - 1 - d];
            fits = m == 1 || m == scoreShape[rank - 1 - d];
        }
        if (!fits) {
            throw MLError::shapeMismatch(c.statement().label() + ": attn_mask " +
                                         describeShape(mask->shape) + " does not broadcast to " +
                                         describeShape(scoreShape));
        }
        maskStrides = broadcastStrides(mask->shape, scoreShape);
    }
    const bool boolMask = mask && mask->type == ElemType::boolean;
    // This is 1/√E, for example 0.25 for E = 16. An empty last axis uses 1 instead of dividing by
    // zero.
    const float scale = e > 0 ? static_cast<float>(1.0 / std::sqrt(static_cast<double>(e))) : 1.0f;
    // One L×S score buffer is reused by every head. checkedMul refuses an L·S that does not fit.
    BudgetVector<float> scores(static_cast<std::size_t>(checkedMul(c, l, s, "the scores")));
    std::vector<std::int64_t> lead(rank - 2, 0);
    for (std::int64_t hd = 0; hd < heads; ++hd) {
        const float* qh = q.f.data() + hd * l * e;
        const float* kh = k.f.data() + hd * s * e;
        const float* vh = v.f.data() + hd * s * ev;
        float* oh = out.f.data() + hd * l * ev;
        // The product is skipped when the score matrix is empty. With E = 0, q·kᵀ is all zeros,
        // and those are written directly.
        if (l * s > 0) {
            if (e > 0) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(l),
                            static_cast<int>(s), static_cast<int>(e), scale, qh,
                            static_cast<int>(e), kh, static_cast<int>(e), 0.0f, scores.data(),
                            static_cast<int>(s));
            } else {
                std::fill(scores.begin(), scores.end(), 0.0f);
            }
        }
        // This head's mask offset is the lead counter dotted with the mask's strides for the
        // leading axes.
        std::int64_t maskBase = 0;
        for (std::size_t d = 0; d + 2 < rank; ++d)
            maskBase += lead[d] * (mask ? maskStrides[d] : 0);
        for (std::int64_t i = 0; i < l; ++i) {
            float* row = scores.data() + i * s;
            if (mask) {
                const std::int64_t at = maskBase + i * maskStrides[rank - 2];
                const std::int64_t step = maskStrides[rank - 1];
                // A boolean mask keeps entries where it is nonzero and sets the rest to -infinity,
                // which exp turns into weight 0. Other masks are added to the scores.
                if (boolMask) {
                    for (std::int64_t j = 0; j < s; ++j)
                        if (mask->i[at + j * step] == 0) row[j] = -INFINITY;
                } else if (mask->floating() && step == 1) {
                    const float* m = mask->f.data() + at;
                    for (std::int64_t j = 0; j < s; ++j) row[j] += m[j];
                } else if (mask->floating()) {
                    for (std::int64_t j = 0; j < s; ++j) row[j] += mask->f[at + j * step];
                } else {
                    for (std::int64_t j = 0; j < s; ++j)
                        row[j] += static_cast<float>(mask->i[at + j * step]);
                }
            }
            // Subtracting the row's peak makes every exponent at most 0, so exp stays in [0,1] and
            // the peak entry gives 1.
            const float peak = rowPeak(row, s);
            std::int64_t j = 0;
            // Exponentials are taken four at a time. memcpy moves them in and out of Floats4
            // without needing alignment.
            for (; j + 4 <= s; j += 4) {
                Floats4 v;
                std::memcpy(&v, row + j, sizeof v);
                v = exponential(v - peak);
                std::memcpy(row + j, &v, sizeof v);
            }
            for (; j < s; ++j) row[j] = exponential(row[j] - peak);
            // The row is summed in double, and one reciprocal is multiplied in so the row sums to
            // about 1.
            const auto inverse = static_cast<float>(1.0 / doubleRowSum(row, s));
            for (std::int64_t j = 0; j < s; ++j) row[j] *= inverse;
        }
        if (l * ev > 0) {
            if (s > 0) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(l),
                            static_cast<int>(ev), static_cast<int>(s), 1.0f, scores.data(),
                            static_cast<int>(s), vh, static_cast<int>(ev), 0.0f, oh,
                            static_cast<int>(ev));
            } else {
                // With S = 0 there is no key to weight, so the output rows are zeros.
                std::fill(oh, oh + l * ev, 0.0f);
            }
        }
        // Advances the lead counter like an odometer, last leading axis fastest, which is the
        // order the heads lie in memory. For example, lead [0,3] with shape [2,4] becomes [1,0].
        for (std::size_t d = rank - 2; d-- > 0;) {
            if (++lead[d] < q.shape[d]) break;
            lead[d] = 0;
        }
    }
    return resultsOf(std::move(out));
}

}  // namespace
}  // namespace attention

// Registers the op with its three required inputs; attn_mask is optional.
void addAttentionOps(OpTable& table) {
    table["scaled_dot_product_attention"] = {attention::scaledDotProductAttention,
                                             {"query", "key", "value"}};
}

}  // namespace platform::ml::detail
