#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// ---- layout ----

std::vector<Tensor> reshape(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    auto dims = c.ints("shape");
    Shape shape(dims.size());
    std::int64_t known = 1;
    int unknownAt = -1;
    for (std::size_t k = 0; k < dims.size(); ++k) {
        std::int64_t d = dims[k];
        if (d == 0) {
            if (c.opset() >= 17) {
                // From iOS17 a 0 takes the input's size matched from the right; one with no
                // counterpart is 1.
                const auto from = static_cast<std::int64_t>(k) +
                                  static_cast<std::int64_t>(x->shape.size()) -
                                  static_cast<std::int64_t>(dims.size());
                d = from >= 0 ? x->shape[static_cast<std::size_t>(from)] : 1;
            } else {
                if (dims.size() != x->shape.size()) {
                    c.invalid("reshape size 0 needs a shape of the input's rank");
                }
                d = x->shape[k];  // 0 keeps the input's size
            }
        }
        if (d == -1) {
            if (unknownAt >= 0) c.invalid("reshape with more than one -1");
            unknownAt = static_cast<int>(k);
            continue;
        }
        if (d < 0) c.invalid("negative reshape size");
        shape[k] = d;
        known = checkedMul(c, known, d, "the reshape size");
    }
    if (unknownAt >= 0) {
        if (known == 0 || x->count() % known != 0) c.invalid("cannot infer the -1 size");
        shape[static_cast<std::size_t>(unknownAt)] = x->count() / known;
    }
    if (elementCount(shape) != x->count()) {
        throw MLError::shapeMismatch(c.statement().label() + ": cannot reshape " +
                                     describeShape(x->shape) + " to " + describeShape(shape));
    }
    Tensor out = *x;
    out.shape = shape;
    return resultsOf(std::move(out));
}

std::vector<Tensor> transpose(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    auto perm = c.ints("perm");
    if (perm.size() != rank) c.invalid("perm must list every axis once");
    std::vector<bool> seen(rank, false);
    for (auto& p : perm) {
        p = normalizeAxis(c, p, rank);
        if (seen[p]) c.invalid("perm must list every axis once");
        seen[p] = true;
    }
    Shape outShape(rank);
    for (std::size_t k = 0; k < rank; ++k) outShape[k] = x->shape[perm[k]];
    const Shape inStrides = MultiArray::denseStrides(x->shape);
    IndexTable index(static_cast<std::size_t>(x->count()));
    std::vector<std::int64_t> idx(rank, 0);
    for (std::size_t k = 0; k < index.size(); ++k) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < rank; ++d) off += idx[d] * inStrides[perm[d]];
        index[k] = off;
        for (std::size_t d = rank; d-- > 0;) {
            if (++idx[d] < outShape[d]) break;
            idx[d] = 0;
        }
    }
    return resultsOf(pick(*x, outShape, index));
}

std::vector<Tensor> concat(const OpContext& c) {
    auto values = c.tensors("values");
    if (values.empty()) c.invalid("concat needs at least one value");
    const std::size_t rank = values[0]->shape.size();
    const auto axis = static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), rank));
    bool floating = false;
    Shape outShape = values[0]->shape;
    outShape[axis] = 0;
    for (const auto& v : values) {
        bool fits = v->shape.size() == rank;
        for (std::size_t d = 0; fits && d < rank; ++d) {
            fits = d == axis || v->shape[d] == outShape[d];
        }
        if (!fits) {
            throw MLError::shapeMismatch(c.statement().label() + ": cannot join " +
                                         describeShape(values[0]->shape) + " and " +
                                         describeShape(v->shape));
        }
        outShape[axis] = checkedAdd(c, outShape[axis], v->shape[axis], "the joined size");
        floating = floating || v->floating();
    }
    const bool interleave = c.flag("interleave", false);
    if (interleave) {
        for (const auto& v : values) {
            if (v->shape != values[0]->shape) {
                throw MLError::shapeMismatch(
                    c.statement().label() + ": interleaved values must share one shape, not " +
                    describeShape(values[0]->shape) + " and " + describeShape(v->shape));
            }
        }
    }
    Tensor out = Tensor::zeros(floating ? ElemType::fp32 : values[0]->type, outShape);
    // Integer values joined to floating ones are converted once, not once per outer block.
    std::vector<Tensor> converted;
    std::vector<const Tensor*> sources;
    converted.reserve(values.size());
    for (const auto& v : values) {
        if (floating && !v->floating()) {
            converted.push_back(asFloat(*v));
            sources.push_back(&converted.back());
        } else {
            sources.push_back(v.get());
        }
    }
    const std::int64_t outer = product(outShape, 0, axis);
    const std::int64_t inner = product(outShape, axis + 1, rank);
    std::int64_t at = 0;
    if (interleave) {  // slices alternate between the values along the axis
        const std::int64_t slices = values[0]->shape[axis];
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t j = 0; j < slices; ++j) {
                for (const Tensor* src : sources) {
                    const std::int64_t from = (o * slices + j) * inner;
                    for (std::int64_t k = 0; k < inner; ++k, ++at) {
                        if (floating) {
                            out.f[at] = src->f[from + k];
                        } else {
                            out.i[at] = src->i[from + k];
                        }
                    }
                }
            }
        }
        return resultsOf(std::move(out));
    }
    for (std::int64_t o = 0; o < outer; ++o) {
        for (const Tensor* source : sources) {
            const Tensor& src = *source;
            const std::int64_t block = src.shape[axis] * inner;
            for (std::int64_t k = 0; k < block; ++k, ++at) {
                if (floating) {
                    out.f[at] = src.f[o * block + k];
                } else {
                    out.i[at] = src.i[o * block + k];
                }
            }
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> sliceByIndex(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    auto begin = c.ints("begin");
    auto end = c.ints("end");
    auto stride = c.optionalInts("stride").value_or(std::vector<std::int64_t>(rank, 1));
    auto maskOf = [&](const char* key) {
        auto m = c.optionalInts(key).value_or(std::vector<std::int64_t>(rank, 0));
        if (m.size() != rank) c.invalid(std::string(key) + " must have one entry per axis");
        return m;
    };
    auto beginMask = maskOf("begin_mask");
    auto endMask = maskOf("end_mask");
    auto squeezeMask = maskOf("squeeze_mask");
    if (begin.size() != rank || end.size() != rank || stride.size() != rank) {
        c.invalid("begin, end and stride must have one entry per axis");
    }
    std::vector<std::int64_t> first(rank), step(rank);
    Shape sizes(rank);
    Shape outShape;
    for (std::size_t d = 0; d < rank; ++d) {
        const std::int64_t n = x->shape[d];
        const std::int64_t s = stride[d];
        if (s == 0) c.invalid("slice stride 0");
        std::int64_t b = begin[d] < 0 ? begin[d] + n : begin[d];
        std::int64_t e = end[d] < 0 ? end[d] + n : end[d];
        if (s > 0) {
            b = beginMask[d] ? 0 : std::clamp<std::int64_t>(b, 0, n);
            e = endMask[d] ? n : std::clamp<std::int64_t>(e, 0, n);
            sizes[d] = e > b ? (e - b + s - 1) / s : 0;
        } else {
            b = beginMask[d] ? n - 1 : std::clamp<std::int64_t>(b, -1, n - 1);
            e = endMask[d] ? -1 : std::clamp<std::int64_t>(e, -1, n - 1);
            sizes[d] = b > e ? (b - e - s - 1) / -s : 0;
        }
        if (squeezeMask[d]) {
            if (b < 0 || b >= n) {
                throw MLError::indexOutOfRange(c.statement().label() + ": index " +
                                               std::to_string(begin[d]) + " outside axis of size " +
                                               std::to_string(n));
            }
            sizes[d] = 1;
        } else {
            outShape.push_back(sizes[d]);
        }
        first[d] = b;
        step[d] = s;
    }
    const Shape strides = MultiArray::denseStrides(x->shape);
    const std::int64_t count = elementCount(sizes);
    IndexTable index(static_cast<std::size_t>(count));
    std::vector<std::int64_t> idx(rank, 0);
    for (std::int64_t k = 0; k < count; ++k) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < rank; ++d) off += (first[d] + idx[d] * step[d]) * strides[d];
        index[k] = off;
        for (std::size_t d = rank; d-- > 0;) {
            if (++idx[d] < sizes[d]) break;
            idx[d] = 0;
        }
    }
    return resultsOf(pick(*x, outShape, index));
}

std::vector<Tensor> expandDims(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    auto axes = c.ints("axes");
    const std::size_t outRank = x->shape.size() + axes.size();
    std::vector<bool> inserted(outRank, false);
    for (auto a : axes) {
        const auto k = static_cast<std::size_t>(normalizeAxis(c, a, outRank));
        if (inserted[k]) c.invalid("expand_dims lists an axis twice");
        inserted[k] = true;
    }
    Tensor out = *x;
    out.shape.clear();
    std::size_t from = 0;
    for (std::size_t k = 0; k < outRank; ++k)
        out.shape.push_back(inserted[k] ? 1 : x->shape[from++]);
    return resultsOf(std::move(out));
}

std::vector<Tensor> squeeze(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    std::vector<bool> drop(rank, false);
    if (auto axes = c.optionalInts("axes")) {
        for (auto a : *axes) {
            const auto k = static_cast<std::size_t>(normalizeAxis(c, a, rank));
            if (x->shape[k] != 1)
                c.invalid("cannot squeeze axis " + std::to_string(a) + " of size " +
                          std::to_string(x->shape[k]));
            drop[k] = true;
        }
    } else {
        for (std::size_t k = 0; k < rank; ++k) drop[k] = x->shape[k] == 1;
    }
    Tensor out = *x;
    out.shape.clear();
    for (std::size_t k = 0; k < rank; ++k) {
        if (!drop[k]) out.shape.push_back(x->shape[k]);
    }
    return resultsOf(std::move(out));
}

}  // namespace

void addLayoutOps(OpTable& table) {
    table["reshape"] = {reshape, {"x", "shape"}};
    table["transpose"] = {transpose, {"x", "perm"}};
    table["concat"] = {concat, {"values", "axis"}};
    table["slice_by_index"] = {sliceByIndex, {"x", "begin", "end"}};
    table["expand_dims"] = {expandDims, {"x", "axes"}};
    table["squeeze"] = {squeeze, {"x"}};
}

}  // namespace platform::ml::detail
