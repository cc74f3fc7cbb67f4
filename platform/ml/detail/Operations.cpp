#include "ml/detail/Operations.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

// ---- argument access ----

const ArgValue* OpContext::raw(const std::string& key) const {
    if (auto* v = st_.arg(key)) return v;
    if (key != "name") return st_.attribute(key);
    return nullptr;
}

void OpContext::invalid(const std::string& what) const {
    throw MLError::invalidInput(st_.label() + ": " + what);
}

TensorPtr OpContext::resolve(const ArgValue& v, const std::string& key) const {
    switch (v.kind) {
        case ArgValue::Kind::tensor:
            return v.tensor;
        case ArgValue::Kind::variable: {
            const Slot& s = env_.at(static_cast<std::size_t>(v.slot));
            if (!s.tensor) invalid("argument " + key + " is not a tensor");
            return s.tensor;
        }
        default:
            invalid("argument " + key + " is not a tensor");
    }
}

TensorPtr OpContext::tensor(const std::string& key) const {
    const ArgValue* v = raw(key);
    if (!v) invalid("argument " + key + " is missing");
    return resolve(*v, key);
}

std::vector<TensorPtr> OpContext::tensors(const std::string& key) const {
    const ArgValue* v = raw(key);
    if (!v) invalid("argument " + key + " is missing");
    std::vector<TensorPtr> out;
    if (v->kind == ArgValue::Kind::tuple) {
        for (const auto& item : v->items) out.push_back(resolve(item, key));
    } else {
        out.push_back(resolve(*v, key));
    }
    return out;
}

std::vector<std::int64_t> OpContext::ints(const std::string& key) const {
    // Shapes, axes and slice bounds: one entry per axis. A longer list is not one of them (and
    // its copy would sit outside the prediction's memory budget).
    constexpr std::int64_t kMaxEntries = 1 << 16;
    TensorPtr t = tensor(key);
    if (t->count() > kMaxEntries) {
        invalid("argument " + key + " holds " + std::to_string(t->count()) +
                " integers, more than any shape or axis list");
    }
    std::vector<std::int64_t> out(static_cast<std::size_t>(t->count()));
    for (std::size_t k = 0; k < out.size(); ++k) {
        const double d = t->at(static_cast<std::int64_t>(k));
        if (!std::isfinite(d) || d != std::floor(d)) {
            invalid("argument " + key + " must hold integers");
        }
        if (d < -2147483648.0 || d > 2147483647.0) {
            invalid("argument " + key + " holds " + std::to_string(d) +
                    ", outside the 32-bit integers");
        }
        out[k] = static_cast<std::int64_t>(d);
    }
    return out;
}

std::optional<std::vector<std::int64_t>> OpContext::optionalInts(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return ints(key);
}

std::int64_t OpContext::intScalar(const std::string& key, std::int64_t fallback) const {
    if (!has(key)) return fallback;
    auto v = ints(key);
    if (v.size() != 1) invalid("argument " + key + " must be a single integer");
    return v[0];
}

bool OpContext::flag(const std::string& key, bool fallback) const {
    if (!has(key)) return fallback;
    TensorPtr t = tensor(key);
    if (t->count() != 1) invalid("argument " + key + " must be a single boolean");
    return t->at(0) != 0;
}

double OpContext::number(const std::string& key, double fallback) const {
    if (!has(key)) return fallback;
    TensorPtr t = tensor(key);
    if (t->count() != 1) invalid("argument " + key + " must be a single number");
    return t->at(0);
}

std::string OpContext::text(const std::string& key, const std::string& fallback) const {
    const ArgValue* v = raw(key);
    if (!v) return fallback;
    if (v->kind == ArgValue::Kind::string) return v->text;
    if (v->kind == ArgValue::Kind::variable) {
        const Slot& s = env_.at(static_cast<std::size_t>(v->slot));
        if (s.text) return *s.text;
    }
    invalid("argument " + key + " must be a string");
}

MultiArray& OpContext::stateBuffer(const std::string& key) const {
    const ArgValue* v = raw(key);
    if (!v || v->kind != ArgValue::Kind::variable) invalid("argument " + key + " must be a state");
    const Slot& s = env_.at(static_cast<std::size_t>(v->slot));
    if (s.stateIndex < 0 || !state_) invalid("argument " + key + " must be a state");
    return state_->bufferLocked(stateNames_.at(static_cast<std::size_t>(s.stateIndex)));
}

namespace {

// ---- shape helpers ----

std::int64_t normalizeAxis(const OpContext& c, std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) {
        c.invalid("axis " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
    }
    return axis < 0 ? axis + r : axis;
}

// a * b, or an invalidInput naming the statement when it overflows.
std::int64_t checkedMul(const OpContext& c, std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) c.invalid(std::string(what) + " overflows");
    return r;
}

std::int64_t checkedAdd(const OpContext& c, std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) c.invalid(std::string(what) + " overflows");
    return r;
}

// Product of s[from..to); a tensor's shape keeps it far from overflow.
std::int64_t product(const Shape& s, std::size_t from, std::size_t to) {
    std::int64_t n = 1;
    for (std::size_t k = from; k < to; ++k) n *= s[k];
    return n;
}

using IndexTable = BudgetVector<std::int64_t>;

Shape broadcastShapes(const OpContext& c, const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1) {
            throw MLError::shapeMismatch(c.statement().label() + ": shapes " + describeShape(a) +
                                         " and " + describeShape(b) + " do not broadcast");
        }
        out[k] = da == 1 ? db : da;
    }
    return out;
}

// Strides of `in` as seen from the broadcast shape `out` (0 where `in` is broadcast).
Shape broadcastStrides(const Shape& in, const Shape& out) {
    Shape dense = MultiArray::denseStrides(in);
    Shape s(out.size(), 0);
    const std::size_t lead = out.size() - in.size();
    for (std::size_t k = 0; k < in.size(); ++k) s[lead + k] = in[k] == 1 ? 0 : dense[k];
    return s;
}

// Calls f(outIndex, aOffset, bOffset) for every element of the broadcast shape.
template <class F>
void forEachBroadcast(const Shape& out, const Shape& a, const Shape& b, F f) {
    const Shape sa = broadcastStrides(a, out);
    const Shape sb = broadcastStrides(b, out);
    const std::int64_t n = elementCount(out);
    std::vector<std::int64_t> idx(out.size(), 0);
    std::int64_t oa = 0;
    std::int64_t ob = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        f(k, oa, ob);
        for (std::size_t d = out.size(); d-- > 0;) {
            if (++idx[d] < out[d]) {
                oa += sa[d];
                ob += sb[d];
                break;
            }
            oa -= (out[d] - 1) * sa[d];
            ob -= (out[d] - 1) * sb[d];
            idx[d] = 0;
        }
    }
}

// A tensor of `shape` whose k-th element is src's element at index[k].
Tensor pick(const Tensor& src, Shape shape, const IndexTable& index) {
    Tensor out;
    out.type = src.type;
    out.shape = std::move(shape);
    if (src.floating()) {
        out.f.resize(index.size());
        for (std::size_t k = 0; k < index.size(); ++k) out.f[k] = src.f[index[k]];
    } else {
        out.i.resize(index.size());
        for (std::size_t k = 0; k < index.size(); ++k) out.i[k] = src.i[index[k]];
    }
    return out;
}

Tensor asFloat(const Tensor& t) { return t.floating() ? t : t.convertedTo(ElemType::fp32); }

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

// ---- quantization ----

// Scale and zero point of quantize and dequantize: scalars, or vectors along axis.
struct Quantization {
    Tensor scale;
    Tensor zeroPoint;  // empty: 0
    std::int64_t axisSize = 1;
    std::int64_t inner = 1;

    std::size_t at(std::int64_t k, const Tensor& t) const {
        return t.count() == 1 ? 0 : static_cast<std::size_t>((k / inner) % axisSize);
    }
};

Quantization quantizationOf(const OpContext& c, const Shape& shape) {
    Quantization q;
    q.scale = asFloat(*c.tensor("scale"));
    if (c.has("zero_point")) q.zeroPoint = asFloat(*c.tensor("zero_point"));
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
    Tensor out = Tensor::zeros(
        c.tensor("scale")->type == ElemType::fp16 ? ElemType::fp16 : ElemType::fp32, input->shape);
    for (std::int64_t k = 0; k < input->count(); ++k) {
        const float zp = q.zeroPoint.f.empty() ? 0.0f : q.zeroPoint.f[q.at(k, q.zeroPoint)];
        out.f[k] = roundedTo(out.type,
                             (static_cast<float>(input->at(k)) - zp) * q.scale.f[q.at(k, q.scale)]);
    }
    return resultsOf(std::move(out));
}

// ---- matrix products ----

// An integer product, exact in 64 bits and saturated to int32.
std::int32_t saturated(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

std::int64_t addProduct(std::int64_t sum, std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(sum, a * b, &r)) return (a * b > 0) ? INT64_MAX : INT64_MIN;
    return r;
}

std::vector<Tensor> matmul(const OpContext& c) {
    TensorPtr xIn = c.tensor("x");
    TensorPtr yIn = c.tensor("y");
    // Integers stay integers: through float they would be exact only below 2^24.
    const bool integer = !xIn->floating() && !yIn->floating();
    Tensor x = integer ? *xIn : asFloat(*xIn);
    Tensor y = integer ? *yIn : asFloat(*yIn);
    bool tx = c.flag("transpose_x", false);
    bool ty = c.flag("transpose_y", false);
    if (x.shape.empty() || y.shape.empty()) c.invalid("matmul needs tensors of rank 1 or more");
    const bool xVector = x.shape.size() == 1;
    const bool yVector = y.shape.size() == 1;
    if (xVector) {
        x.shape.insert(x.shape.begin(), 1);
        tx = false;
    }
    if (yVector) {
        y.shape.push_back(1);
        ty = false;
    }
    const std::size_t rx = x.shape.size();
    const std::size_t ry = y.shape.size();
    const std::int64_t m = tx ? x.shape[rx - 1] : x.shape[rx - 2];
    const std::int64_t kx = tx ? x.shape[rx - 2] : x.shape[rx - 1];
    const std::int64_t ky = ty ? y.shape[ry - 1] : y.shape[ry - 2];
    const std::int64_t n = ty ? y.shape[ry - 2] : y.shape[ry - 1];
    if (kx != ky) {
        throw MLError::shapeMismatch(c.statement().label() + ": cannot multiply " +
                                     describeShape(x.shape) + " by " + describeShape(y.shape));
    }
    const Shape bx(x.shape.begin(), x.shape.end() - 2);
    const Shape by(y.shape.begin(), y.shape.end() - 2);
    const Shape batch = broadcastShapes(c, bx, by);
    Shape outShape = batch;
    outShape.push_back(m);
    outShape.push_back(n);
    Tensor out = Tensor::zeros(integer ? ElemType::int32 : ElemType::fp32, outShape);
    const std::int64_t xMat = x.shape[rx - 2] * x.shape[rx - 1];
    const std::int64_t yMat = y.shape[ry - 2] * y.shape[ry - 1];
    if (integer) {
        const std::int64_t ldx = x.shape[rx - 1];
        const std::int64_t ldy = y.shape[ry - 1];
        forEachBroadcast(batch, bx, by, [&](std::int64_t b, std::int64_t ia, std::int64_t ib) {
            const std::int32_t* xs = x.i.data() + ia * xMat;
            const std::int32_t* ys = y.i.data() + ib * yMat;
            for (std::int64_t i = 0; i < m; ++i) {
                for (std::int64_t j = 0; j < n; ++j) {
                    std::int64_t sum = 0;
                    for (std::int64_t p = 0; p < kx; ++p) {
                        sum = addProduct(sum, tx ? xs[p * ldx + i] : xs[i * ldx + p],
                                         ty ? ys[j * ldy + p] : ys[p * ldy + j]);
                    }
                    out.i[b * m * n + i * n + j] = saturated(sum);
                }
            }
        });
    } else if (m > 0 && n > 0) {
        forEachBroadcast(batch, bx, by, [&](std::int64_t b, std::int64_t ia, std::int64_t ib) {
            cblas_sgemm(CblasRowMajor, tx ? CblasTrans : CblasNoTrans,
                        ty ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                        static_cast<int>(kx), 1.0f, x.f.data() + ia * xMat,
                        static_cast<int>(x.shape[rx - 1]), y.f.data() + ib * yMat,
                        static_cast<int>(y.shape[ry - 1]), 0.0f, out.f.data() + b * m * n,
                        static_cast<int>(n));
        });
    }
    if (xVector) out.shape.erase(out.shape.end() - 2);
    if (yVector) out.shape.pop_back();
    return resultsOf(std::move(out));
}

std::vector<Tensor> linear(const OpContext& c) {
    TensorPtr xIn = c.tensor("x");
    TensorPtr wIn = c.tensor("weight");
    const bool integer =
        !xIn->floating() && !wIn->floating() && (!c.has("bias") || !c.tensor("bias")->floating());
    Tensor x = integer ? *xIn : asFloat(*xIn);
    Tensor w = integer ? *wIn : asFloat(*wIn);
    if (x.shape.empty() || w.shape.size() != 2 || w.shape[1] != x.shape.back()) {
        throw MLError::shapeMismatch(c.statement().label() + ": input " + describeShape(x.shape) +
                                     " does not fit weight " + describeShape(w.shape));
    }
    const std::int64_t k = w.shape[1];
    const std::int64_t n = w.shape[0];
    const std::int64_t m = product(x.shape, 0, x.shape.size() - 1);
    if (m > INT32_MAX) c.invalid("more rows than one matrix product takes");
    Shape outShape = x.shape;
    outShape.back() = n;
    if (integer) {
        Tensor out = Tensor::zeros(ElemType::int32, outShape);
        TensorPtr bias = c.has("bias") ? c.tensor("bias") : nullptr;
        if (bias && bias->count() != n) {
            throw MLError::shapeMismatch(c.statement().label() + ": bias " +
                                         describeShape(bias->shape) + " does not fit weight " +
                                         describeShape(w.shape));
        }
        for (std::int64_t r = 0; r < m; ++r) {
            for (std::int64_t j = 0; j < n; ++j) {
                std::int64_t sum = bias ? bias->i[j] : 0;
                for (std::int64_t p = 0; p < k; ++p) {
                    sum = addProduct(sum, x.i[r * k + p], w.i[j * k + p]);
                }
                out.i[r * n + j] = saturated(sum);
            }
        }
        return resultsOf(std::move(out));
    }
    Tensor out = Tensor::zeros(ElemType::fp32, outShape);
    if (c.has("bias")) {
        Tensor b = asFloat(*c.tensor("bias"));
        if (b.count() != n) {
            throw MLError::shapeMismatch(c.statement().label() + ": bias " +
                                         describeShape(b.shape) + " does not fit weight " +
                                         describeShape(w.shape));
        }
        for (std::int64_t r = 0; r < m; ++r)
            std::copy(b.f.begin(), b.f.end(), out.f.begin() + r * n);
    }
    if (m > 0 && n > 0 && k > 0) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m),
                    static_cast<int>(n), static_cast<int>(k), 1.0f, x.f.data(), static_cast<int>(k),
                    w.f.data(), static_cast<int>(k), 1.0f, out.f.data(), static_cast<int>(n));
    }
    return resultsOf(std::move(out));
}

// ---- layout ----

std::vector<Tensor> reshape(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    auto dims = c.ints("shape");
    Shape shape(dims.size());
    std::int64_t known = 1;
    int unknownAt = -1;
    for (std::size_t k = 0; k < dims.size(); ++k) {
        std::int64_t d = dims[k];
        if (d == 0) {
            if (c.opset() >= 17) {
                // From iOS17 a 0 takes the input's size matched from the right; one with no
                // counterpart is 1.
                const auto from = static_cast<std::int64_t>(k) +
                                  static_cast<std::int64_t>(x->shape.size()) -
                                  static_cast<std::int64_t>(dims.size());
                d = from >= 0 ? x->shape[static_cast<std::size_t>(from)] : 1;
            } else {
                if (dims.size() != x->shape.size()) {
                    c.invalid("reshape size 0 needs a shape of the input's rank");
                }
                d = x->shape[k];  // 0 keeps the input's size
            }
        }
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
        if (known == 0 || x->count() % known != 0) c.invalid("cannot infer the -1 size");
        shape[static_cast<std::size_t>(unknownAt)] = x->count() / known;
    }
    if (elementCount(shape) != x->count()) {
        throw MLError::shapeMismatch(c.statement().label() + ": cannot reshape " +
                                     describeShape(x->shape) + " to " + describeShape(shape));
    }
    Tensor out = *x;
    out.shape = shape;
    return resultsOf(std::move(out));
}

std::vector<Tensor> transpose(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    auto perm = c.ints("perm");
    if (perm.size() != rank) c.invalid("perm must list every axis once");
    std::vector<bool> seen(rank, false);
    for (auto& p : perm) {
        p = normalizeAxis(c, p, rank);
        if (seen[p]) c.invalid("perm must list every axis once");
        seen[p] = true;
    }
    Shape outShape(rank);
    for (std::size_t k = 0; k < rank; ++k) outShape[k] = x->shape[perm[k]];
    const Shape inStrides = MultiArray::denseStrides(x->shape);
    IndexTable index(static_cast<std::size_t>(x->count()));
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
    return resultsOf(pick(*x, outShape, index));
}

std::vector<Tensor> concat(const OpContext& c) {
    auto values = c.tensors("values");
    if (values.empty()) c.invalid("concat needs at least one value");
    const std::size_t rank = values[0]->shape.size();
    const auto axis = static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), rank));
    bool floating = false;
    Shape outShape = values[0]->shape;
    outShape[axis] = 0;
    for (const auto& v : values) {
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
        floating = floating || v->floating();
    }
    const bool interleave = c.flag("interleave", false);
    if (interleave) {
        for (const auto& v : values) {
            if (v->shape != values[0]->shape) {
                throw MLError::shapeMismatch(
                    c.statement().label() + ": interleaved values must share one shape, not " +
                    describeShape(values[0]->shape) + " and " + describeShape(v->shape));
            }
        }
    }
    Tensor out = Tensor::zeros(floating ? ElemType::fp32 : values[0]->type, outShape);
    // Integer values joined to floating ones are converted once, not once per outer block.
    std::vector<Tensor> converted;
    std::vector<const Tensor*> sources;
    converted.reserve(values.size());
    for (const auto& v : values) {
        if (floating && !v->floating()) {
            converted.push_back(asFloat(*v));
            sources.push_back(&converted.back());
        } else {
            sources.push_back(v.get());
        }
    }
    const std::int64_t outer = product(outShape, 0, axis);
    const std::int64_t inner = product(outShape, axis + 1, rank);
    std::int64_t at = 0;
    if (interleave) {  // slices alternate between the values along the axis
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
            const Tensor& src = *source;
            const std::int64_t block = src.shape[axis] * inner;
            for (std::int64_t k = 0; k < block; ++k, ++at) {
                if (floating) {
                    out.f[at] = src.f[o * block + k];
                } else {
                    out.i[at] = src.i[o * block + k];
                }
            }
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> sliceByIndex(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    auto begin = c.ints("begin");
    auto end = c.ints("end");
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
    std::vector<std::int64_t> first(rank), step(rank);
    Shape sizes(rank);
    Shape outShape;
    for (std::size_t d = 0; d < rank; ++d) {
        const std::int64_t n = x->shape[d];
        const std::int64_t s = stride[d];
        if (s == 0) c.invalid("slice stride 0");
        std::int64_t b = begin[d] < 0 ? begin[d] + n : begin[d];
        std::int64_t e = end[d] < 0 ? end[d] + n : end[d];
        if (s > 0) {
            b = beginMask[d] ? 0 : std::clamp<std::int64_t>(b, 0, n);
            e = endMask[d] ? n : std::clamp<std::int64_t>(e, 0, n);
            sizes[d] = e > b ? (e - b + s - 1) / s : 0;
        } else {
            b = beginMask[d] ? n - 1 : std::clamp<std::int64_t>(b, -1, n - 1);
            e = endMask[d] ? -1 : std::clamp<std::int64_t>(e, -1, n - 1);
            sizes[d] = b > e ? (b - e - s - 1) / -s : 0;
        }
        if (squeezeMask[d]) {
            if (b < 0 || b >= n) {
                throw MLError::indexOutOfRange(c.statement().label() + ": index " +
                                               std::to_string(begin[d]) + " outside axis of size " +
                                               std::to_string(n));
            }
            sizes[d] = 1;
        } else {
            outShape.push_back(sizes[d]);
        }
        first[d] = b;
        step[d] = s;
    }
    const Shape strides = MultiArray::denseStrides(x->shape);
    const std::int64_t count = elementCount(sizes);
    IndexTable index(static_cast<std::size_t>(count));
    std::vector<std::int64_t> idx(rank, 0);
    for (std::int64_t k = 0; k < count; ++k) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < rank; ++d) off += (first[d] + idx[d] * step[d]) * strides[d];
        index[k] = off;
        for (std::size_t d = rank; d-- > 0;) {
            if (++idx[d] < sizes[d]) break;
            idx[d] = 0;
        }
    }
    return resultsOf(pick(*x, outShape, index));
}

std::vector<Tensor> gather(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    TensorPtr indices = c.tensor("indices");
    if (indices->floating()) c.invalid("gather indices must be integers");
    if (x->shape.empty()) c.invalid("gather needs a tensor of rank 1 or more");
    const auto axis =
        static_cast<std::size_t>(normalizeAxis(c, c.intScalar("axis", 0), x->shape.size()));
    // The first batch_dims axes of x and of the indices are paired, not gathered over.
    std::int64_t batchDims = c.intScalar("batch_dims", 0);
    if (batchDims < 0) batchDims += static_cast<std::int64_t>(indices->shape.size());
    const auto batch = static_cast<std::size_t>(batchDims);
    if (batchDims < 0 || batch > axis || batch > indices->shape.size()) {
        c.invalid("batch_dims " + std::to_string(batchDims) + " must lie within the axis and " +
                  "the indices' rank");
    }
    for (std::size_t d = 0; d < batch; ++d) {
        if (x->shape[d] != indices->shape[d]) {
            throw MLError::shapeMismatch(c.statement().label() + ": batch axes of " +
                                         describeShape(x->shape) + " and indices " +
                                         describeShape(indices->shape) + " differ");
        }
    }
    const std::int64_t n = x->shape[axis];
    const std::int64_t batches = product(x->shape, 0, batch);
    const std::int64_t outer = product(x->shape, batch, axis);  // per batch
    const std::int64_t inner = product(x->shape, axis + 1, x->shape.size());
    const std::int64_t perBatch = product(indices->shape, batch, indices->shape.size());
    Shape outShape(x->shape.begin(), x->shape.begin() + static_cast<std::ptrdiff_t>(axis));
    outShape.insert(outShape.end(), indices->shape.begin() + static_cast<std::ptrdiff_t>(batch),
                    indices->shape.end());
    outShape.insert(outShape.end(), x->shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1,
                    x->shape.end());
    const std::int64_t total =
        checkedMul(c,
                   checkedMul(c, checkedMul(c, batches, outer, "the gathered size"), perBatch,
                              "the gathered size"),
                   inner, "the gathered size");
    (void)elementCount(outShape);
    IndexTable index;
    index.reserve(static_cast<std::size_t>(total));
    for (std::int64_t b = 0; b < batches; ++b) {
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t t = 0; t < perBatch; ++t) {
                const std::int32_t g = indices->i[static_cast<std::size_t>(b * perBatch + t)];
                const std::int64_t j = g < 0 ? g + n : g;
                if (j < 0 || j >= n) {
                    throw MLError::indexOutOfRange(c.statement().label() + ": index " +
                                                   std::to_string(g) + " outside axis of size " +
                                                   std::to_string(n));
                }
                const std::int64_t base = ((b * outer + o) * n + j) * inner;
                for (std::int64_t k = 0; k < inner; ++k) index.push_back(base + k);
            }
        }
    }
    return resultsOf(pick(*x, outShape, index));
}

std::vector<Tensor> expandDims(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    auto axes = c.ints("axes");
    const std::size_t outRank = x->shape.size() + axes.size();
    std::vector<bool> inserted(outRank, false);
    for (auto a : axes) {
        const auto k = static_cast<std::size_t>(normalizeAxis(c, a, outRank));
        if (inserted[k]) c.invalid("expand_dims lists an axis twice");
        inserted[k] = true;
    }
    Tensor out = *x;
    out.shape.clear();
    std::size_t from = 0;
    for (std::size_t k = 0; k < outRank; ++k)
        out.shape.push_back(inserted[k] ? 1 : x->shape[from++]);
    return resultsOf(std::move(out));
}

std::vector<Tensor> squeeze(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::size_t rank = x->shape.size();
    std::vector<bool> drop(rank, false);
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
    Tensor out = *x;
    out.shape.clear();
    for (std::size_t k = 0; k < rank; ++k) {
        if (!drop[k]) out.shape.push_back(x->shape[k]);
    }
    return resultsOf(std::move(out));
}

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

// ---- state ----

std::vector<Tensor> readState(const OpContext& c) {
    const MultiArray& buffer = c.stateBuffer("input");
    return resultsOf(
        tensorFromArray(buffer, buffer.dataType() == MultiArrayDataType::float16 ? ElemType::fp16
                                : buffer.dataType() == MultiArrayDataType::int32 ? ElemType::int32
                                                                                 : ElemType::fp32));
}

std::vector<Tensor> updateState(const OpContext& c) {
    MultiArray& buffer = c.stateBuffer("state");
    TensorPtr v = c.tensor("value");
    if (v->shape != buffer.shape()) {
        throw MLError::shapeMismatch(c.statement().label() + ": value " + describeShape(v->shape) +
                                     " does not fit state " + buffer.shapeDescription());
    }
    MultiArray::copy(storageView(*v), buffer);
    return resultsOf(Tensor(*v));
}

// The state write of stateful programs: no result, the state keeps the value after the call.
std::vector<Tensor> writeState(const OpContext& c) {
    MultiArray& buffer = c.stateBuffer("input");
    TensorPtr v = c.tensor("data");
    if (v->shape != buffer.shape()) {
        throw MLError::shapeMismatch(c.statement().label() + ": data " + describeShape(v->shape) +
                                     " does not fit state " + buffer.shapeDescription());
    }
    MultiArray::copy(storageView(*v), buffer);
    return {};
}

const std::map<std::string, OpInfo>& table() {
    static const std::map<std::string, OpInfo> ops = {
        {"cast", {cast, {"x", "dtype"}}},
        {"add", {binary<Binary::add>, {"x", "y"}}},
        {"sub", {binary<Binary::sub>, {"x", "y"}}},
        {"mul", {binary<Binary::mul>, {"x", "y"}}},
        {"real_div", {binary<Binary::div>, {"x", "y"}}},
        {"matmul", {matmul, {"x", "y"}}},
        {"linear", {linear, {"x", "weight"}}},
        {"reshape", {reshape, {"x", "shape"}}},
        {"transpose", {transpose, {"x", "perm"}}},
        {"concat", {concat, {"values", "axis"}}},
        {"slice_by_index", {sliceByIndex, {"x", "begin", "end"}}},
        {"gather", {gather, {"x", "indices"}}},
        {"expand_dims", {expandDims, {"x", "axes"}}},
        {"squeeze", {squeeze, {"x"}}},
        {"reduce_argmax", {reduceArgmax, {"x"}}},
        {"softmax", {softmax, {"x"}}},
        {"exp", {unary<Unary::exp>, {"x"}}},
        {"log", {unary<Unary::log>, {"x"}}},
        {"tanh", {unary<Unary::tanh>, {"x"}}},
        {"sigmoid", {unary<Unary::sigmoid>, {"x"}}},
        {"relu", {unary<Unary::relu>, {"x"}}},
        {"read_state", {readState, {"input"}}},
        {"coreml_update_state", {updateState, {"state", "value"}}},
        {"write_state", {writeState, {"input", "data"}}},
        {"quantize", {quantize, {"input", "scale", "output_dtype"}}},
        {"dequantize", {dequantize, {"input", "scale"}}},
    };
    return ops;
}

}  // namespace

const OpInfo* findOperation(const std::string& name) {
    const auto& ops = table();
    auto it = ops.find(name);
    return it == ops.end() ? nullptr : &it->second;
}

}  // namespace platform::ml::detail
