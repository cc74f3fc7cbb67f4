/*
 * Implements the pad operation: each axis gets elements added before and after it, filled with a
 * constant, a mirror of the interior, or copies of the edge element. pad validates the mode and
 * amounts, builds one AxisPad per axis along with the output shape, and fill then writes the
 * output row by row along the last axis. checkConstants runs the same mode and pad checks when
 * those inputs are known ahead of execution. addPaddingOps registers both under "pad".
 */
#include <algorithm>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"
#include "ml/detail/OpSupport.hpp"

namespace platform::ml::detail {

namespace padding {
namespace {

// One axis: which input position an output position copies, or -1 for the constant.
struct AxisPad {
    std::int64_t size = 0;
    std::int64_t before = 0;
    int mode = 0;  // 0 constant, 1 reflect, 2 replicate

    // Maps output position o to an input position. With size 4 and before 2, reflect sends o = 0
    // (i = -2) to 2 and o = 6 (i = 4) to 2 * 3 - 4 = 2, while replicate sends them to 0 and 3.
    std::int64_t source(std::int64_t o) const {
        const std::int64_t i = o - before;
        if (i >= 0 && i < size) return i;
        if (mode == 0) return -1;
        if (mode == 1) return i < 0 ? -i : 2 * (size - 1) - i;
        return i < 0 ? 0 : size - 1;
    }
};

template <class T>
void fill(const BudgetVector<T>& in, BudgetVector<T>& out, const Shape& inShape,
          const Shape& outShape, const std::vector<AxisPad>& axes, T value) {
    const std::size_t rank = inShape.size();
    const Shape strides = MultiArray::denseStrides(inShape);
    const std::int64_t rowLength = outShape[rank - 1];
    // rows counts the output rows along the last axis. A zero row length leaves no rows and avoids
    // dividing by zero.
    const std::int64_t rows = rowLength > 0 ? elementCount(outShape) / rowLength : 0;
    const AxisPad& last = axes[rank - 1];
    std::vector<std::int64_t> idx(rank, 0);
    T* dst = out.data();
    // idx holds the output position on every axis but the last and is advanced like an odometer
    // after each row. base is that row's start in the dense input.
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t base = 0;
        bool constant = false;
        for (std::size_t d = 0; d + 1 < rank; ++d) {
            const std::int64_t i = axes[d].source(idx[d]);
            // base may take a -1 step here, but it is read only when no outer axis reported the
            // constant.
            if (i < 0) constant = true;
            base += i * strides[d];
        }
        // Only constant mode reports -1, so only there is a row that falls in any outer axis's
        // padding filled entirely with the value.
        if (constant) {
            std::fill(dst, dst + rowLength, value);
        } else {
            const T* src = in.data() + base;
            // Output positions [lo, hi) of the last axis copy the input row unchanged, since
            // source(o) is o - before there. The head and tail go through source or take the
            // constant.
            const std::int64_t lo = std::min(last.before, rowLength);
            const std::int64_t hi = std::min(last.before + last.size, rowLength);
            for (std::int64_t o = 0; o < lo; ++o)
                dst[o] = last.mode == 0 ? value : src[last.source(o)];
            std::copy(src, src + (hi - lo), dst + lo);
            for (std::int64_t o = hi; o < rowLength; ++o)
                dst[o] = last.mode == 0 ? value : src[last.source(o)];
        }
        dst += rowLength;
        // Steps the odometer from the second-to-last axis outward, resetting each axis that wraps.
        for (std::size_t d = rank - 1; d-- > 0;) {
            if (++idx[d] < outShape[d]) break;
            idx[d] = 0;
        }
    }
}

std::string modeOf(const OpContext& c) {
    const std::string mode = c.text("mode", "constant");
    if (mode != "constant" && mode != "reflect" && mode != "replicate") {
        c.invalid("unknown padding mode '" + mode + "'");
    }
    return mode;
}

void checkPads(const OpContext& c, const std::vector<std::int64_t>& pads) {
    if (pads.size() % 2 != 0) c.invalid("pad has an odd count, " + std::to_string(pads.size()));
    for (auto p : pads) {
        if (p < 0) c.invalid("pad must not be negative, not " + std::to_string(p));
    }
}

void checkConstants(const OpContext& c) {
    if (c.known("mode")) (void)modeOf(c);
    if (c.known("pad")) checkPads(c, c.ints("pad"));
}

std::vector<Tensor> pad(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const auto pads = c.ints("pad");
    const std::string mode = modeOf(c);
    checkPads(c, pads);
    const std::size_t rank = x->shape.size();
    if (pads.size() > 2 * rank) {
        c.invalid("pad has " + std::to_string(pads.size()) + " entries for rank " +
                  std::to_string(rank));
    }
    // Pads pair up as (before, after) for the last pads.size() / 2 axes. With rank 4 and {1, 1, 2,
    // 2}, axis 2 gets 1 and 1 and axis 3 gets 2 and 2, while axes 0 and 1 stay unpadded.
    const std::size_t first = rank - pads.size() / 2;
    const int modeIndex = mode == "constant" ? 0 : mode == "reflect" ? 1 : 2;
    std::vector<AxisPad> axes(rank);
    Shape outShape = x->shape;
    for (std::size_t d = 0; d < rank; ++d) {
        const std::int64_t before = d < first ? 0 : pads[2 * (d - first)];
        const std::int64_t after = d < first ? 0 : pads[2 * (d - first) + 1];
        const std::int64_t size = x->shape[d];
        const std::string where =
            " along axis " + std::to_string(d) + " of size " + std::to_string(size);
        // Reflect may pad at most size - 1 per side, because the edge element is not repeated. Any
        // reflect padding on an axis of size 1 is therefore refused.
        if (modeIndex == 1 && (before > 0 || after > 0) &&
            (before > size - 1 || after > size - 1)) {
            c.invalid("reflect padding of " + std::to_string(std::max(before, after)) + where +
                      " would repeat the edge");
        }
        if (modeIndex == 2 && size == 0 && before + after > 0) {
            c.invalid("replicate padding" + where + " has no edge to repeat");
        }
        // Padded sizes go through checkedAdd and are then bounded by kMaxDimension.
        outShape[d] =
            checkedAdd(c, checkedAdd(c, size, before, "the padded size"), after, "the padded size");
        if (outShape[d] > kMaxDimension) c.invalid("the padded size" + where + " is too large");
        axes[d] = {size, before, modeIndex};
    }
    const double value = c.number("constant_val", 0.0);
    Tensor out = Tensor::unset(x->type, outShape);
    // A rank-0 input gets past the count check only with empty pads, so it passes through
    // unchanged.
    if (rank == 0) {
        out = *x;
    } else if (x->floating()) {
        // The constant is rounded to the floating element type, or converted to int32 for integer
        // tensors.
        fill(x->f, out.f, x->shape, outShape, axes, roundedTo(x->type, static_cast<float>(value)));
    } else {
        fill(x->i, out.i, x->shape, outShape, axes, static_cast<std::int32_t>(value));
    }
    return resultsOf(std::move(out));
}

}  // namespace
}  // namespace padding

void addPaddingOps(OpTable& table) {
    table["pad"] = {padding::pad, {"x", "pad"}, padding::checkConstants};
}

}  // namespace platform::ml::detail
