/*
 * Reference convolution, pooling and transposed convolution, computed by direct loops in double
 * over a [batch, channel, spatial...] layout. forEachIndex walks every multi-index of a shape with
 * the last axis fastest, and flat turns such an index into its row-major offset; every reference
 * reads and writes through these two. padsOf turns a Window's padding type into per-axis pads
 * before and after, and both referenceConv and referencePool use it. referenceConvTranspose works
 * differently: it first scatters every input element into an uncropped output, then crops that by
 * its own padding rule.
 */
#pragma once
// Plain loops over the defining formulas of the window operations: the references the
// operation and architecture tests compare the interpreter with.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OpTestSupport.hpp"

namespace optest {

using Ints = std::vector<std::int64_t>;

// Calls f(index) for every multi-index of shape, the last axis fastest.
inline void forEachIndex(const Shape& shape, const std::function<void(const Ints&)>& f) {
    // An odometer over shape, started at the all-zero index.
    Ints idx(shape.size(), 0);
    // Any zero-length axis means there is no index at all, so f is never called.
    if (countOf(shape) == 0) return;
    while (true) {
        f(idx);
        std::size_t d = shape.size();
        while (d > 0) {
            --d;
            // Advance the last axis and carry leftward; once axis 0 wraps, every index has been
            // visited.
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
            if (d == 0) return;
        }
        // A rank-0 shape has no axis to advance, so the walk ends here after its single call.
        if (shape.empty()) return;
    }
}

// Row-major offset, e.g. shape {2, 3, 4} and idx {1, 2, 3} give (1 * 3 + 2) * 4 + 3 = 23; there is
// no bounds check, so callers must keep idx inside shape.
inline std::int64_t flat(const Shape& shape, const Ints& idx) {
    std::int64_t k = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) k = k * shape[d] + idx[d];
    return k;
}

// Strides and dilations hold one entry per spatial axis; pad holds before/after pairs per axis and
// is read only for "custom". Any padding type other than "custom", "same" or "same_lower",
// including the default "valid", gives zero pads.
struct Window {
    Ints strides;
    Ints dilations;
    std::string padType = "valid";
    Ints pad;
};

// Pads before and after every spatial axis, from the padding type.
inline std::pair<Ints, Ints> padsOf(const Shape& x, const Ints& kernel, const Window& p) {
    // x is [N, C, spatial...], so spatial axes start at index 2.
    const std::size_t spatial = x.size() - 2;
    Ints before(spatial, 0);
    Ints after(spatial, 0);
    for (std::size_t j = 0; j < spatial; ++j) {
        const std::int64_t d = x[2 + j];
        const std::int64_t s = p.strides[j];
        // Effective kernel extent once dilated, e.g. kernel 3 with dilation 2 spans 5.
        const std::int64_t dk = (kernel[j] - 1) * p.dilations[j] + 1;
        if (p.padType == "custom") {
            before[j] = p.pad[2 * j];
            after[j] = p.pad[2 * j + 1];
        } else if (p.padType == "same" || p.padType == "same_lower") {
            // Total padding that lets ceil(d / s) windows fit, e.g. d = 4, s = 2, dk = 3 gives (2
            // - 1) * 2 + 3 - 4 = 1; it never goes below 0.
            const std::int64_t total =
                std::max<std::int64_t>(0, ((d + s - 1) / s - 1) * s + dk - d);
            // An odd total puts the extra cell after the axis for "same" and before it for
            // "same_lower": a total of 1 gives 0/1 and 1/0.
            before[j] = p.padType == "same" ? total / 2 : total - total / 2;
            after[j] = total - before[j];
        }
    }
    return {before, after};
}

// w is [Cout, Cin / groups, kernel...]; bias holds one value per output channel, or is empty for
// none.
inline Values referenceConv(const Values& x, const Values& w, const std::vector<double>& bias,
                            std::int64_t groups, const Window& p) {
    const std::size_t spatial = x.shape.size() - 2;
    const Ints kernel(w.shape.begin() + 2, w.shape.end());
    const auto [before, after] = padsOf(x.shape, kernel, p);
    Shape out{x.shape[0], w.shape[0]};
    for (std::size_t j = 0; j < spatial; ++j) {
        const std::int64_t dk = (kernel[j] - 1) * p.dilations[j] + 1;
        // Output length floor((d + before + after - dk) / s) + 1, e.g. d = 5 padded by 1 each
        // side, dk = 3, s = 2 gives 3.
        out.push_back((x.shape[2 + j] + before[j] + after[j] - dk) / p.strides[j] + 1);
    }
    // Output channel o[1] belongs to group o[1] / coutG and reads only input channels g * cinG up
    // to g * cinG + cinG - 1.
    const std::int64_t cinG = x.shape[1] / groups;
    const std::int64_t coutG = w.shape[0] / groups;
    Values y{out, std::vector<double>(static_cast<std::size_t>(countOf(out)), 0.0)};
    forEachIndex(out, [&](const Ints& o) {
        const std::int64_t g = o[1] / coutG;
        double sum = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(o[1])];
        for (std::int64_t c = 0; c < cinG; ++c) {
            forEachIndex(Shape(kernel.begin(), kernel.end()), [&](const Ints& k) {
                Ints xi{o[0], g * cinG + c};
                for (std::size_t j = 0; j < spatial; ++j) {
                    const std::int64_t pos =
                        o[2 + j] * p.strides[j] + k[j] * p.dilations[j] - before[j];
                    // Returning from the lambda skips just this kernel tap, so taps that land in
                    // the padding add zero.
                    if (pos < 0 || pos >= x.shape[2 + j]) return;
                    xi.push_back(pos);
                }
                Ints wi{o[1], c};
                wi.insert(wi.end(), k.begin(), k.end());
                sum += x.data[flat(x.shape, xi)] * w.data[flat(w.shape, wi)];
            });
        }
        y.data[flat(out, o)] = sum;
    });
    return y;
}

// kernel gives the window size per spatial axis; ceil rounds the output length up; exclude makes
// average pooling divide by the input elements actually read.
struct Pool {
    Ints kernel;
    Window window;
    bool ceil = false;
    bool exclude = false;
};

inline Values referencePool(const std::string& op, const Values& x, const Pool& p) {
    const std::size_t spatial = x.shape.size() - 2;
    Window win = p.window;
    // Pooling reads no dilation, so it is forced to 1 before padsOf uses it.
    win.dilations.assign(spatial, 1);
    const auto [before, after] = padsOf(x.shape, p.kernel, win);
    Shape out{x.shape[0], x.shape[1]};
    for (std::size_t j = 0; j < spatial; ++j) {
        // room is the padded length left after the first window.
        const std::int64_t room = x.shape[2 + j] + before[j] + after[j] - p.kernel[j];
        const std::int64_t s = win.strides[j];
        // For room 3 and stride 2, floor mode gives 3 windows and ceil mode gives 4 / 2 + 1 = 3;
        // for room 5 floor gives 3 and ceil gives 4.
        std::int64_t n = p.ceil ? (room + s - 1) / s + 1 : room / s + 1;
        // In ceil mode with any padding, a last window that starts at or past the end of the input
        // in padded coordinates is dropped.
        if (p.ceil && (n - 1) * s >= x.shape[2 + j] + before[j] && before[j] + after[j] > 0) --n;
        out.push_back(n);
    }
    Values y{out, std::vector<double>(static_cast<std::size_t>(countOf(out)), 0.0)};
    forEachIndex(out, [&](const Ints& o) {
        // best starts at minus infinity and sum at 0; counted will hold the window size clipped to
        // the padded extent.
        double best = -INFINITY;
        double sum = 0;
        std::int64_t real = 0;
        std::int64_t counted = 1;
        for (std::size_t j = 0; j < spatial; ++j) {
            const std::int64_t start = o[2 + j] * win.strides[j] - before[j];
            // Clipping each window to [-before, d + after) matters in ceil mode: d = 5, kernel 2,
            // stride 2, no pads gives a third window over [4, 6), clipped to [4, 5), so counted is
            // 1.
            const std::int64_t lo = std::max(start, -before[j]);
            const std::int64_t hi = std::min(start + p.kernel[j], x.shape[2 + j] + after[j]);
            counted *= hi - lo;
        }
        forEachIndex(Shape(p.kernel.begin(), p.kernel.end()), [&](const Ints& k) {
            Ints xi{o[0], o[1]};
            for (std::size_t j = 0; j < spatial; ++j) {
                const std::int64_t pos = o[2 + j] * win.strides[j] - before[j] + k[j];
                // Taps outside the input are skipped and so are not counted in real.
                if (pos < 0 || pos >= x.shape[2 + j]) return;
                xi.push_back(pos);
            }
            const double v = x.data[flat(x.shape, xi)];
            best = std::max(best, v);
            sum += v;
            ++real;
        });
        // max_pool takes best; any other op averages, dividing by the real elements read when
        // exclude is set and by the clipped window size otherwise.
        y.data[flat(out, o)] =
            op == "max_pool" ? best : sum / static_cast<double>(p.exclude ? real : counted);
    });
    return y;
}

// w is [Cin, Cout / groups, kernel...]; every input element is scattered into an uncropped output
// full, which is then cropped by the padding.
inline Values referenceConvTranspose(const Values& x, const Values& w,
                                     const std::vector<double>& bias, std::int64_t groups,
                                     const Window& p) {
    const std::size_t spatial = x.shape.size() - 2;
    const std::int64_t cinG = x.shape[1] / groups;
    const std::int64_t coutG = w.shape[1];
    Shape full{x.shape[0], coutG * groups};
    for (std::size_t j = 0; j < spatial; ++j) {
        // Uncropped length (d - 1) * s + (k - 1) * dil + 1, e.g. d = 3, s = 2, k = 3, dil = 1
        // gives 7.
        full.push_back((x.shape[2 + j] - 1) * p.strides[j] + (w.shape[2 + j] - 1) * p.dilations[j] +
                       1);
    }
    std::vector<double> f(static_cast<std::size_t>(countOf(full)), 0.0);
    const Shape kernel(w.shape.begin() + 2, w.shape.end());
    forEachIndex(x.shape, [&](const Ints& xi) {
        // Input channel xi[1] belongs to group xi[1] / cinG and writes output channels g * coutG
        // onwards.
        const std::int64_t g = xi[1] / cinG;
        for (std::int64_t oc = 0; oc < coutG; ++oc) {
            forEachIndex(kernel, [&](const Ints& k) {
                Ints fi{xi[0], g * coutG + oc};
                for (std::size_t j = 0; j < spatial; ++j)
                    fi.push_back(xi[2 + j] * p.strides[j] + k[j] * p.dilations[j]);
                Ints wi{xi[1], oc};
                wi.insert(wi.end(), k.begin(), k.end());
                f[flat(full, fi)] += x.data[flat(x.shape, xi)] * w.data[flat(w.shape, wi)];
            });
        }
    });
    Ints before(spatial, 0);
    Shape out{full[0], full[1]};
    for (std::size_t j = 0; j < spatial; ++j) {
        std::int64_t b = 0;
        std::int64_t a = 0;
        // "custom" crops the given pads; "same" crops full down to d * s, e.g. full 7, d 3, s 2
        // gives total 1, cropping 0 before and 1 after into length 6; any other type crops
        // nothing.
        if (p.padType == "custom") {
            b = p.pad[2 * j];
            a = p.pad[2 * j + 1];
        } else if (p.padType == "same") {
            const std::int64_t total = full[2 + j] - x.shape[2 + j] * p.strides[j];
            b = total / 2;
            a = total - b;
        }
        before[j] = b;
        out.push_back(full[2 + j] - b - a);
    }
    Values y{out, std::vector<double>(static_cast<std::size_t>(countOf(out)), 0.0)};
    forEachIndex(out, [&](const Ints& o) {
        Ints fi{o[0], o[1]};
        // Output index o reads full at o + before, and the bias is added after cropping.
        for (std::size_t j = 0; j < spatial; ++j) fi.push_back(o[2 + j] + before[j]);
        y.data[flat(out, o)] =
            f[flat(full, fi)] + (bias.empty() ? 0.0 : bias[static_cast<std::size_t>(o[1])]);
    });
    return y;
}

}  // namespace optest
