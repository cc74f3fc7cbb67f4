/*
 * Evaluates the conv and conv_transpose operations on fp32 data. Each reads its shapes into a
 * Geometry, starts the output from biasedOutput, and after that only adds into it. conv handles
 * groups of one input and one output channel with per-channel loops: PhasedDepthwise when the
 * shape fits, depthwise otherwise. Every other conv case goes through cblas_sgemm, over a column
 * buffer from gatherColumns where one is needed. convTranspose runs the product the other way,
 * with the weight transposed against the input, and scatters each product row into the output.
 * addConvolutionOps registers both evaluators.
 */
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ml/MLError.hpp"
#include "ml/detail/OpSupport.hpp"
#include "ml/detail/WindowSupport.hpp"

namespace platform::ml::detail {

namespace convolution {
namespace {

// The shapes a convolution works on, its spatial axes brought to three.
struct Geometry {
    std::int64_t batch = 0;
    std::int64_t inChannels = 0;
    std::int64_t outChannels = 0;
    std::int64_t groups = 1;
    // The plane helpers index entries 0 to 2. The input's own spatial axes are the last entries;
    // the leading ones only fill the count, which is why the output shapes skip them.
    std::vector<WindowAxis> axes;
    std::int64_t inPlane() const { return axes[0].size * axes[1].size * axes[2].size; }
    std::int64_t outPlane() const { return axes[0].out * axes[1].out * axes[2].out; }
    // Taps per kernel, which is also the spacing between consecutive input channels' weights
    // inside one output channel's weight row.
    std::int64_t taps() const { return axes[0].kernel * axes[1].kernel * axes[2].kernel; }
};

// The spatial kernel sizes. For conv, weight is laid out [output channels, input channels per
// group, kernel axes...].
Shape kernelOf(const Shape& weight) { return Shape(weight.begin() + 2, weight.end()); }

// Reads the groups attribute (default 1) and requires it to divide both counts. With 6 input and 4
// output channels, groups 2 passes, but groups 3 is refused because 4 % 3 != 0.
std::int64_t readGroups(const OpContext& c, std::int64_t channels, std::int64_t other,
                        const char* otherName) {
    const std::int64_t groups = c.intScalar("groups", 1);
    if (groups < 1) c.invalid("groups must be 1 or more, not " + std::to_string(groups));
    if (channels % groups != 0 || other % groups != 0) {
        c.invalid("groups " + std::to_string(groups) + " does not divide " +
                  std::to_string(channels) + " input channels and " + std::to_string(other) + " " +
                  otherName);
    }
    return groups;
}

// Both tensors carry two leading channel axes before the same spatial axes, so their ranks must
// match.
void checkWeightRank(const OpContext& c, const Shape& x, const Shape& w) {
    if (w.size() != x.size()) {
        throw MLError::shapeMismatch(c.statement().label() + ": weight " + describeShape(w) +
                                     " does not fit input " + describeShape(x));
    }
}

// The output filled with the bias (or zeros), one plane per channel.
Tensor biasedOutput(const OpContext& c, Shape shape, std::int64_t channels, std::int64_t plane) {
    // The storage is unset, so it is filled in both branches below. Every later path adds into the
    // output rather than overwriting it.
    Tensor out = Tensor::unset(ElemType::fp32, std::move(shape));
    if (!c.has("bias")) {
        std::fill(out.f.begin(), out.f.end(), 0.0f);
        return out;
    }
    Tensor holder;
    const Tensor& b = floatsOf(c.tensor("bias"), holder);
    if (b.count() != channels) {
        throw MLError::shapeMismatch(c.statement().label() + ": bias " + describeShape(b.shape) +
                                     " does not fit " + std::to_string(channels) +
                                     " output channels");
    }
    // Planes run batch-major, so plane k belongs to channel k % channels: with 3 channels, plane 4
    // is batch 1, channel 1. The plane > 0 test keeps an output with an empty spatial axis from
    // dividing by zero.
    const std::int64_t planes = plane > 0 ? out.count() / plane : 0;
    for (std::int64_t k = 0; k < planes; ++k) {
        float* dst = out.f.data() + k * plane;
        std::fill(dst, dst + plane, b.f[k % channels]);
    }
    return out;
}

// The output positions along `a` whose input, for the tap starting at `base`, lies inside the
// row: [lo, hi), with lo <= hi <= a.out. Outside it the tap meets padding.
struct InsideRun {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
};

// Output o reads input o * stride + base. lo is the first o whose input is at least 0, ceil(-base
// / stride); hi is one past the last o whose input is below size. Example: size 5, stride 2, base
// -1 and out 3 give lo 1 and hi 3. Outputs 1 and 2 read inputs 1 and 3, and output 0 meets
// padding.
InsideRun insideRun(const WindowAxis& a, std::int64_t base) {
    InsideRun r;
    r.lo = std::min(a.out, base >= 0 ? 0 : (-base + a.stride - 1) / a.stride);
    r.hi = base >= a.size ? 0 : std::min(a.out, (a.size - 1 - base) / a.stride + 1);
    // When a tap lies wholly in padding, raising hi to lo keeps the run empty rather than
    // inverted. Callers can then fill [0, lo) and [hi, out) without overlap.
    r.hi = std::max(r.hi, r.lo);
    return r;
}

// The columns of one group: row (channel, tap) holds, for every output position, the input
// element that tap meets there (0 in the padding). Along the last axis a tap reads one run of
// the input row, copied whole when the stride is 1.
void gatherColumns(const float* in, const Geometry& g, std::int64_t channels, float* columns) {
    const WindowAxis& a0 = g.axes[0];
    const WindowAxis& a1 = g.axes[1];
    const WindowAxis& a2 = g.axes[2];
    const std::int64_t outPlane = g.outPlane();
    // row steps one output plane at a time in (channel, k0, k1, k2) order. That is the order of
    // one weight row's groupIn * taps entries, which lets the matrix product pair them. The buffer
    // must hold channels * taps * outPlane floats.
    float* row = columns;
    for (std::int64_t ch = 0; ch < channels; ++ch) {
        const float* plane = in + ch * g.inPlane();
        for (std::int64_t k0 = 0; k0 < a0.kernel; ++k0) {
            for (std::int64_t k1 = 0; k1 < a1.kernel; ++k1) {
                for (std::int64_t k2 = 0; k2 < a2.kernel; ++k2) {
                    // base is the input column that output 0 reads for this tap. It depends only
                    // on k2, so its inside run is found once per tap, not once per row.
                    const std::int64_t base = k2 * a2.dilation - a2.before;
                    const InsideRun run = insideRun(a2, base);
                    float* dst = row;
                    for (std::int64_t o0 = 0; o0 < a0.out; ++o0) {
                        const std::int64_t i0 = o0 * a0.stride + k0 * a0.dilation - a0.before;
                        // Every position of the row is written, either with zero or with an input
                        // element, so a buffer reused across groups and batch elements needs no
                        // clearing.
                        if (i0 < 0 || i0 >= a0.size) {
                            std::fill(dst, dst + a1.out * a2.out, 0.0f);
                            dst += a1.out * a2.out;
                            continue;
                        }
                        for (std::int64_t o1 = 0; o1 < a1.out; ++o1) {
                            const std::int64_t i1 = o1 * a1.stride + k1 * a1.dilation - a1.before;
                            if (i1 < 0 || i1 >= a1.size) {
                                std::fill(dst, dst + a2.out, 0.0f);
                                dst += a2.out;
                                continue;
                            }
                            // src is the input row at (i0, i1). With stride 1, the inside run
                            // reads the contiguous input range [base + lo, base + hi).
                            const float* src = plane + (i0 * a1.size + i1) * a2.size;
                            std::fill(dst, dst + run.lo, 0.0f);
                            if (a2.stride == 1) {
                                std::copy(src + (base + run.lo), src + (base + run.hi),
                                          dst + run.lo);
                            } else {
                                for (std::int64_t o2 = run.lo; o2 < run.hi; ++o2)
                                    dst[o2] = src[o2 * a2.stride + base];
                            }
                            std::fill(dst + run.hi, dst + a2.out, 0.0f);
                            dst += a2.out;
                        }
                    }
                    row += outPlane;
                }
            }
        }
    }
}

// One channel convolved with its own kernel (a depthwise convolution), added to `out`.
void depthwise(const float* in, const float* kernel, const Geometry& g, float* out) {
    const WindowAxis& a0 = g.axes[0];
    const WindowAxis& a1 = g.axes[1];
    const WindowAxis& a2 = g.axes[2];
    for (std::int64_t k0 = 0; k0 < a0.kernel; ++k0) {
        for (std::int64_t k1 = 0; k1 < a1.kernel; ++k1) {
            for (std::int64_t k2 = 0; k2 < a2.kernel; ++k2) {
                // The kernel holds its taps in (k0, k1, k2) order, so one weight is consumed per
                // innermost tap iteration.
                const float w = *kernel++;
                const std::int64_t base = k2 * a2.dilation - a2.before;
                const InsideRun run = insideRun(a2, base);
                for (std::int64_t o0 = 0; o0 < a0.out; ++o0) {
                    const std::int64_t i0 = o0 * a0.stride + k0 * a0.dilation - a0.before;
                    // Positions that meet padding add nothing and are skipped, leaving the bias or
                    // earlier sums in out untouched.
                    if (i0 < 0 || i0 >= a0.size) continue;
                    for (std::int64_t o1 = 0; o1 < a1.out; ++o1) {
                        const std::int64_t i1 = o1 * a1.stride + k1 * a1.dilation - a1.before;
                        if (i1 < 0 || i1 >= a1.size) continue;
                        const float* src = in + (i0 * a1.size + i1) * a2.size;
                        float* dst = out + (o0 * a1.out + o1) * a2.out;
                        if (a2.stride == 1) {
                            for (std::int64_t o2 = run.lo; o2 < run.hi; ++o2)
                                dst[o2] += w * src[o2 + base];
                        } else {
                            for (std::int64_t o2 = run.lo; o2 < run.hi; ++o2)
                                dst[o2] += w * src[o2 * a2.stride + base];
                        }
                    }
                }
            }
        }
    }
}

// A depthwise convolution over at most two spatial axes with one stride s for both, read from
// a zero-padded copy of each channel split into s * s phase planes: padded element (row, col)
// lies in plane (row % s, col % s) at (row / s, col / s). Every tap then reads one plane at a
// fixed offset from its outputs, so with the planes' row pitch in a scratch output too, a tap is
// one contiguous loop over the whole plane (the scratch's columns past the output's are computed
// and dropped). Taps are added in kernel order, as the direct loop adds them; a padded element
// adds w * 0, so a channel whose kernel holds an infinity or NaN takes the direct loop.
class PhasedDepthwise {
  public:
    // Axis 0 must be a single unpadded element with a one-tap kernel, so only axes 1 and 2 remain.
    // Their strides must agree because one s splits both.
    static bool fits(const Geometry& g) {
        const WindowAxis& a0 = g.axes[0];
        return a0.size == 1 && a0.kernel == 1 && a0.before == 0 && a0.after == 0 &&
               g.axes[1].stride == g.axes[2].stride;
    }

    PhasedDepthwise(const OpContext& c, const Geometry& g)
        : a1_(g.axes[1]), a2_(g.axes[2]), s_(g.axes[2].stride) {
        // width and height are the padded column and row counts. pitch_ is one plane row's length,
        // ceil(width / s): a width of 7 with s 2 gives 4.
        const std::int64_t width = checkedAdd(
            c, checkedAdd(c, a2_.size, a2_.before, "the padded row"), a2_.after, "the padded row");
        const std::int64_t height = a1_.before + a1_.size + a1_.after;
        pitch_ = (width + s_ - 1) / s_;
        // Rows the reads reach: the padded input's, and the dropped columns' reach past the
        // last output row's taps.
        rows_ = std::max((height + s_ - 1) / s_, a1_.out + (a1_.span() - 1) / s_ + 1);
        // The planes start all zero and are reused for every channel. Each split rewrites the same
        // input positions, so the zeros placed here keep serving later channels as padding.
        planeSize_ = checkedMul(c, rows_, pitch_, "the phase planes");
        planes_.assign(
            static_cast<std::size_t>(checkedMul(c, planeSize_, s_ * s_, "the phase planes")), 0.0f);
        // a1_.out rows of pitch_ floats; only the first a2_.out of each row are copied back to
        // out.
        scratch_.resize(static_cast<std::size_t>(checkedMul(c, a1_.out, pitch_, "the plane")));
    }

    // Adds the channel `in` convolved with `kernel` to `out`; false (nothing done) when the
    // kernel is not finite.
    bool run(const float* in, const float* kernel, float* out) {
        const std::int64_t taps = a1_.kernel * a2_.kernel;
        for (std::int64_t t = 0; t < taps; ++t)
            if (!std::isfinite(kernel[t])) return false;
        split(in);
        // The output rows already hold the bias. They are spread to the scratch's pitch so the
        // taps can add to them in one flat loop.
        for (std::int64_t o1 = 0; o1 < a1_.out; ++o1) {
            const float* src = out + o1 * a2_.out;
            std::copy(src, src + a2_.out, scratch_.data() + o1 * pitch_);
        }
        const std::int64_t count = a1_.out * pitch_;
        float* acc = scratch_.data();
        for (std::int64_t k1 = 0; k1 < a1_.kernel; ++k1) {
            const std::int64_t row = k1 * a1_.dilation;
            for (std::int64_t k2 = 0; k2 < a2_.kernel; ++k2) {
                const float w = *kernel++;
                const std::int64_t col = k2 * a2_.dilation;
                // Output o1 reads padded row o1 * s + row, which lies in row phase row % s at
                // plane row o1 + row / s; columns work the same way. With s 2, row 1 and o1 2,
                // padded row 5 is plane row 2 of phase 1. The offset (row / s) * pitch_ + col / s
                // is therefore the same for every output.
                const float* src = planes_.data() + ((row % s_) * s_ + col % s_) * planeSize_ +
                                   (row / s_) * pitch_ + col / s_;
                // t runs past each row's a2_.out into columns that are dropped. Reads stay inside
                // the phase plane because rows_ covers the deepest tap's plane row, plus one row
                // for the column offset col / s.
                for (std::int64_t t = 0; t < count; ++t) acc[t] += w * src[t];
            }
        }
        for (std::int64_t o1 = 0; o1 < a1_.out; ++o1) {
            const float* src = scratch_.data() + o1 * pitch_;
            std::copy(src, src + a2_.out, out + o1 * a2_.out);
        }
        return true;
    }

  private:
    // The channel's elements into their planes; the padding stays zero from the start.
    void split(const float* in) {
        for (std::int64_t i1 = 0; i1 < a1_.size; ++i1) {
            const float* src = in + i1 * a2_.size;
            const std::int64_t row = i1 + a1_.before;
            for (std::int64_t phase = 0; phase < s_; ++phase) {
                // The first input column landing in this column phase, and where it lands.
                const std::int64_t first = ((phase - a2_.before) % s_ + s_) % s_;
                if (first >= a2_.size) continue;
                float* dst = planes_.data() + ((row % s_) * s_ + phase) * planeSize_ +
                             (row / s_) * pitch_ + (first + a2_.before) / s_;
                const float* from = src + first;
                // n counts input columns first, first + s, ... that lie below size. The s 1 and s
                // 2 branches do the same gather as the general loop.
                const std::int64_t n = (a2_.size - first + s_ - 1) / s_;
                if (s_ == 1) {
                    std::copy(from, from + n, dst);
                } else if (s_ == 2) {
                    for (std::int64_t j = 0; j < n; ++j) dst[j] = from[2 * j];
                } else {
                    for (std::int64_t j = 0; j < n; ++j) dst[j] = from[s_ * j];
                }
            }
        }
    }

    // References into the Geometry the object was built from, which must outlive it; conv keeps
    // both in the same scope.
    const WindowAxis& a1_;
    const WindowAxis& a2_;
    std::int64_t s_;
    std::int64_t pitch_ = 0;
    std::int64_t rows_ = 0;
    std::int64_t planeSize_ = 0;
    BudgetVector<float> planes_;
    BudgetVector<float> scratch_;
};

// Grouped convolution: x is [batch, inChannels, spatial...] and weight is [outChannels, inChannels
// / groups, kernel...]. Output group grp reads only input group grp.
std::vector<Tensor> conv(const OpContext& c) {
    Tensor xHold;
    Tensor wHold;
    const Tensor& x = floatsOf(c.tensor("x"), xHold);
    const Tensor& w = floatsOf(c.tensor("weight"), wHold);
    checkWindowInput(c, x.shape, "conv");
    checkWeightRank(c, x.shape, w.shape);
    Geometry g;
    g.batch = x.shape[0];
    g.inChannels = x.shape[1];
    g.outChannels = w.shape[0];
    g.groups = readGroups(c, g.inChannels, g.outChannels, "output channels");
    const std::int64_t groupIn = g.inChannels / g.groups;
    const std::int64_t groupOut = g.outChannels / g.groups;
    if (w.shape[1] != groupIn) {
        throw MLError::shapeMismatch(c.statement().label() + ": weight " + describeShape(w.shape) +
                                     " does not fit " + std::to_string(g.inChannels) +
                                     " input channels in " + std::to_string(g.groups) + " groups");
    }
    g.axes = slidingAxes(c, x.shape, kernelOf(w.shape), windowParams(c, x.shape.size() - 2, true));
    Shape outShape{g.batch, g.outChannels};
    for (std::size_t j = kWindowAxes - (x.shape.size() - 2); j < kWindowAxes; ++j)
        outShape.push_back(g.axes[j].out);
    const std::int64_t outPlane = g.outPlane();
    Tensor out = biasedOutput(c, outShape, g.outChannels, outPlane);
    // With an empty output there is nothing to add; returning here also keeps the loops off
    // zero-sized planes.
    if (out.count() == 0) return resultsOf(std::move(out));

    const std::int64_t inPlane = g.inPlane();
    const std::int64_t taps = g.taps();
    // One input and one output channel per group means output channel ch convolves input channel
    // ch alone. The per-channel loops handle that without a column buffer.
    if (groupIn == 1 && groupOut == 1) {
        std::optional<PhasedDepthwise> flat;
        // Built once and reused for every batch element and channel, since its buffer sizes depend
        // only on the geometry.
        if (PhasedDepthwise::fits(g)) flat.emplace(c, g);
        for (std::int64_t n = 0; n < g.batch; ++n) {
            for (std::int64_t ch = 0; ch < g.inChannels; ++ch) {
                const float* in = x.f.data() + (n * g.inChannels + ch) * inPlane;
                const float* kernel = w.f.data() + ch * taps;
                float* dst = out.f.data() + (n * g.outChannels + ch) * outPlane;
                // A channel with a non-finite kernel falls back to depthwise, and so does every
                // channel when the shape does not fit.
                if (!flat || !flat->run(in, kernel, dst)) depthwise(in, kernel, g, dst);
            }
        }
        return resultsOf(std::move(out));
    }
    // A 1x1 kernel with stride 1 and no padding reads the input as it lies.
    bool direct = true;
    for (const auto& a : g.axes) {
        direct = direct && a.kernel == 1 && a.stride == 1 && a.before == 0 && a.after == 0;
    }
    // rows is the length of one weight row, groupIn * taps, and also the row count of the column
    // matrix.
    const std::int64_t rows = checkedMul(c, groupIn, taps, "the column buffer");
    BudgetVector<float> columns;
    // The direct case skips the buffer: the group's input planes, laid end to end, already form
    // the column matrix.
    if (!direct)
        columns.resize(
            static_cast<std::size_t>(checkedMul(c, rows, outPlane, "the column buffer")));
    // cblas_sgemm takes int sizes, so any dimension above INT32_MAX is refused before the casts
    // below.
    if (rows > INT32_MAX || outPlane > INT32_MAX || groupOut > INT32_MAX) {
        c.invalid("the convolution is larger than one matrix product takes");
    }
    for (std::int64_t n = 0; n < g.batch; ++n) {
        for (std::int64_t grp = 0; grp < g.groups; ++grp) {
            const float* in = x.f.data() + (n * g.inChannels + grp * groupIn) * inPlane;
            const float* cols = in;
            if (!direct) {
                gatherColumns(in, g, groupIn, columns.data());
                cols = columns.data();
            }
            // out_group (groupOut x outPlane) += W_group (groupOut x rows) * columns (rows x
            // outPlane). Beta 1 keeps the bias already in out. The group's weights start at grp *
            // groupOut * rows.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(groupOut),
                        static_cast<int>(outPlane), static_cast<int>(rows), 1.0f,
                        w.f.data() + grp * groupOut * rows, static_cast<int>(rows), cols,
                        static_cast<int>(outPlane), 1.0f,
                        out.f.data() + (n * g.outChannels + grp * groupOut) * outPlane,
                        static_cast<int>(outPlane));
        }
    }
    return resultsOf(std::move(out));
}

// The transposed convolution: every input element spreads over the output through the kernel,
// the adjoint of conv with the same weight. Computed per group as one product giving, for each
// output channel and tap, the contribution of each input position, then added into place.
std::vector<Tensor> convTranspose(const OpContext& c) {
    Tensor xHold;
    Tensor wHold;
    const Tensor& x = floatsOf(c.tensor("x"), xHold);
    const Tensor& w = floatsOf(c.tensor("weight"), wHold);
    checkWindowInput(c, x.shape, "conv_transpose");
    checkWeightRank(c, x.shape, w.shape);
    const std::size_t spatial = x.shape.size() - 2;
    Geometry g;
    g.batch = x.shape[0];
    g.inChannels = x.shape[1];
    // Here weight is [inChannels, outChannels / groups, kernel...], the reverse of conv's leading
    // axes.
    if (w.shape[0] != g.inChannels) {
        throw MLError::shapeMismatch(c.statement().label() + ": weight " + describeShape(w.shape) +
                                     " does not fit " + std::to_string(g.inChannels) +
                                     " input channels");
    }
    const std::int64_t groupOut = w.shape[1];
    // Only the input channels are divided by groups; the output channel count is then groupOut *
    // groups.
    g.groups = readGroups(c, g.inChannels, g.inChannels, "input channels");
    g.outChannels = checkedMul(c, groupOut, g.groups, "the output channels");
    const std::int64_t groupIn = g.inChannels / g.groups;
    const WindowParams p = windowParams(c, spatial, true);
    g.axes.assign(kWindowAxes, WindowAxis{});
    const std::size_t lead = kWindowAxes - spatial;
    for (std::size_t j = 0; j < spatial; ++j) {
        WindowAxis& a = g.axes[lead + j];
        a.size = x.shape[2 + j];
        a.kernel = w.shape[2 + j];
        a.stride = p.strides[j];
        a.dilation = p.dilations[j];
        if (a.kernel < 1)
            c.invalid("kernel size must be 1 or more, not " + std::to_string(a.kernel));
        // The full output length is (size - 1) * stride + span: size 4, stride 2, kernel 3 and
        // dilation 1 give 9. An empty axis gives 0.
        const std::int64_t span =
            checkedAdd(c, checkedMul(c, a.kernel - 1, a.dilation, "the dilated kernel"), 1,
                       "the dilated kernel");
        const std::int64_t full =
            a.size == 0 ? 0
                        : checkedAdd(c, checkedMul(c, a.size - 1, a.stride, "the output size"),
                                     span, "the output size");
        if (p.padType == "custom") {
            a.before = p.pad[2 * j];
            a.after = p.pad[2 * j + 1];
        } else if (p.padType == "same" || p.padType == "same_lower") {
            // The output is the input times the stride; what the full result has beyond that is
            // cropped, split as conv splits its padding.
            const std::int64_t total = full - checkedMul(c, a.size, a.stride, "the output size");
            // Example: full 9 and target 8 give total 1. same crops that one position after
            // (before 0, after 1), and same_lower crops it before. When total is negative, as with
            // kernel 1 and stride 2 (full 7, target 8), before is 0 and after is -1, so out grows
            // to 8.
            const std::int64_t half = total >= 0 ? total / 2 : 0;
            a.before = p.padType == "same" ? half : (total >= 0 ? total - half : 0);
            a.after = total - a.before;
        }
        // Any other pad type leaves before and after as WindowAxis{} set them.
        a.out = full - a.before - a.after;
        if (a.out < 0) {
            c.invalid("pad crops " + std::to_string(a.before + a.after) + " from an output of " +
                      std::to_string(full) + " along spatial axis " + std::to_string(j));
        }
    }
    Shape outShape{g.batch, g.outChannels};
    for (std::size_t j = lead; j < kWindowAxes; ++j) outShape.push_back(g.axes[j].out);
    // A declared output_shape is only checked against the computed one; it never sizes the output.
    if (auto declared = c.optionalInts("output_shape")) {
        Shape want(declared->begin(), declared->end());
        // Some programs give only the spatial sizes.
        const bool fits =
            want == outShape ||
            (want.size() == spatial && std::equal(want.begin(), want.end(), outShape.begin() + 2));
        if (!fits) {
            throw MLError::shapeMismatch(c.statement().label() + ": output_shape " +
                                         describeShape(want) + " differs from the computed " +
                                         describeShape(outShape));
        }
    }
    const std::int64_t outPlane = g.outPlane();
    Tensor out = biasedOutput(c, outShape, g.outChannels, outPlane);
    // With no input elements nothing spreads, so the output is the bias alone.
    if (out.count() == 0 || x.count() == 0) return resultsOf(std::move(out));

    const std::int64_t inPlane = g.inPlane();
    const std::int64_t taps = g.taps();
    // rows counts (output channel, tap) pairs, in the order one input channel's weight slice lists
    // them.
    const std::int64_t rows = checkedMul(c, groupOut, taps, "the column buffer");
    if (rows > INT32_MAX || inPlane > INT32_MAX || groupIn > INT32_MAX) {
        c.invalid("the convolution is larger than one matrix product takes");
    }
    BudgetVector<float> columns(
        static_cast<std::size_t>(checkedMul(c, rows, inPlane, "the column buffer")));
    const WindowAxis& a0 = g.axes[0];
    const WindowAxis& a1 = g.axes[1];
    const WindowAxis& a2 = g.axes[2];
    for (std::int64_t n = 0; n < g.batch; ++n) {
        for (std::int64_t grp = 0; grp < g.groups; ++grp) {
            // columns (rows x inPlane) = W_group^T * x_group, where W_group is the groupIn x rows
            // block at grp * groupIn * rows. Beta 0 overwrites the previous group's values. Row oc
            // * taps + tap holds what each input position gives output channel oc through that
            // tap.
            cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(rows),
                        static_cast<int>(inPlane), static_cast<int>(groupIn), 1.0f,
                        w.f.data() + grp * groupIn * rows, static_cast<int>(rows),
                        x.f.data() + (n * g.inChannels + grp * groupIn) * inPlane,
                        static_cast<int>(inPlane), 0.0f, columns.data(), static_cast<int>(inPlane));
            const float* row = columns.data();
            for (std::int64_t oc = 0; oc < groupOut; ++oc) {
                float* plane = out.f.data() + (n * g.outChannels + grp * groupOut + oc) * outPlane;
                for (std::int64_t k0 = 0; k0 < a0.kernel; ++k0) {
                    for (std::int64_t k1 = 0; k1 < a1.kernel; ++k1) {
                        for (std::int64_t k2 = 0; k2 < a2.kernel; ++k2) {
                            for (std::int64_t i0 = 0; i0 < a0.size; ++i0) {
                                const std::int64_t o0 =
                                    i0 * a0.stride + k0 * a0.dilation - a0.before;
                                if (o0 < 0 || o0 >= a0.out) continue;
                                for (std::int64_t i1 = 0; i1 < a1.size; ++i1) {
                                    const std::int64_t o1 =
                                        i1 * a1.stride + k1 * a1.dilation - a1.before;
                                    if (o1 < 0 || o1 >= a1.out) continue;
                                    const float* src = row + (i0 * a1.size + i1) * a2.size;
                                    float* dst = plane + (o0 * a1.out + o1) * a2.out;
                                    const std::int64_t base = k2 * a2.dilation - a2.before;
                                    for (std::int64_t i2 = 0; i2 < a2.size; ++i2) {
                                        // Input i lands at output i * stride + k * dilation -
                                        // before, the reverse of conv's reading. With stride 2, k
                                        // 1, dilation 1 and before 1, input 3 lands at output 6.
                                        // Positions cropped away by padding are dropped.
                                        const std::int64_t o2 = i2 * a2.stride + base;
                                        if (o2 >= 0 && o2 < a2.out) dst[o2] += src[i2];
                                    }
                                }
                            }
                            // row advances one input plane per tap, in the same (oc, k0, k1, k2)
                            // order as the product's rows.
                            row += inPlane;
                        }
                    }
                }
            }
        }
    }
    return resultsOf(std::move(out));
}

}  // namespace
}  // namespace convolution

// Registers both evaluators under their operation names, each with the input names x and weight
// and with checkWindowConstants.
void addConvolutionOps(OpTable& table) {
    table["conv"] = {convolution::conv, {"x", "weight"}, checkWindowConstants};
    table["conv_transpose"] = {convolution::convTranspose, {"x", "weight"}, checkWindowConstants};
}

}  // namespace platform::ml::detail
