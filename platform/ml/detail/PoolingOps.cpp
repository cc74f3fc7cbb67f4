/*
 * Implements max_pool and avg_pool over inputs laid out as batch, channel and then spatial axes.
 * poolAxes validates the kernel and window parameters and derives how many windows each axis has.
 * outputShape turns those counts into the result shape, and pool walks every window of every
 * batch-channel plane, clipping it to the real input through windowSpan. Results are fp32 and are
 * accumulated in double.
 */
#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/detail/OpSupport.hpp"
#include "ml/detail/WindowSupport.hpp"

namespace platform::ml::detail {

namespace pooling {
namespace {

// The window axes of a pool: sizes as for a convolution, or in ceil mode one more window where
// the last would start inside the input or its leading padding.
std::vector<WindowAxis> poolAxes(const OpContext& c, const Shape& x) {
    checkWindowInput(c, x, c.statement().op.c_str());
    const std::size_t spatial = x.size() - 2;
    const auto kernel = c.ints("kernel_sizes");
    if (kernel.size() != spatial) {
        c.invalid("kernel_sizes has " + std::to_string(kernel.size()) + " entries for " +
                  std::to_string(spatial) + " spatial axes");
    }
    const WindowParams p = windowParams(c, spatial, false);
    std::vector<WindowAxis> axes = slidingAxes(c, x, Shape(kernel.begin(), kernel.end()), p);
    if (c.flag("ceil_mode", false)) {
        for (auto& a : axes) {
            // Ceil mode rounds the window count up. Size 3, padding 1 and 1, kernel 2 and stride 2
            // give room 3 and out 3; the last window would then start at 4, at or past size +
            // before = 4, so out drops to 2. The drop applies only when the axis has padding.
            const std::int64_t room = a.size + a.before + a.after - a.kernel;
            std::int64_t out = (room + a.stride - 1) / a.stride + 1;
            if ((out - 1) * a.stride >= a.size + a.before && a.before + a.after > 0) --out;
            a.out = out;
        }
    }
    return axes;
}

Shape outputShape(const Shape& x, const std::vector<WindowAxis>& axes) {
    // The spatial axes are the last entries of axes, so an input with fewer spatial axes uses only
    // the trailing out counts.
    Shape out{x[0], x[1]};
    for (std::size_t j = kWindowAxes - (x.size() - 2); j < kWindowAxes; ++j)
        out.push_back(axes[j].out);
    return out;
}

// Where window t of an axis lies: the real elements [lo, hi), and its length within the padded
// extent (the divisor of an average that counts padding).
struct Span {
    std::int64_t lo;
    std::int64_t hi;
    std::int64_t padded;
};

Span windowSpan(const WindowAxis& a, std::int64_t t) {
    // With size 5, before 1, after 1, kernel 3 and stride 2, window 0 spans -1 to 2, giving real
    // [0, 2) and padded length 3. Window 2 spans 3 to 6, giving real [3, 5) and padded length 3. A
    // ceil-mode window that runs past size + after gets a padded length below the kernel.
    const std::int64_t start = t * a.stride - a.before;
    const std::int64_t end = start + a.kernel;
    const std::int64_t paddedLo = std::max(start, -a.before);
    const std::int64_t paddedHi = std::min(end, a.size + a.after);
    return {std::max<std::int64_t>(start, 0), std::min(end, a.size),
            std::max<std::int64_t>(0, paddedHi - paddedLo)};
}

template <bool kMax>
std::vector<Tensor> pool(const OpContext& c) {
    Tensor holder;
    const Tensor& x = floatsOf(c.tensor("x"), holder);
    const std::vector<WindowAxis> axes = poolAxes(c, x.shape);
    const bool exclude = !kMax && c.flag("exclude_padding_from_average", false);
    Tensor out = Tensor::unset(ElemType::fp32, outputShape(x.shape, axes));
    const std::int64_t planes = x.shape[0] * x.shape[1];
    const WindowAxis& a0 = axes[0];
    const WindowAxis& a1 = axes[1];
    const WindowAxis& a2 = axes[2];
    // Indexing assumes each plane stores its three window axes densely, with axes[2] varying
    // fastest.
    const std::int64_t inPlane = a0.size * a1.size * a2.size;
    float* dst = out.f.data();
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* in = x.f.data() + p * inPlane;
        for (std::int64_t t0 = 0; t0 < a0.out; ++t0) {
            const Span s0 = windowSpan(a0, t0);
            for (std::int64_t t1 = 0; t1 < a1.out; ++t1) {
                const Span s1 = windowSpan(a1, t1);
                for (std::int64_t t2 = 0; t2 < a2.out; ++t2) {
                    const Span s2 = windowSpan(a2, t2);
                    // A max over a window with no real elements stays -infinity. An average with
                    // no counted elements is written as 0.
                    double acc = kMax ? -INFINITY : 0.0;
                    for (std::int64_t i0 = s0.lo; i0 < s0.hi; ++i0) {
                        for (std::int64_t i1 = s1.lo; i1 < s1.hi; ++i1) {
                            const float* row = in + (i0 * a1.size + i1) * a2.size;
                            for (std::int64_t i2 = s2.lo; i2 < s2.hi; ++i2) {
                                if constexpr (kMax) {
                                    // NaN wins, as in the frameworks the models come from.
                                    if (!(row[i2] <= acc)) acc = row[i2];
                                } else {
                                    acc += row[i2];
                                }
                            }
                        }
                    }
                    if constexpr (!kMax) {
                        // exclude_padding_from_average divides by the real elements only;
                        // otherwise the divisor is the product of the padded lengths. For example,
                        // a window of kernel 3 over one padding element and the values 1 and 2
                        // gives 3 / 3 = 1 rather than 3 / 2.
                        const std::int64_t count =
                            exclude ? std::max<std::int64_t>(0, s0.hi - s0.lo) *
                                          std::max<std::int64_t>(0, s1.hi - s1.lo) *
                                          std::max<std::int64_t>(0, s2.hi - s2.lo)
                                    : s0.padded * s1.padded * s2.padded;
                        acc = count > 0 ? acc / static_cast<double>(count) : 0.0;
                    }
                    *dst++ = static_cast<float>(acc);
                }
            }
        }
    }
    return resultsOf(std::move(out));
}

}  // namespace
}  // namespace pooling

void addPoolingOps(OpTable& table) {
    table["max_pool"] = {pooling::pool<true>, {"x", "kernel_sizes"}, checkWindowConstants};
    table["avg_pool"] = {pooling::pool<false>, {"x", "kernel_sizes"}, checkWindowConstants};
}

}  // namespace platform::ml::detail
