/*
 * Quantizes float tensors to int8 or uint8 and dequantizes them back, using a scale and an
 * optional zero point (taken as 0 when absent). quantizationOf reads both inputs. When either has
 * more than one element, it fixes the axis they run along and checks their lengths.
 * Quantization::at then maps each element's flat index to the matching scale or zero point entry.
 */
#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// ---- quantization ----

// Scale and zero point of quantize and dequantize: scalars, or vectors along axis.
struct Quantization {
    Tensor scale;
    Tensor zeroPoint;  // empty: 0
    std::int64_t axisSize = 1;
    std::int64_t inner = 1;

    // In a row-major tensor, element k lies at index (k / inner) % axisSize along the axis. For
    // example, shape [2,3,4] with axis 1 gives inner 4 and axisSize 3, so k = 17 picks 17/4 = 4, 4
    // % 3 = 1. A one-element tensor gives 0 for every k.
    std::size_t at(std::int64_t k, const Tensor& t) const {
        return t.count() == 1 ? 0 : static_cast<std::size_t>((k / inner) % axisSize);
    }
};

Quantization quantizationOf(const OpContext& c, const Shape& shape) {
    Quantization q;
    q.scale = asFloat(*c.tensor("scale"));
    if (c.has("zero_point")) q.zeroPoint = asFloat(*c.tensor("zero_point"));
    // Either input being a vector is enough to need an axis, so a scalar scale with a vector zero
    // point is handled along the axis too.
    const bool vectors = q.scale.count() != 1 || (c.has("zero_point") && q.zeroPoint.count() != 1);
    if (vectors) {
        if (!c.has("axis")) c.invalid("a vector scale or zero point needs an axis");
        const auto axis =
            static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), shape.size()));
        q.axisSize = shape[axis];
        q.inner = product(shape, axis + 1, shape.size());
        for (const Tensor* t : {&q.scale, &q.zeroPoint}) {
            if (t == &q.zeroPoint && !c.has("zero_point")) continue;
            if (t->shape.size() > 1 || (t->count() != 1 && t->count() != q.axisSize)) {
                c.invalid("scale and zero point must be scalars or vectors of " +
                          std::to_string(q.axisSize) + " along the axis");
            }
        }
    }
    // inner is 0 only when some later axis has length 0, and then the tensor has no elements.
    // Setting it to 1 keeps the division in at from dividing by zero.
    if (q.inner == 0) q.inner = 1;
    return q;
}

std::vector<Tensor> quantize(const OpContext& c) {
    const Tensor x = asFloat(*c.tensor("input"));
    const std::string dtype = c.text("output_dtype", "");
    if (dtype != "int8" && dtype != "uint8")
        c.invalid("quantizes to int8 or uint8, not '" + dtype + "'");
    const ElemType type = dtype == "int8" ? ElemType::int8 : ElemType::uint8;
    const Quantization q = quantizationOf(c, x.shape);
    const IntRange range = heldRange(type);
    Tensor out = Tensor::zeros(type, x.shape);
    for (std::int64_t k = 0; k < x.count(); ++k) {
        const float zp = q.zeroPoint.f.empty() ? 0.0f : q.zeroPoint.f[q.at(k, q.zeroPoint)];
        // nearbyint rounds half to even in the default rounding mode.
        const double v = std::nearbyint(x.f[k] / q.scale.f[q.at(k, q.scale)]) + zp;
        // The rounded value saturates at the type's range (for uint8, 300 becomes its highest
        // value), and a NaN quotient such as 0/0 becomes 0 instead of going through the cast.
        out.i[k] =
            std::isnan(v)
                ? 0
                : static_cast<std::int32_t>(std::clamp<double>(v, static_cast<double>(range.lowest),
                                                               static_cast<double>(range.highest)));
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> dequantize(const OpContext& c) {
    TensorPtr input = c.tensor("input");
    const Quantization q = quantizationOf(c, input->shape);
    // The output type follows the scale's type: fp16 for an fp16 scale, fp32 for any other.
    Tensor out = Tensor::zeros(
        c.tensor("scale")->type == ElemType::fp16 ? ElemType::fp16 : ElemType::fp32, input->shape);
    for (std::int64_t k = 0; k < input->count(); ++k) {
        const float zp = q.zeroPoint.f.empty() ? 0.0f : q.zeroPoint.f[q.at(k, q.zeroPoint)];
        // Each element gets (q - zp) * scale with its own per-axis entries. For example, q = 10,
        // zp = 4 and scale 0.5 give 3.
        out.f[k] = roundedTo(out.type,
                             (static_cast<float>(input->at(k)) - zp) * q.scale.f[q.at(k, q.scale)]);
    }
    return resultsOf(std::move(out));
}

}  // namespace

void addQuantizationOps(OpTable& table) {
    table["quantize"] = {quantize, {"input", "scale", "output_dtype"}};
    table["dequantize"] = {dequantize, {"input", "scale"}};
}

}  // namespace platform::ml::detail
