#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

// ---- element-wise ----

enum class Binary { add, sub, mul, div };

template <Binary Op>
std::vector<Tensor> binary(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    TensorPtr y = c.tensor("y");
    const Shape shape = broadcastShapes(c, x->shape, y->shape);
    const bool integer = !x->floating() && !y->floating() && Op != Binary::div;
    Tensor out = Tensor::zeros(integer ? ElemType::int32 : ElemType::fp32, shape);
    if (integer) {
        forEachBroadcast(
            shape, x->shape, y->shape, [&](std::int64_t k, std::int64_t a, std::int64_t b) {
                const std::int64_t u = x->i[a];
                const std::int64_t v = y->i[b];
                const std::int64_t r = Op == Binary::add   ? u + v
                                       : Op == Binary::sub ? u - v
                                                           : u * v;
                out.i[k] =
                    static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
            });
    } else {
        const Tensor xf = asFloat(*x);
        const Tensor yf = asFloat(*y);
        forEachBroadcast(shape, x->shape, y->shape,
                         [&](std::int64_t k, std::int64_t a, std::int64_t b) {
                             const float u = xf.f[a];
                             const float v = yf.f[b];
                             out.f[k] = Op == Binary::add   ? u + v
                                        : Op == Binary::sub ? u - v
                                        : Op == Binary::mul ? u * v
                                                            : u / v;
                         });
    }
    return resultsOf(std::move(out));
}

enum class Unary { exp, log, tanh, sigmoid, relu };

template <Unary Op>
std::vector<Tensor> unary(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (Op == Unary::relu && !x->floating()) {
        Tensor out = *x;
        for (auto& v : out.i) v = std::max(v, 0);
        return resultsOf(std::move(out));
    }
    Tensor out = asFloat(*x);
    const float eps = static_cast<float>(c.number("epsilon", 1e-45));
    for (auto& v : out.f) {
        switch (Op) {
            case Unary::exp:
                v = std::exp(v);
                break;
            case Unary::log:
                v = std::log(v + eps);
                break;
            case Unary::tanh:
                v = std::tanh(v);
                break;
            case Unary::sigmoid:
                v = 1.0f / (1.0f + std::exp(-v));
                break;
            case Unary::relu:
                v = v > 0 ? v : 0.0f;
                break;
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> cast(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::string dtype = c.text("dtype", "");
    const auto target = elemTypeFromName(dtype == "int64" ? "int32" : dtype);
    if (!target || subByteBits(*target) != 0) c.invalid("cannot cast to '" + dtype + "'");
    return resultsOf(x->convertedTo(*target));
}

}  // namespace

void addElementwiseOps(OpTable& table) {
    table["cast"] = {cast, {"x", "dtype"}};
    table["add"] = {binary<Binary::add>, {"x", "y"}};
    table["sub"] = {binary<Binary::sub>, {"x", "y"}};
    table["mul"] = {binary<Binary::mul>, {"x", "y"}};
    table["real_div"] = {binary<Binary::div>, {"x", "y"}};
    table["exp"] = {unary<Unary::exp>, {"x"}};
    table["log"] = {unary<Unary::log>, {"x"}};
    table["tanh"] = {unary<Unary::tanh>, {"x"}};
    table["sigmoid"] = {unary<Unary::sigmoid>, {"x"}};
    table["relu"] = {unary<Unary::relu>, {"x"}};
}

}  // namespace platform::ml::detail
