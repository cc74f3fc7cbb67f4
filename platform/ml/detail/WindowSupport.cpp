/*
 * Reads and checks the spatial parameters that window operations share (strides, dilations,
 * padding type, custom pads), then resolves per-axis padding and output lengths using
 * overflow-checked arithmetic. windowParams builds the WindowParams that slidingAxes later
 * combines with the input and kernel shapes. checkWindowConstants runs the same checks at load
 * time, before the rank is known, by taking the axis count from the constant lists themselves.
 * Every failure is reported through c.invalid.
 */
#include "ml/detail/WindowSupport.hpp"

#include <algorithm>

#include "ml/MLError.hpp"

namespace platform::ml::detail {

namespace window_support {
namespace {

// A missing key gives `spatial` copies of fallback. A present key must have exactly one entry per
// spatial axis, each 1 or more: with spatial 2, strides [2, 2] is returned as is, [2] is a count
// mismatch, and [0, 1] is refused.
std::vector<std::int64_t> perAxis(const OpContext& c, const char* key, std::size_t spatial,
                                  std::int64_t fallback) {
    auto v = c.optionalInts(key);
    if (!v) return std::vector<std::int64_t>(spatial, fallback);
    if (v->size() != spatial) {
        c.invalid(std::string(key) + " has " + std::to_string(v->size()) + " entries for " +
                  std::to_string(spatial) + " spatial axes");
    }
    for (auto s : *v) {
        if (s < 1) c.invalid(std::string(key) + " must be 1 or more, not " + std::to_string(s));
    }
    return *v;
}

}  // namespace
}  // namespace window_support

// Without dilations every dilation is 1 and the key is never read. pad is filled only for
// "custom", which is the only padding type slidingAxes reads it for; a custom type with no pad
// means no padding on either side of any axis.
WindowParams windowParams(const OpContext& c, std::size_t spatial, bool dilations) {
    using window_support::perAxis;
    WindowParams p;
    p.strides = perAxis(c, "strides", spatial, 1);
    p.dilations =
        dilations ? perAxis(c, "dilations", spatial, 1) : std::vector<std::int64_t>(spatial, 1);
    p.padType = c.text("pad_type", "valid");
    if (p.padType != "valid" && p.padType != "custom" && p.padType != "same" &&
        p.padType != "same_lower") {
        c.invalid("unknown pad_type '" + p.padType + "'");
    }
    if (p.padType == "custom") {
        auto pad = c.optionalInts("pad");
        if (!pad) {
            p.pad.assign(2 * spatial, 0);
        } else {
            if (pad->size() != 2 * spatial) {
                c.invalid("pad has " + std::to_string(pad->size()) + " entries for " +
                          std::to_string(spatial) + " spatial axes");
            }
            for (auto v : *pad) {
                if (v < 0) c.invalid("pad must not be negative, not " + std::to_string(v));
            }
            p.pad = *pad;
        }
    }
    return p;
}

// The axis count is the longest known list, with pad counting half. For example, strides [1, 1]
// with pad [0, 0, 1, 1, 0, 0] gives 3 axes, so strides is then refused for its count. With no
// known list it is 1.
void checkWindowConstants(const OpContext& c) {
    std::size_t spatial = 0;
    for (const char* key : {"strides", "dilations", "kernel_sizes"}) {
        if (c.known(key)) spatial = std::max(spatial, c.ints(key).size());
    }
    if (c.known("pad")) spatial = std::max(spatial, c.ints("pad").size() / 2);
    if (spatial == 0) spatial = 1;
    for (const char* key : {"strides", "dilations", "kernel_sizes"}) {
        if (c.known(key)) (void)window_support::perAxis(c, key, spatial, 1);
    }
    if (c.known("groups") && c.intScalar("groups", 1) < 1) {
        c.invalid("groups must be 1 or more, not " + std::to_string(c.intScalar("groups", 1)));
    }
    // windowParams reads pad and strides, so it runs only when each is either absent or known.
    if (c.known("pad_type") && (!c.has("pad") || c.known("pad")) &&
        (!c.has("strides") || c.known("strides"))) {
        (void)windowParams(c, spatial, false);
    }
}

double epsilonOf(const OpContext& c) {
    const double eps = c.number("epsilon", 1e-5);
    // Written as !(eps >= 0) so that NaN is refused as well as negatives; the default is 1e-5.
    if (!(eps >= 0)) c.invalid("epsilon must not be negative");
    return eps;
}

void checkWindowInput(const OpContext& c, const Shape& x, const char* what) {
    if (x.size() < 3 || x.size() > 5) {
        c.invalid(std::string(what) + " takes [N, C, *D] with 1 to 3 spatial axes, not " +
                  describeShape(x));
    }
}

// The spatial axes fill the last `spatial` of the three axes, and the leading ones keep their
// defaults (size, kernel and out 1). x must have passed checkWindowInput, and kernel, strides,
// dilations and any custom pad must have entries for every spatial axis. Span example: kernel 3,
// dilation 2 gives (3 - 1)·2 + 1 = 5.
std::vector<WindowAxis> slidingAxes(const OpContext& c, const Shape& x, const Shape& kernel,
                                    const WindowParams& p) {
    const std::size_t spatial = x.size() - 2;
    std::vector<WindowAxis> axes(kWindowAxes);
    const std::size_t lead = kWindowAxes - spatial;
    for (std::size_t j = 0; j < spatial; ++j) {
        WindowAxis& a = axes[lead + j];
        a.size = x[2 + j];
        a.kernel = kernel[j];
        a.stride = p.strides[j];
        a.dilation = p.dilations[j];
        if (a.kernel < 1)
            c.invalid("kernel size must be 1 or more, not " + std::to_string(a.kernel));
        const std::int64_t span =
            checkedAdd(c, checkedMul(c, a.kernel - 1, a.dilation, "the dilated kernel"), 1,
                       "the dilated kernel");
        if (p.padType == "custom") {
            a.before = p.pad[2 * j];
            a.after = p.pad[2 * j + 1];
        } else if (p.padType == "same" || p.padType == "same_lower") {
            // Same padding pads just enough for ceil(size / stride) outputs. With size 5, stride 2
            // and span 3: steps 3, total 2·2 + 3 − 5 = 2, so 1 before and 1 after. With size 6:
            // total 1, which "same" puts after and "same_lower" puts before. "valid" leaves both
            // at 0.
            const std::int64_t steps = (a.size + a.stride - 1) / a.stride;
            const std::int64_t total = std::max<std::int64_t>(
                0, checkedAdd(c, (steps > 0 ? steps - 1 : 0) * a.stride, span, "same padding") -
                       a.size);
            const std::int64_t half = total / 2;
            a.before = p.padType == "same" ? half : total - half;
            a.after = total - a.before;
        }
        // Floor mode: out = (padded − span) / stride + 1, so size 5 padded 1 and 1 (7), span 3 and
        // stride 2 give 3.
        const std::int64_t padded = checkedAdd(
            c, checkedAdd(c, a.size, a.before, "the padded input"), a.after, "the padded input");
        if (padded < span) {
            c.invalid("the kernel spans " + std::to_string(span) + " but the padded input " +
                      std::to_string(padded) + " along spatial axis " + std::to_string(j));
        }
        a.out = (padded - span) / a.stride + 1;
        if (a.out > kMaxDimension) {
            c.invalid("the output along spatial axis " + std::to_string(j) + " is too long");
        }
    }
    return axes;
}

// Floating tensors come back as themselves. Any other tensor is converted to fp32 into holder, and
// the result then refers to holder, which must outlive it.
const Tensor& floatsOf(const TensorPtr& t, Tensor& holder) {
    if (t->floating()) return *t;
    holder = t->convertedTo(ElemType::fp32);
    return holder;
}

}  // namespace platform::ml::detail
