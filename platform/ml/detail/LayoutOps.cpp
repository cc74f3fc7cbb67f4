/*
 * Implements the tensor layout operations (reshape, transpose, concat, slicing, expand/squeeze,
 * split, stack, tile, reverse, sliding windows and a narrow einsum), each taking an OpContext and
 * returning its result tensors. Each op checks its attributes, reporting bad ones through
 * c.invalid or by throwing MLError, and then works out the output shape. Data then moves by one of
 * three routes: contiguous runs copied with copyLayoutRun, strided walks through gatherStrided, or
 * per-element offset tables from mappedLayoutOffsets applied with pick. reshape, expand_dims and
 * squeeze only relabel the shape, through reshaped, which can take over the input's storage
 * instead of copying it. addLayoutOps binds every op to its name; selectSlice,
 * SliceSelection::offsets and permutedOffsets are shared with other op files.
 */
#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// ---- layout ----

// Copies count elements from src at `from` to out at `to` (both of one kind: float or integer).
void copyLayoutRun(Tensor& out, std::int64_t to, const Tensor& src, std::int64_t from,
                   std::int64_t count) {
    // A zero-length run copies nothing; this happens for an empty part in split. The float or
    // integer buffer is chosen by out alone, so callers convert integer sources with asFloat
    // before mixing them into a float output.
    if (count <= 0) return;
    if (out.floating()) {
        std::copy_n(src.f.begin() + from, count, out.f.begin() + to);
    } else {
        std::copy_n(src.i.begin() + from, count, out.i.begin() + to);
    }
}

// x with another shape: its storage taken over when nothing reads x later, else copied.
Tensor reshaped(const OpContext& c, TensorPtr x, Shape shape) {
    Tensor out;
    x.reset();  // so that a value no one else holds can be taken
    // When takeable yields nothing, the else branch copies the input instead, so the input is left
    // untouched for its other readers.
    if (Tensor* own = c.takeable("x")) {
        out = std::move(*own);
    } else {
        out = *c.tensor("x");
    }
    // The element count is not checked here. reshape checks it itself, and expand_dims and squeeze
    // only add or drop axes of size 1, which keeps the count unchanged.
    out.shape = std::move(shape);
    return out;
}

std::vector<Tensor> reshape(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    auto dims = c.ints("shape");
    Shape shape(dims.size());
    // Holds the product of every explicit size, with the single -1 left out, so the missing size
    // can later be found by division.
    std::int64_t known = 1;
    int unknownAt = -1;
    for (std::size_t k = 0; k < dims.size(); ++k) {
        std::int64_t d = dims[k];
        // Example with opset 17 or later: for x of shape [2,3,4] and dims [0,-1], the 0 at k=0
        // maps to input axis 0+3-2=1 and becomes 3. The -1 is then 24/3=8, giving [3,8].
        if (d == 0) {
            if (c.opset() >= 17) {
                // From iOS17 a 0 takes the input's size matched from the right; one with no
                // counterpart is 1.
                const auto from = static_cast<std::int64_t>(k) +
                                  static_cast<std::int64_t>(x->shape.size()) -
                                  static_cast<std::int64_t>(dims.size());
                d = from >= 0 ? x->shape[static_cast<std::size_t>(from)] : 1;
            } else {
                // Before that opset, a 0 copies the size at the same position, so the target must
                // have the input's rank.
                if (dims.size() != x->shape.size()) {
                    c.invalid("reshape size 0 needs a shape of the input's rank");
                }
                d = x->shape[k];  // 0 keeps the input's size
            }
        }
        // The -1 slot stays 0 in shape and is left out of known until it is filled in after the
        // loop.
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
        // The known==0 test prevents division by zero, for example when an explicit 0 size is
        // combined with -1. A count of 24 with known=5 is rejected because 24 is not a multiple of
        // 5.
        if (known == 0 || x->count() % known != 0) c.invalid("cannot infer the -1 size");
        shape[static_cast<std::size_t>(unknownAt)] = x->count() / known;
    }
    // Catches explicit sizes whose product differs from the input's count, for example [2,3,4] to
    // [5,5].
    if (elementCount(shape) != x->count()) {
        throw MLError::shapeMismatch(c.statement().label() + ": cannot reshape " +
                                     describeShape(x->shape) + " to " + describeShape(shape));
    }
    return resultsOf(reshaped(c, std::move(x), std::move(shape)));
}

std::vector<Tensor> transpose(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    auto perm = c.ints("perm");
    if (perm.size() != rank) c.invalid("perm must list every axis once");
    std::vector<bool> seen(rank, false);
    // Axes are normalized first, so negative entries count from the end. Since perm has rank
    // entries and none repeats, it is a full permutation.
    for (auto& p : perm) {
        p = normalizeAxis(c, p, rank);
        if (seen[p]) c.invalid("perm must list every axis once");
        seen[p] = true;
    }
    Shape outShape(rank);
    Shape strides(rank);
    // Output axis k walks input axis perm[k] with that axis's stride. Example: shape [2,3] has
    // strides [3,1]; perm [1,0] gives outShape [3,2] and strides [1,3], a view walked from offset
    // 0.
    const Shape inStrides = MultiArray::denseStrides(x->shape);
    for (std::size_t k = 0; k < rank; ++k) {
        outShape[k] = x->shape[perm[k]];
        strides[k] = inStrides[perm[k]];
    }
    return resultsOf(gatherStrided(*x, std::move(outShape), 0, strides));
}

std::vector<Tensor> concat(const OpContext& c) {
    auto values = c.tensors("values");
    if (values.empty()) c.invalid("concat needs at least one value");
    const std::size_t rank = values[0]->shape.size();
    const auto axis = static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), rank));
    bool floating = false;
    // The output takes the first value's shape with the join axis reset to 0. The loop then adds
    // the axis length of every value, the first one included.
    Shape outShape = values[0]->shape;
    outShape[axis] = 0;
    for (const auto& v : values) {
        // Every value must have the same rank and match on every axis except the join axis.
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
        // If any value is floating, the whole result is fp32; otherwise it keeps the first value's
        // type.
        floating = floating || v->floating();
    }
    const bool interleave = c.flag("interleave", false);
    // Interleaving pairs slices one-to-one, so every value needs exactly the first value's shape,
    // not just the same non-axis sizes.
    if (interleave) {
        for (const auto& v : values) {
            if (v->shape != values[0]->shape) {
                throw MLError::shapeMismatch(
                    c.statement().label() + ": interleaved values must share one shape, not " +
                    describeShape(values[0]->shape) + " and " + describeShape(v->shape));
            }
        }
    }
    Tensor out = Tensor::unset(floating ? ElemType::fp32 : values[0]->type, outShape);
    // Integer values joined to floating ones are converted once, not once per outer block.
    std::vector<Tensor> converted;
    std::vector<const Tensor*> sources;
    // Reserving space for every value keeps converted from reallocating, so the pointers taken
    // from converted.back() stay valid while later values are pushed.
    converted.reserve(values.size());
    for (const auto& v : values) {
        if (floating && !v->floating()) {
            converted.push_back(asFloat(*v));
            sources.push_back(&converted.back());
        } else {
            sources.push_back(v.get());
        }
    }
    // outer is the product of the sizes before the axis and inner the product after it. One outer
    // index covers a contiguous block of axis length times inner elements in each value.
    const std::int64_t outer = product(outShape, 0, axis);
    const std::int64_t inner = product(outShape, axis + 1, rank);
    std::int64_t at = 0;
    if (interleave) {  // slices alternate between the values along the axis
        // Example: two values of shape [2,3] on axis 1 give outer=2, slices=3, inner=1. Each
        // output row becomes a0,b0,a1,b1,a2,b2, and the output shape is [2,6].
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
            // Without interleaving, each outer index takes a whole contiguous block from each
            // source in turn. For [2,3] and [2,1] on axis 1, each output row gets 3 elements from
            // the first value, then 1 from the second.
            const std::int64_t block = source->shape[axis] * inner;
            copyLayoutRun(out, at, *source, o * block, block);
            at += block;
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> sliceByIndex(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const SliceSelection slice = selectSlice(c, x->shape);
    // An empty selection returns a tensor of the output shape at once, before any offset is
    // computed.
    if (elementCount(slice.sizes) == 0) return resultsOf(Tensor::unset(x->type, slice.outShape));
    // The slice is a strided view of x: squeezed axes are of size 1 and drop out of the walk.
    const Shape inStrides = MultiArray::denseStrides(x->shape);
    std::int64_t offset = 0;
    Shape strides(x->shape.size());
    for (std::size_t d = 0; d < x->shape.size(); ++d) {
        // offset points at the first selected element. Each stride is the axis step times the
        // dense stride, so a negative step walks backwards. Example: shape [5], begin 4, step -2
        // gives offset 4 and stride -2, selecting elements 4, 2 and 0.
        offset += slice.first[d] * inStrides[d];
        strides[d] = slice.step[d] * inStrides[d];
    }
    Tensor out = gatherStrided(*x, slice.sizes, offset, strides);
    // slice.sizes keeps each squeezed axis as size 1, while outShape leaves it out, so swapping
    // the shape keeps the element count.
    out.shape = slice.outShape;
    return resultsOf(std::move(out));
}

std::vector<Tensor> expandDims(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    auto axes = c.ints("axes");
    // The axes are positions in the output, so they are normalized against the output rank.
    // Example: x [2,3] with axes [0,-1] gives rank 4, ones at positions 0 and 3, and shape
    // [1,2,3,1].
    const std::size_t outRank = x->shape.size() + axes.size();
    std::vector<bool> inserted(outRank, false);
    for (auto a : axes) {
        const auto k = static_cast<std::size_t>(normalizeAxis(c, a, outRank));
        if (inserted[k]) c.invalid("expand_dims lists an axis twice");
        inserted[k] = true;
    }
    Shape shape;
    std::size_t from = 0;
    // from walks the input sizes in order, filling every position not marked as inserted.
    for (std::size_t k = 0; k < outRank; ++k) shape.push_back(inserted[k] ? 1 : x->shape[from++]);
    return resultsOf(reshaped(c, std::move(x), std::move(shape)));
}

std::vector<Tensor> squeeze(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    std::vector<bool> drop(rank, false);
    // Listed axes must have size 1, and repeating an axis only marks it again. With no axes given,
    // every size-1 axis is dropped, so [1,3,1] becomes [3] and an all-ones shape becomes rank 0.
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
    Shape shape;
    for (std::size_t k = 0; k < rank; ++k) {
        if (!drop[k]) shape.push_back(x->shape[k]);
    }
    return resultsOf(reshaped(c, std::move(x), std::move(shape)));
}

std::vector<Tensor> split(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->shape.empty()) c.invalid("split needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), x->shape.size()));
    const std::int64_t length = x->shape[axis];
    std::vector<std::int64_t> sizes;
    // Explicit sizes must be non-negative and add up to the axis length, so zero-size parts are
    // allowed.
    if (auto given = c.optionalInts("split_sizes")) {
        sizes = *given;
        std::int64_t total = 0;
        for (auto s : sizes) {
            if (s < 0) c.invalid("split size " + std::to_string(s) + " is negative");
            total += s;
        }
        if (total != length) {
            c.invalid("split sizes add up to " + std::to_string(total) + ", not the axis length " +
                      std::to_string(length));
        }
    } else {
        // num_splits defaults to the number of results the statement declares. An axis of 6 with 3
        // results gives sizes [2,2,2].
        const std::int64_t parts =
            c.intScalar("num_splits", static_cast<std::int64_t>(c.statement().results.size()));
        if (parts <= 0 || length % parts != 0) {
            c.invalid("cannot split an axis of " + std::to_string(length) + " into " +
                      std::to_string(parts) + " equal parts");
        }
        sizes.assign(static_cast<std::size_t>(parts), length / parts);
    }
    // Rejects an empty split_sizes list, which would otherwise pass the sum check on an axis of
    // length 0.
    if (sizes.empty()) c.invalid("split into no parts");
    const std::int64_t outer = product(x->shape, 0, axis);
    const std::int64_t inner = product(x->shape, axis + 1, x->shape.size());
    std::vector<Tensor> out;
    out.reserve(sizes.size());
    std::int64_t offset = 0;
    for (auto size : sizes) {
        Shape shape = x->shape;
        shape[axis] = size;
        Tensor part = Tensor::unset(x->type, shape);
        for (std::int64_t o = 0; o < outer; ++o) {
            // For part size s, each outer block goes to o*s*inner in the part and comes from
            // (o*length+offset)*inner in x. Example: x [2,6] split into [2,4] on axis 1 copies the
            // second part from elements 2 and 8.
            copyLayoutRun(part, o * size * inner, *x, (o * length + offset) * inner, size * inner);
        }
        offset += size;
        out.push_back(std::move(part));
    }
    return out;
}

std::vector<Tensor> stack(const OpContext& c) {
    auto values = c.tensors("values");
    if (values.empty()) c.invalid("stack needs at least one value");
    const Shape& shape = values[0]->shape;
    // The new axis may go after the last one, so the axis is normalized against rank+1.
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), shape.size() + 1));
    bool floating = false;
    for (const auto& v : values) {
        // Every value must have exactly the first value's shape.
        if (v->shape != shape) {
            throw MLError::shapeMismatch(c.statement().label() + ": cannot stack " +
                                         describeShape(shape) + " and " + describeShape(v->shape));
        }
        floating = floating || v->floating();
    }
    Shape outShape = shape;
    outShape.insert(outShape.begin() + static_cast<std::ptrdiff_t>(axis),
                    static_cast<std::int64_t>(values.size()));
    (void)elementCount(outShape);
    const ElemType type = floating ? ElemType::fp32 : values[0]->type;
    Tensor out = Tensor::unset(type, outShape);
    const std::int64_t outer = product(shape, 0, axis);
    // inner is the number of elements in one value below the new axis, so each value adds one
    // contiguous slab of inner elements per outer index.
    const std::int64_t inner = product(shape, axis, shape.size());
    const auto count = static_cast<std::int64_t>(values.size());
    for (std::int64_t v = 0; v < count; ++v) {
        const Tensor* src = values[static_cast<std::size_t>(v)].get();
        // converted is declared inside the loop, so an integer value turned to float lives only
        // while its slabs are copied.
        Tensor converted;
        if (floating && !src->floating()) {
            converted = asFloat(*src);
            src = &converted;
        }
        for (std::int64_t o = 0; o < outer; ++o) {
            // Slabs of different values alternate under each outer index. Example: two [2,3]
            // values on axis 1 give outer=2, inner=3 and output [2,2,3]; slab (o,v) starts at
            // (o*2+v)*3.
            copyLayoutRun(out, (o * count + v) * inner, *src, o * inner, inner);
        }
    }
    return resultsOf(std::move(out));
}

// Offsets into x of the elements of an output of outShape, where each output coordinate maps
// to an input one by `source(axis, coordinate)`.
template <class F>
IndexTable mappedLayoutOffsets(const Shape& inShape, const Shape& outShape, F source) {
    const std::size_t rank = outShape.size();
    // Strides come from the input shape, so source must return coordinates inside the input's
    // sizes.
    const Shape strides = MultiArray::denseStrides(inShape);
    IndexTable index(static_cast<std::size_t>(elementCount(outShape)));
    std::vector<std::int64_t> idx(rank, 0);
    // idx counts output coordinates in row-major order. The reverse loop increments the last axis
    // and carries into earlier axes when one wraps to 0.
    for (std::size_t k = 0; k < index.size(); ++k) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < rank; ++d) off += source(d, idx[d]) * strides[d];
        index[k] = off;
        for (std::size_t d = rank; d-- > 0;) {
            if (++idx[d] < outShape[d]) break;
            idx[d] = 0;
        }
    }
    return index;
}

std::vector<Tensor> tile(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const auto reps = c.ints("reps");
    // reps needs one entry per axis, each at least 1. Every output size is the input size times
    // its rep.
    if (reps.size() != x->shape.size()) c.invalid("reps must have one entry per axis");
    Shape outShape(reps.size());
    for (std::size_t d = 0; d < reps.size(); ++d) {
        if (reps[d] < 1) c.invalid("reps must be 1 or more, not " + std::to_string(reps[d]));
        outShape[d] = checkedMul(c, x->shape[d], reps[d], "the tiled size");
    }
    (void)elementCount(outShape);
    const Shape& in = x->shape;
    // Each output coordinate wraps back onto the input. Example: x of shape [2] with reps [3]
    // gives shape [6] and offsets 0,1,0,1,0,1.
    auto source = [&](std::size_t d, std::int64_t i) { return i % in[d]; };
    return resultsOf(pick(*x, outShape, mappedLayoutOffsets(in, outShape, source)));
}

std::vector<Tensor> reverse(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    // With no axes given, every axis is reversed. Listing an axis twice still reverses it only
    // once.
    std::vector<bool> flip(rank, true);
    if (auto axes = c.optionalInts("axes")) {
        flip.assign(rank, false);
        for (auto a : *axes) flip[static_cast<std::size_t>(normalizeAxis(c, a, rank))] = true;
    }
    const Shape& in = x->shape;
    // Coordinate i on a flipped axis reads in[d]-1-i; for an axis of 3, output 0 reads input 2.
    auto source = [&](std::size_t d, std::int64_t i) { return flip[d] ? in[d] - 1 - i : i; };
    return resultsOf(pick(*x, in, mappedLayoutOffsets(in, in, source)));
}

std::vector<Tensor> sliceBySize(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    auto begin = c.ints("begin");
    auto size = c.ints("size");
    if (begin.size() != rank || size.size() != rank) {
        c.invalid("begin and size must have one entry per axis");
    }
    Shape outShape(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        const std::int64_t n = x->shape[d];
        // A negative begin counts from the end, and a size of -1 runs to the end of the axis.
        // Example: n=5, begin -2, size -1 gives b=3 and s=2, selecting elements 3 and 4.
        const std::int64_t b = begin[d] < 0 ? begin[d] + n : begin[d];
        const std::int64_t s = size[d] == -1 ? n - b : size[d];
        // The begin must lie in [0,n] and the run must fit in the rest of the axis. The error
        // message quotes the values as given, before adjustment.
        if (b < 0 || b > n || s < 0 || s > n - b) {
            throw MLError::indexOutOfRange(
                c.statement().label() + ": slice of " + std::to_string(size[d]) + " from " +
                std::to_string(begin[d]) + " outside axis of size " + std::to_string(n));
        }
        begin[d] = b;
        outShape[d] = s;
    }
    auto source = [&](std::size_t d, std::int64_t i) { return begin[d] + i; };
    return resultsOf(pick(*x, outShape, mappedLayoutOffsets(x->shape, outShape, source)));
}

std::vector<Tensor> slidingWindows(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->shape.empty()) c.invalid("sliding_windows needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), x->shape.size()));
    const std::int64_t size = c.intScalar("size", 0);
    const std::int64_t stride = c.intScalar("stride", 1);
    const std::int64_t length = x->shape[axis];
    if (size < 1 || stride < 1 || size > length) {
        c.invalid("windows of " + std::to_string(size) + " by " + std::to_string(stride) +
                  " do not fit an axis of " + std::to_string(length));
    }
    // Counts the window starts that fit. Example: length 7, size 3, stride 2 gives 3 windows,
    // starting at 0, 2 and 4.
    const std::int64_t windows = (length - size) / stride + 1;
    Shape outShape = x->shape;
    outShape[axis] = windows;
    // The axis becomes the window count, and a new axis holding the window length is inserted
    // right after it.
    outShape.insert(outShape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, size);
    (void)elementCount(outShape);
    const std::int64_t outer = product(x->shape, 0, axis);
    const std::int64_t inner = product(x->shape, axis + 1, x->shape.size());
    Tensor out = Tensor::unset(x->type, outShape);
    std::int64_t at = 0;
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t w = 0; w < windows; ++w) {
            // A window spans size*inner contiguous input elements. Windows are copied one by one,
            // so overlapping ones (stride below size) repeat data.
            copyLayoutRun(out, at, *x, (o * length + w * stride) * inner, size * inner);
            at += size * inner;
        }
    }
    return resultsOf(std::move(out));
}

// einsum in its two forms that stay einsum after conversion: "nchw,nwhu->nchu" and
// "chw,whu->chu" (any letters in that pattern); n and h broadcast when 1.
std::vector<Tensor> einsum(const OpContext& c) {
    auto values = c.tensors("values");
    if (values.size() != 2) c.invalid("einsum takes two values");
    std::string equation;
    // Spaces are removed, so "chw, whu -> chu" is read as "chw,whu->chu".
    for (char ch : c.text("equation", "")) {
        if (ch != ' ') equation += ch;
    }
    const auto comma = equation.find(',');
    const auto arrow = equation.find("->");
    bool known = comma != std::string::npos && arrow != std::string::npos && comma < arrow;
    std::string a, b, r;
    if (known) {
        a = equation.substr(0, comma);
        b = equation.substr(comma + 1, arrow - comma - 1);
        r = equation.substr(arrow + 2);
        const std::size_t rank = a.size();
        // All three terms must have the same length, 3 or 4.
        known = (rank == 3 || rank == 4) && b.size() == rank && r.size() == rank;
        if (known) {
            const std::size_t o = rank - 3;  // letters: [n] c h w, [n] w h u, [n] c h u
            // For rank 3 there is no batch letter, so o is 0 and n is unused.
            const char n = o ? a[0] : 0, ch = a[o], h = a[o + 1], w = a[o + 2], u = b[o + 2];
            known = (!o || (b[0] == n && r[0] == n)) && b[o] == w && b[o + 1] == h && r[o] == ch &&
                    r[o + 1] == h && r[o + 2] == u;
            // The letters must be distinct lowercase characters. Example: "chw,whc->chc" fails
            // because u repeats c, while "bchw,bwhu->bchu" passes.
            const std::string letters = std::string(o ? 1 : 0, n) + ch + h + w + u;
            for (std::size_t i = 0; known && i < letters.size(); ++i) {
                known = std::islower(static_cast<unsigned char>(letters[i])) &&
                        letters.find(letters[i], i + 1) == std::string::npos;
            }
        }
    }
    if (!known) c.invalid("einsum equation '" + equation + "' is not one this runtime runs");
    const std::size_t rank = a.size();
    // Both operands are read as float, so the result is always fp32 whatever the input types.
    const Tensor x = asFloat(*values[0]);
    const Tensor y = asFloat(*values[1]);
    if (x.shape.size() != rank || y.shape.size() != rank) {
        throw MLError::shapeMismatch(c.statement().label() + ": einsum '" + equation +
                                     "' does not fit " + describeShape(x.shape) + " and " +
                                     describeShape(y.shape));
    }
    Shape xs = x.shape;
    Shape ys = y.shape;
    // A rank-3 case gets a leading axis of size 1, so one four-axis loop serves both forms; that
    // axis is removed from the output again below.
    if (rank == 3) {
        xs.insert(xs.begin(), 1);
        ys.insert(ys.begin(), 1);
    }
    auto joined = [&](std::int64_t p, std::int64_t q) {
        // Two sizes fit if they are equal or one of them is 1, and the result takes the size that
        // is not 1.
        if (p != q && p != 1 && q != 1) {
            throw MLError::shapeMismatch(c.statement().label() + ": einsum operands " +
                                         describeShape(x.shape) + " and " + describeShape(y.shape) +
                                         " do not fit");
        }
        return p == 1 ? q : p;
    };
    const std::int64_t N = joined(xs[0], ys[0]);
    const std::int64_t H = joined(xs[2], ys[2]);
    // C and W are taken from x and U from y. The summed axis W must match y's axis 1.
    const std::int64_t C = xs[1], W = xs[3], U = ys[3];
    if (ys[1] != W) {
        throw MLError::shapeMismatch(c.statement().label() + ": einsum sums axes of " +
                                     std::to_string(W) + " and " + std::to_string(ys[1]));
    }
    Shape outShape{N, C, H, U};
    if (rank == 3) outShape.erase(outShape.begin());
    Tensor out = Tensor::unset(ElemType::fp32, outShape);
    for (std::int64_t n = 0; n < N; ++n) {
        // An operand whose batch or h size is 1 always reads index 0 on that axis, which gives the
        // broadcast.
        const std::int64_t xn = xs[0] == 1 ? 0 : n;
        const std::int64_t yn = ys[0] == 1 ? 0 : n;
        for (std::int64_t ci = 0; ci < C; ++ci) {
            for (std::int64_t hi = 0; hi < H; ++hi) {
                const std::int64_t xh = xs[2] == 1 ? 0 : hi;
                const std::int64_t yh = ys[2] == 1 ? 0 : hi;
                // Each operand is indexed with its own h size (xs[2] or ys[2]), which can be 1
                // while the output's H is larger.
                const float* row = x.f.data() + ((xn * C + ci) * xs[2] + xh) * W;
                for (std::int64_t ui = 0; ui < U; ++ui) {
                    // The dot product over w is summed in double and narrowed to float once per
                    // output element.
                    double sum = 0;
                    for (std::int64_t wi = 0; wi < W; ++wi) {
                        sum += static_cast<double>(row[wi]) *
                               y.f[((yn * W + wi) * ys[2] + yh) * U + ui];
                    }
                    out.f[((n * C + ci) * H + hi) * U + ui] = static_cast<float>(sum);
                }
            }
        }
    }
    return resultsOf(std::move(out));
}

}  // namespace

SliceSelection selectSlice(const OpContext& c, const Shape& shape) {
    const std::size_t rank = shape.size();
    auto begin = c.ints("begin");
    auto end = c.ints("end");
    // Stride defaults to 1 and each mask defaults to 0 on every axis; any mask that is given needs
    // one entry per axis.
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
    SliceSelection sel;
    sel.first.resize(rank);
    sel.step.resize(rank);
    sel.sizes.resize(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        const std::int64_t n = shape[d];
        const std::int64_t s = stride[d];
        if (s == 0) c.invalid("slice stride 0");
        // A negative begin or end counts from the end of the axis before it is clamped.
        std::int64_t b = begin[d] < 0 ? begin[d] + n : begin[d];
        std::int64_t e = end[d] < 0 ? end[d] + n : end[d];
        if (s > 0) {
            b = beginMask[d] ? 0 : std::clamp<std::int64_t>(b, 0, n);
            e = endMask[d] ? n : std::clamp<std::int64_t>(e, 0, n);
            // Positive stride: begin and end are clamped to [0,n], and the size is the ceiling of
            // (e-b)/s. Example: n=10, b=1, e=8, s=3 gives 3 elements, 1, 4 and 7.
            sel.sizes[d] = e > b ? (e - b + s - 1) / s : 0;
        } else {
            // Negative stride: the clamp range is [-1,n-1], where -1 means before the first
            // element. Example: n=5 with both masks and s=-1 gives b=4, e=-1 and size 5, walking 4
            // down to 0.
            b = beginMask[d] ? n - 1 : std::clamp<std::int64_t>(b, -1, n - 1);
            e = endMask[d] ? -1 : std::clamp<std::int64_t>(e, -1, n - 1);
            sel.sizes[d] = b > e ? (b - e - s - 1) / -s : 0;
        }
        // A squeezed axis takes the one element at b and ignores end. It stays as size 1 in sizes
        // but is left out of outShape.
        if (squeezeMask[d]) {
            if (b < 0 || b >= n) {
                throw MLError::indexOutOfRange(c.statement().label() + ": index " +
                                               std::to_string(begin[d]) + " outside axis of size " +
                                               std::to_string(n));
            }
            sel.sizes[d] = 1;
        } else {
            sel.outShape.push_back(sel.sizes[d]);
        }
        sel.first[d] = b;
        sel.step[d] = s;
    }
    return sel;
}

IndexTable SliceSelection::offsets(const Shape& shape) const {
    const std::size_t rank = shape.size();
    const Shape strides = MultiArray::denseStrides(shape);
    const std::int64_t count = elementCount(sizes);
    IndexTable index(static_cast<std::size_t>(count));
    std::vector<std::int64_t> idx(rank, 0);
    // Row-major walk over the selected coordinates. Coordinate idx on axis d reads input position
    // first+idx*step, scaled by the dense stride; squeezed axes have size 1, so their idx stays 0.
    for (std::int64_t k = 0; k < count; ++k) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < rank; ++d) off += (first[d] + idx[d] * step[d]) * strides[d];
        index[k] = off;
        for (std::size_t d = rank; d-- > 0;) {
            if (++idx[d] < sizes[d]) break;
            idx[d] = 0;
        }
    }
    return index;
}

// perm must be a valid permutation of the axes, because its entries index shape and inStrides
// unchecked. Entry k of the table is the input offset of the kth element of the transposed output,
// in row-major order.
IndexTable permutedOffsets(const Shape& shape, const std::vector<std::int64_t>& perm) {
    const std::size_t rank = shape.size();
    const Shape inStrides = MultiArray::denseStrides(shape);
    Shape outShape(rank);
    for (std::size_t k = 0; k < rank; ++k) outShape[k] = shape[perm[k]];
    IndexTable index(static_cast<std::size_t>(elementCount(shape)));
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
    return index;
}

// Registers each handler under its op name with a list of input names. Inputs read only through
// optional accessors, such as split_sizes, stride or squeeze's axes, do not appear in these lists.
void addLayoutOps(OpTable& table) {
    table["reshape"] = {reshape, {"x", "shape"}};
    table["transpose"] = {transpose, {"x", "perm"}};
    table["concat"] = {concat, {"values", "axis"}};
    table["slice_by_index"] = {sliceByIndex, {"x", "begin", "end"}};
    table["expand_dims"] = {expandDims, {"x", "axes"}};
    table["squeeze"] = {squeeze, {"x"}};
    table["split"] = {split, {"x"}};
    table["stack"] = {stack, {"values"}};
    table["tile"] = {tile, {"x", "reps"}};
    table["reverse"] = {reverse, {"x"}};
    table["slice_by_size"] = {sliceBySize, {"x", "begin", "size"}};
    table["sliding_windows"] = {slidingWindows, {"x", "axis", "size"}};
    table["einsum"] = {einsum, {"values", "equation"}};
}

}  // namespace platform::ml::detail
