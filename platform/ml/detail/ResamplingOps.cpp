/*
 * Upsamples the last two axes of a tensor with nearest-neighbour or bilinear sampling. nearestTaps
 * and linearTaps turn an axis length and a scale factor into Taps: for each output position, two
 * source indices and the weight of the second. resize applies the row and column taps to every
 * plane of the leading axes with one bilinear formula; nearest taps repeat one index with weight
 * 0, so they reduce to a plain copy. checkConstants checks scale factors given as known values
 * ahead of time.
 */
#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/detail/NumberText.hpp"
#include "ml/detail/OpSupport.hpp"
#include "ml/detail/WindowSupport.hpp"

namespace platform::ml::detail {

namespace resampling {
namespace {

void checkFactor(const OpContext& c, double factor, const char* key) {
    // The check is written as !(factor > 0) so that NaN fails as well as zero and negatives.
    if (!(factor > 0) || !std::isfinite(factor)) {
        c.invalid(std::string(key) + " must be a positive number, not " + numberText(factor));
    }
}

// The resized length of an axis: floor(size * factor), checked.
std::int64_t scaledSize(const OpContext& c, std::int64_t size, double factor, const char* key) {
    checkFactor(c, factor, key);
    // For example, size 5 with factor 1.5 gives floor(7.5) = 7.
    const double scaled = std::floor(static_cast<double>(size) * factor);
    // The length is checked in double before the cast, so a huge factor is refused instead of
    // overflowing int64.
    if (scaled > static_cast<double>(kMaxDimension)) {
        c.invalid(std::string(key) + " makes an axis of " + std::to_string(size) + " too long");
    }
    return static_cast<std::int64_t>(scaled);
}

// The last two axes of x (rank 2 or more) resized; `rows` and `cols` give, for each output
// position, its two source positions and the weight of the second.
struct Taps {
    BudgetVector<std::int64_t> first;
    BudgetVector<std::int64_t> second;
    BudgetVector<float> weight;
};

// Every tap index is at most size - 1, so r0, r1 and the column indices stay inside a plane of
// h*w.
Tensor resize(const Tensor& x, const Taps& rows, const Taps& cols) {
    const std::size_t rank = x.shape.size();
    const std::int64_t h = x.shape[rank - 2];
    const std::int64_t w = x.shape[rank - 1];
    Shape outShape = x.shape;
    outShape[rank - 2] = static_cast<std::int64_t>(rows.first.size());
    outShape[rank - 1] = static_cast<std::int64_t>(cols.first.size());
    Tensor out = Tensor::unset(ElemType::fp32, outShape);
    const std::int64_t planes = product(x.shape, 0, rank - 2);
    float* dst = out.f.data();
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* plane = x.f.data() + p * h * w;
        for (std::size_t i = 0; i < rows.first.size(); ++i) {
            const float* r0 = plane + rows.first[i] * w;
            const float* r1 = plane + rows.second[i] * w;
            const float fy = rows.weight[i];
            for (std::size_t j = 0; j < cols.first.size(); ++j) {
                const float fx = cols.weight[j];
                // The two columns are blended on both source rows, and those results are blended
                // by fy. With both weights 0, the output is r0[first] unchanged.
                const float top = r0[cols.first[j]] + fx * (r0[cols.second[j]] - r0[cols.first[j]]);
                const float bottom =
                    r1[cols.first[j]] + fx * (r1[cols.second[j]] - r1[cols.first[j]]);
                *dst++ = top + fy * (bottom - top);
            }
        }
    }
    return out;
}

void checkRank(const OpContext& c, const Tensor& x) {
    if (x.shape.size() < 2) {
        c.invalid(c.statement().op +
                  " resizes the last two axes of a tensor of rank 2 or more, not " +
                  describeShape(x.shape));
    }
}

Taps nearestTaps(const OpContext& c, std::int64_t size, double factor, const char* key) {
    const std::int64_t n = scaledSize(c, size, factor, key);
    if (n > 0 && size == 0) c.invalid("cannot resize an empty axis");
    Taps t;
    for (std::int64_t i = 0; i < n; ++i) {
        // Output i takes source floor(i / factor), clamped to the last index. For example, factor
        // 2 maps outputs 0 to 5 to sources 0, 0, 1, 1, 2, 2.
        const auto src = std::min(static_cast<std::int64_t>(std::floor(i / factor)), size - 1);
        t.first.push_back(src);
        t.second.push_back(src);
        t.weight.push_back(0.0f);
    }
    return t;
}

std::vector<Tensor> upsampleNearest(const OpContext& c) {
    Tensor holder;
    const Tensor& x = floatsOf(c.tensor("x"), holder);
    checkRank(c, x);
    const std::size_t rank = x.shape.size();
    const Taps rows = nearestTaps(c, x.shape[rank - 2], c.number("scale_factor_height", 1.0),
                                  "scale_factor_height");
    const Taps cols = nearestTaps(c, x.shape[rank - 1], c.number("scale_factor_width", 1.0),
                                  "scale_factor_width");
    return resultsOf(resize(x, rows, cols));
}

// The factors that are constants: positive numbers.
void checkConstants(const OpContext& c) {
    for (const char* key : {"scale_factor_height", "scale_factor_width"}) {
        if (c.known(key)) checkFactor(c, c.number(key, 1.0), key);
    }
}

enum class Grid { alignCorners, halfPixel, plain };

Taps linearTaps(const OpContext& c, std::int64_t size, double factor, const char* key, Grid grid) {
    const std::int64_t n = scaledSize(c, size, factor, key);
    // An empty axis whose factor also gives no outputs passes the check and stays empty.
    if (n > 0 && size == 0) c.invalid("cannot resize an empty axis");
    Taps t;
    for (std::int64_t i = 0; i < n; ++i) {
        double u = 0;
        if (grid == Grid::alignCorners) {
            // Align-corners maps output 0 to source 0 and output n-1 to size-1. For example, size
            // 3 with n 5 gives u = 0, 0.5, 1, 1.5, 2.
            u = n > 1 ? static_cast<double>(i) * static_cast<double>(size - 1) /
                            static_cast<double>(n - 1)
                      : 0.0;
        } else if (grid == Grid::halfPixel) {
            // Half-pixel centres: for example, size 2 with n 4 gives u = -0.25, 0.25, 0.75, 1.25,
            // and the ends are clamped below to 0 and 1.
            u = (static_cast<double>(i) + 0.5) * static_cast<double>(size) /
                    static_cast<double>(n) -
                0.5;
        } else {
            u = static_cast<double>(i) * static_cast<double>(size) / static_cast<double>(n);
        }
        // The clamp keeps the half-pixel ends inside the axis. The second index is clamped as
        // well, so the last position blends with itself.
        u = std::clamp(u, 0.0, static_cast<double>(size - 1));
        const auto i0 = static_cast<std::int64_t>(std::floor(u));
        t.first.push_back(i0);
        t.second.push_back(std::min(i0 + 1, size - 1));
        t.weight.push_back(static_cast<float>(u - static_cast<double>(i0)));
    }
    return t;
}

std::vector<Tensor> upsampleBilinear(const OpContext& c) {
    Tensor holder;
    const Tensor& x = floatsOf(c.tensor("x"), holder);
    checkRank(c, x);
    const bool align = c.flag("align_corners", true);
    // Corners not aligned mean half-pixel centres. The first opset has no half_pixel_centers
    // input, so there the grid follows align_corners alone; later ones default it to that and may
    // turn it off for the plain grid.
    const bool halfPixel =
        c.opset() == 15 ? !align : c.flag("half_pixel_centers", !align);
    // Both flags can be on only when half_pixel_centers is given as true together with
    // align_corners, since its default is the opposite of align_corners.
    if (align && halfPixel) c.invalid("align_corners and half_pixel_centers exclude each other");
    const Grid grid = align ? Grid::alignCorners : halfPixel ? Grid::halfPixel : Grid::plain;
    const std::size_t rank = x.shape.size();
    const Taps rows = linearTaps(c, x.shape[rank - 2], c.number("scale_factor_height", 1.0),
                                 "scale_factor_height", grid);
    const Taps cols = linearTaps(c, x.shape[rank - 1], c.number("scale_factor_width", 1.0),
                                 "scale_factor_width", grid);
    return resultsOf(resize(x, rows, cols));
}

}  // namespace
}  // namespace resampling

void addResamplingOps(OpTable& table) {
    table["upsample_nearest_neighbor"] = {
        resampling::upsampleNearest, {"x"}, resampling::checkConstants};
    table["upsample_bilinear"] = {resampling::upsampleBilinear, {"x"}, resampling::checkConstants};
}

}  // namespace platform::ml::detail
