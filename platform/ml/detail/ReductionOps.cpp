#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// ---- reductions ----

std::vector<Tensor> reduceArgmax(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->shape.empty()) c.invalid("reduce_argmax needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", -1), x->shape.size()));
    const std::int64_t n = x->shape[axis];
    if (n == 0) c.invalid("reduce_argmax over an empty axis");
    const std::int64_t outer = product(x->shape, 0, axis);
    const std::int64_t inner = product(x->shape, axis + 1, x->shape.size());
    Shape outShape = x->shape;
    if (c.flag("keep_dims", false)) {
        outShape[axis] = 1;
    } else {
        outShape.erase(outShape.begin() + static_cast<std::ptrdiff_t>(axis));
    }
    const std::string dtype = c.text("output_dtype", "int32");
    if (dtype != "int32" && dtype != "uint16") {
        c.invalid("reduce_argmax gives int32 or uint16, not '" + dtype + "'");
    }
    Tensor out = Tensor::zeros(dtype == "uint16" ? ElemType::uint16 : ElemType::int32, outShape);
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t k = 0; k < inner; ++k) {
            std::int64_t best = 0;
            double bestValue = x->at(o * n * inner + k);
            for (std::int64_t j = 1; j < n; ++j) {
                const double v = x->at((o * n + j) * inner + k);
                if (v > bestValue) {  // the lowest index wins a tie
                    bestValue = v;
                    best = j;
                }
            }
            out.i[o * inner + k] = static_cast<std::int32_t>(best);
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> softmax(const OpContext& c) {
    Tensor out = asFloat(*c.tensor("x"));
    if (out.shape.empty()) c.invalid("softmax needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", -1), out.shape.size()));
    const std::int64_t n = out.shape[axis];
    const std::int64_t outer = product(out.shape, 0, axis);
    const std::int64_t inner = product(out.shape, axis + 1, out.shape.size());
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t k = 0; k < inner; ++k) {
            float* base = out.f.data() + o * n * inner + k;
            float peak = -INFINITY;
            for (std::int64_t j = 0; j < n; ++j) peak = std::max(peak, base[j * inner]);
            double sum = 0;
            for (std::int64_t j = 0; j < n; ++j) {
                base[j * inner] = std::exp(base[j * inner] - peak);
                sum += base[j * inner];
            }
            for (std::int64_t j = 0; j < n; ++j)
                base[j * inner] = static_cast<float>(base[j * inner] / sum);
        }
    }
    return resultsOf(std::move(out));
}

}  // namespace

void addReductionOps(OpTable& table) {
    table["reduce_argmax"] = {reduceArgmax, {"x"}};
    table["softmax"] = {softmax, {"x"}};
}

}  // namespace platform::ml::detail
