/*
 * Evaluates element-wise operations: arithmetic, comparisons and logic with broadcasting, unary
 * math and activations, select, band_part and cast, each registered by name through
 * addElementwiseOps. Each operation reads its operands through an OpContext. Integers are worked
 * in int64 and saturated to int32, and floats in fp32 and then rounded to narrower float types
 * with roundedTo. Where an operand is takeable (nothing reads it later) and already has the
 * result's shape and a fitting type, its buffer is reused for the result. runChain fuses a
 * sequence of chainable statements into one pass over cache-sized blocks of a single buffer,
 * rounding after each link the way the separate operations do.
 */
#include "ml/detail/OpSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "accel/CpuFeatures.hpp"
#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"
#include "ml/detail/Exponential.hpp"
#include "ml/detail/NumberText.hpp"

namespace platform::ml::detail {

namespace {

// ---- element-wise ----

enum class Binary {
    add,
    sub,
    mul,
    div,
    pow,
    maximum,
    minimum,
    floorDiv,
    mod,
    // equal through lessEqual must stay together in one block, because isComparison tests the
    // range between them.
    equal,
    notEqual,
    greater,
    greaterEqual,
    less,
    lessEqual,
    logicalAnd,
    logicalOr,
};

// True for the six comparisons, which produce bool results stored in the tensor's int buffer.
constexpr bool isComparison(Binary op) { return op >= Binary::equal && op <= Binary::lessEqual; }
constexpr bool isLogical(Binary op) { return op == Binary::logicalAnd || op == Binary::logicalOr; }

// Folds an int64 intermediate back into int32, so overflow saturates instead of wrapping; for
// example, INT32_MAX + 1 gives INT32_MAX.
std::int32_t clampToInt32(std::int64_t r) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
}

// u^v exactly, saturated to int32; a negative power is 1/u^|v| truncated towards zero.
std::int32_t intPower(std::int64_t u, std::int64_t v) {
    // With a negative power, only bases 1 and -1 have a nonzero truncated result. For -1 the
    // power's parity picks the sign: (-1)^-3 gives -1, (-1)^-2 gives 1.
    if (v < 0) {
        if (u == 1) return 1;
        if (u == -1) return (v & 1) ? -1 : 1;
        return u == 0 ? INT32_MAX : 0;  // 0 to a negative power: infinite, saturated
    }
    // Squaring stops growing at kCap. r never exceeds int32 range before a multiply, so r * b
    // stays within int64, and any product beyond int32 returns at once.
    constexpr std::int64_t kCap = (std::int64_t{1} << 31) + 1;  // beyond int32; r * kCap fits
    // Square-and-multiply over v's bits. For u=3, v=5: r=3, then b=9, then b=81, and r=3*81=243.
    std::int64_t r = 1;
    std::int64_t b = u;
    while (v > 0) {
        if (v & 1) {
            r *= b;
            if (r > INT32_MAX || r < INT32_MIN) return clampToInt32(r);
        }
        v >>= 1;
        if (v > 0) b = std::min(b * b, kCap);
    }
    return static_cast<std::int32_t>(r);
}

// The comparisons, for integers and floats alike (NaN compares unequal to everything).
template <Binary Op, class T>
std::int32_t compare(T u, T v) {
    // Op is a template parameter, so each instantiation keeps only its own case.
    switch (Op) {
        case Binary::equal:
            return u == v;
        case Binary::notEqual:
            return u != v;
        case Binary::greater:
            return u > v;
        case Binary::greaterEqual:
            return u >= v;
        case Binary::less:
            return u < v;
        case Binary::lessEqual:
            return u <= v;
        default:
            break;
    }
    return 0;
}

// Operands arrive widened to int64, so add, sub and mul cannot overflow before clampToInt32
// saturates them.
template <Binary Op>
std::int32_t intBinary(std::int64_t u, std::int64_t v) {
    switch (Op) {
        case Binary::add:
            return clampToInt32(u + v);
        case Binary::sub:
            return clampToInt32(u - v);
        case Binary::mul:
            return clampToInt32(u * v);
        case Binary::pow:
            return intPower(u, v);
        case Binary::maximum:
            return static_cast<std::int32_t>(std::max(u, v));
        case Binary::minimum:
            return static_cast<std::int32_t>(std::min(u, v));
        // C++ division truncates towards zero; this case steps the quotient down when the signs
        // differ and there is a remainder. -7 floor_div 2: q=-3, remainder -1, so q becomes -4.
        case Binary::floorDiv: {
            std::int64_t q = u / v;
            if (u % v != 0 && ((u < 0) != (v < 0))) --q;
            return clampToInt32(q);
        }
        // The result takes v's sign, matching floorDiv. -7 mod 2: r=-1, which differs in sign from
        // 2, so r becomes 1.
        case Binary::mod: {
            std::int64_t r = u % v;
            if (r != 0 && ((r < 0) != (v < 0))) r += v;
            return static_cast<std::int32_t>(r);
        }
        case Binary::equal:
        case Binary::notEqual:
        case Binary::greater:
        case Binary::greaterEqual:
        case Binary::less:
        case Binary::lessEqual:
            return compare<Op>(u, v);
        case Binary::logicalAnd:
            return u != 0 && v != 0;
        case Binary::logicalOr:
            return u != 0 || v != 0;
        // Never reached for integers: binary sends real_div down the floating path even for int
        // operands.
        case Binary::div:
            break;
    }
    return 0;
}

// Float counterparts of intBinary; the comparisons and logic never come here.
template <Binary Op>
float floatBinary(float u, float v) {
    switch (Op) {
        case Binary::add:
            return u + v;
        case Binary::sub:
            return u - v;
        case Binary::mul:
            return u * v;
        case Binary::div:
            return u / v;
        case Binary::pow:
            return std::pow(u, v);
        case Binary::maximum:  // NaN propagates
            // If u is NaN, u is returned. If v is NaN, u > v is false and v is returned, so a NaN
            // on either side reaches the result.
            return u > v || u != u ? u : v;
        case Binary::minimum:
            return u < v || u != u ? u : v;
        case Binary::floorDiv:
            return std::floor(u / v);
        case Binary::mod: {  // the sign of v, as floor division leaves it
            float r = std::fmod(u, v);
            if (r != 0 && ((r < 0) != (v < 0))) r += v;
            return r;
        }
        default:
            break;
    }
    return 0;
}

// One broadcasting evaluator for every Binary op, with two paths. Integer operands (except
// real_div) give int32 or bool results. Anything else is worked in fp32, reusing a takeable
// operand's buffer when it fits.
template <Binary Op>
std::vector<Tensor> binary(const OpContext& c) {
    // Both takeable pointers are read first; a non-null one may have its tensor moved into the
    // result below.
    Tensor* takeX = c.takeable("x");
    Tensor* takeY = c.takeable("y");
    TensorPtr x = c.tensor("x");
    TensorPtr y = c.tensor("y");
    // logical_and and logical_or accept only bool operands, checked before any broadcasting.
    if (isLogical(Op) && (x->type != ElemType::boolean || y->type != ElemType::boolean)) {
        c.invalid("takes bool values, not " + std::string(elemTypeName(x->type)) + " and " +
                  elemTypeName(y->type));
    }
    // broadcastShapes takes c, so an incompatible pair is reported against this statement.
    const Shape shape = broadcastShapes(c, x->shape, y->shape);
    const Shape xShape = x->shape;  // kept: an operand taken over is moved from
    const Shape yShape = y->shape;
    const std::array<const Shape*, 2> operands{&xShape, &yShape};
    // Integer arithmetic is used only when neither operand is floating; mixing an int with a float
    // converts the int.
    const bool integer = !x->floating() && !y->floating() && Op != Binary::div;
    const bool boolResult = isComparison(Op) || isLogical(Op);
    if (integer) {
        if (Op == Binary::floorDiv || Op == Binary::mod) {
            // This scans every element of y, including ones a broadcast would repeat, so any zero
            // divisor rejects the statement before computing.
            if (std::find(y->i.begin(), y->i.end(), 0) != y->i.end()) {
                c.invalid("integer division by zero");
            }
        }
        Tensor out = Tensor::unset(boolResult ? ElemType::boolean : ElemType::int32, shape);
        forEachRun<2>(shape, operands,
                      [&](std::int64_t k, const std::array<std::int64_t, 2>& at,
                          const std::array<std::int64_t, 2>& step, std::int64_t n) {
                          // applyRun walks n outputs; at and step give each operand's start and
                          // stride for the run, with stride 0 for a broadcast dimension.
                          applyRun(
                              out.i.data() + k, x->i.data() + at[0], step[0], y->i.data() + at[1],
                              step[1], n,
                              [](std::int32_t u, std::int32_t v) { return intBinary<Op>(u, v); });
                      });
        return resultsOf(std::move(out));
    }
    // Integer operands of a floating operation are converted; floating ones are read in place.
    const Tensor xc = x->floating() ? Tensor{} : asFloat(*x);
    // Left empty when y is floating, because ys then points at y's own data.
    const Tensor yc = y->floating() ? Tensor{} : asFloat(*y);
    const float* xs = (x->floating() ? *x : xc).f.data();
    const float* ys = (y->floating() ? *y : yc).f.data();
    // A floating operand of the result's shape that nothing reads later is written over.
    auto fits = [&](const Tensor* t) {
        // Bool results live in the int buffer, so they can never reuse a float operand. The shape
        // must equal the result's, so every element is read and written at the same offset.
        return !boolResult && t && t->floating() && t->shape == shape;
    };
    Tensor out;
    if (fits(takeX)) {
        // After the move the buffer belongs to out, so the matching source pointer is repointed at
        // it and the operation runs in place.
        out = std::move(*takeX);
        xs = out.f.data();
    } else if (fits(takeY)) {
        out = std::move(*takeY);
        ys = out.f.data();
    } else {
        out = Tensor::unset(boolResult ? ElemType::boolean : ElemType::fp32, shape);
    }
    if (!boolResult) out.type = ElemType::fp32;  // rounded to the declared type afterwards
    forEachRun<2>(shape, operands,
                  [&](std::int64_t k, const std::array<std::int64_t, 2>& at,
                      const std::array<std::int64_t, 2>& step, std::int64_t n) {
                      // Comparisons write bool values into the int buffer; the rest write floats.
                      if constexpr (isComparison(Op)) {
                          applyRun(out.i.data() + k, xs + at[0], step[0], ys + at[1], step[1], n,
                                   [](float u, float v) { return compare<Op>(u, v); });
                      } else {
                          applyRun(out.f.data() + k, xs + at[0], step[0], ys + at[1], step[1], n,
                                   [](float u, float v) { return floatBinary<Op>(u, v); });
                      }
                  });
    return resultsOf(std::move(out));
}

// x's elements, as floats, mapped by f.
template <class F>
Tensor mapFloat(const Tensor& x, F f) {
    // Integer input is converted first, so the result is a float tensor.
    if (!x.floating()) return mapFloat(asFloat(x), f);
    Tensor out = Tensor::unset(x.type, x.shape);
    const float* in = x.f.data();
    float* o = out.f.data();
    const std::size_t n = out.f.size();
    for (std::size_t k = 0; k < n; ++k) o[k] = f(in[k]);
    // Computed in fp32; a narrower float type is rounded back here.
    roundToOwnType(out);
    return out;
}

// The statement's x mapped by f, written over x when nothing reads it later.
template <class F>
std::vector<Tensor> mapArgument(const OpContext& c, F f) {
    // Only a floating x is reused. An integer x goes through mapFloat, which converts it into a
    // new tensor.
    if (Tensor* x = c.takeable("x"); x && x->floating()) {
        Tensor out = std::move(*x);
        float* p = out.f.data();
        const std::size_t n = out.f.size();
        for (std::size_t k = 0; k < n; ++k) p[k] = f(p[k]);
        roundToOwnType(out);
        return resultsOf(std::move(out));
    }
    return resultsOf(mapFloat(*c.tensor("x"), f));
}

// Scalar use of the same sigmoidInPlace template the vector paths use, so both give the same bits.
float sigmoidOf(float v) {
    sigmoidInPlace<float, std::int32_t>(v);
    return v;
}

// Order carries no meaning here: keepsIntegers lists its members by name.
enum class Unary {
    exp,
    log,
    tanh,
    sigmoid,
    relu,
    sqrt,
    rsqrt,
    abs,
    sign,
    square,
    sin,
    cos,
    atan,
    erf,
    floor,
    ceil,
    round,
    inverse,
    silu,
    softplus,
};

// Integers stay integers where the result is one.
constexpr bool keepsIntegers(Unary op) {
    // For integer input these are computed exactly by intUnary. floor, ceil and round fall to its
    // default and return the value unchanged.
    return op == Unary::relu || op == Unary::abs || op == Unary::sign || op == Unary::square ||
           op == Unary::floor || op == Unary::ceil || op == Unary::round;
}

template <Unary Op>
std::int32_t intUnary(std::int64_t v) {
    // Only relu, abs, sign and square change an integer; the other keepsIntegers ops pass it
    // through.
    switch (Op) {
        case Unary::relu:
            return static_cast<std::int32_t>(std::max<std::int64_t>(v, 0));
        case Unary::abs:
            // abs(INT32_MIN) does not fit in int32 and saturates to INT32_MAX.
            return clampToInt32(v < 0 ? -v : v);
        case Unary::sign:
            return (v > 0) - (v < 0);
        case Unary::square:
            return clampToInt32(v * v);
        default:
            return static_cast<std::int32_t>(v);
    }
}

// eps is read only by log, rsqrt and inverse, which add it before the operation.
template <Unary Op>
inline float unaryValue(float v, float eps) {
    switch (Op) {
        case Unary::exp:
            return std::exp(v);
        case Unary::log:
            return std::log(v + eps);
        case Unary::tanh:
            return std::tanh(v);
        case Unary::sigmoid:
            return sigmoidOf(v);
        case Unary::relu:
            return v > 0 ? v : 0.0f;
        case Unary::sqrt:
            return std::sqrt(v);
        case Unary::rsqrt:
            return 1.0f / std::sqrt(v + eps);
        case Unary::abs:
            return std::fabs(v);
        case Unary::sign:
            return v > 0 ? 1.0f : v < 0 ? -1.0f : v;  // zero and NaN stay
        case Unary::square:
            return v * v;
        case Unary::sin:
            return std::sin(v);
        case Unary::cos:
            return std::cos(v);
        case Unary::atan:
            return std::atan(v);
        case Unary::erf:
            return std::erf(v);
        case Unary::floor:
            return std::floor(v);
        case Unary::ceil:
            return std::ceil(v);
        case Unary::round:  // ties to even
            return std::nearbyint(v);
        case Unary::inverse:
            return 1.0f / (v + eps);
        case Unary::silu:
            return v * sigmoidOf(v);
        case Unary::softplus:
            // Written as log1p(exp(-|v|)) + max(v, 0), so exp only sees non-positive arguments and
            // cannot overflow for large v.
            return std::log1p(std::exp(-std::fabs(v))) + std::max(v, 0.0f);
    }
    return v;
}

// The epsilon the statement gives, else the opset's default for the operation.
template <Unary Op>
float epsilonOf(const OpContext& c) {
    // The defaults are 1e-12 for rsqrt, 1e-4 for inverse and 1e-45 otherwise; of the rest, only
    // log reads the value.
    const double fallback = Op == Unary::rsqrt ? 1e-12 : Op == Unary::inverse ? 1e-4 : 1e-45;
    return static_cast<float>(c.number("epsilon", fallback));
}

template <Unary Op>
std::vector<Tensor> unary(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    // An integer x of an integer-preserving op stays int32. Every other op converts to float.
    if (keepsIntegers(Op) && !x->floating()) {
        Tensor out = Tensor::unset(ElemType::int32, x->shape);
        for (std::size_t k = 0; k < out.i.size(); ++k) out.i[k] = intUnary<Op>(x->i[k]);
        return resultsOf(std::move(out));
    }
    x.reset();  // so that x can be taken over
    const float eps = epsilonOf<Op>(c);
    return mapArgument(c, [eps](float v) { return unaryValue<Op>(v, eps); });
}

// ---- element-wise chains ----

enum class LinkKind { unary, binary, select };

// How one statement of a fused chain runs. kind decides which pointers are set: unary sets
// unaryRun and epsilon, binary sets binaryRun, and select sets neither, since runChain handles it
// directly.
struct LinkKernel {
    LinkKind kind = LinkKind::unary;
    void (*unaryRun)(float* v, std::int64_t n, float eps) = nullptr;
    float (*epsilon)(const OpContext&) = nullptr;
    // v[j] = f(v[j], s[j * step]) when valueFirst, else f(s[j * step], v[j]).
    void (*binaryRun)(float* v, const float* s, std::int64_t step, std::int64_t n,
                      bool valueFirst) = nullptr;
};

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

// Sigmoid eight at a time in the processor's 256-bit registers (AVX without fused multiply-add,
// so the same bits again); how many elements it took.
__attribute__((target("avx"))) std::int64_t sigmoidWide(float* v, std::int64_t n) {
    // Only whole groups of eight are done here. The return value, a multiple of eight, tells the
    // caller where to continue.
    std::int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        Floats8 x;
        // memcpy moves the floats into and out of the vector type without alignment or aliasing
        // assumptions.
        std::memcpy(&x, v + j, sizeof x);
        sigmoidInPlace<Floats8, Ints8>(x);
        std::memcpy(v + j, &x, sizeof x);
    }
    return j;
}

// Sigmoid in place, eight (where the processor has AVX, which its F16C check includes) or four
// at a time: the same bits as sigmoidOf gives one by one.
void sigmoidRun(float* v, std::int64_t n) {
    // The feature check runs once, on first call. The avx-targeted function must not run on a
    // processor without the feature, so sigmoidWide is called only when wide is true.
    static const bool wide = accel::detail::hasF16c();
    // With n=21 and wide set: 16 in sigmoidWide, 4 in the Floats4 loop, and the last one scalar.
    std::int64_t j = wide ? sigmoidWide(v, n) : 0;
    for (; j + 4 <= n; j += 4) {
        Floats4 x;
        std::memcpy(&x, v + j, sizeof x);
        sigmoidInPlace<Floats4, Ints4>(x);
        std::memcpy(v + j, &x, sizeof x);
    }
    for (; j < n; ++j) v[j] = sigmoidOf(v[j]);
}

template <Unary Op>
void unaryLink(float* v, std::int64_t n, float eps) {
    if constexpr (Op == Unary::sigmoid) {
        sigmoidRun(v, n);
    } else if constexpr (Op == Unary::silu) {
        // Each value times its sigmoid, taken as above: the same bits as v * sigmoidOf(v).
        constexpr std::int64_t kPart = 256;
        // The sigmoids are computed in a stack copy of up to 256 values, so the original values
        // stay available to multiply.
        float s[kPart];
        for (std::int64_t b = 0; b < n; b += kPart) {
            // For n=600 the parts are 256, 256 and 88.
            const std::int64_t m = std::min(kPart, n - b);
            float* w = v + b;
            std::copy_n(w, m, s);
            sigmoidRun(s, m);
            for (std::int64_t j = 0; j < m; ++j) w[j] *= s[j];
        }
    } else {
        for (std::int64_t j = 0; j < n; ++j) v[j] = unaryValue<Op>(v[j], eps);
    }
}

// valueFirst decides which side the running value takes. This matters for sub, real_div and the
// NaN handling of maximum and minimum.
template <Binary Op>
void binaryLink(float* v, const float* s, std::int64_t step, std::int64_t n, bool valueFirst) {
    auto f = [](float u, float w) { return floatBinary<Op>(u, w); };
    if (valueFirst) {
        // The value is both the output and the first input, read at stride 1, so each element is
        // overwritten only after it is read.
        applyRun(v, v, 1, s, step, n, f);
    } else {
        applyRun(v, s, step, v, 1, n, f);
    }
}

template <Unary Op>
LinkKernel unaryKernel() {
    LinkKernel k;
    k.unaryRun = unaryLink<Op>;
    k.epsilon = epsilonOf<Op>;
    return k;
}

template <Binary Op>
LinkKernel binaryKernel() {
    LinkKernel k;
    k.kind = LinkKind::binary;
    k.binaryRun = binaryLink<Op>;
    return k;
}

// Select needs a condition and a second choice, which runChain passes to selectLink itself.
LinkKernel selectKernel() {
    LinkKernel k;
    k.kind = LinkKind::select;
    return k;
}

const std::map<std::string, LinkKernel>& linkKernels() {
    // Built once on first use. Only names listed here can be chained; pow, floor_div, mod,
    // comparisons, logic, sign, atan, floor, ceil and round are absent.
    static const std::map<std::string, LinkKernel> kernels = {
        {"add", binaryKernel<Binary::add>()},         {"sub", binaryKernel<Binary::sub>()},
        {"mul", binaryKernel<Binary::mul>()},         {"real_div", binaryKernel<Binary::div>()},
        {"maximum", binaryKernel<Binary::maximum>()}, {"minimum", binaryKernel<Binary::minimum>()},
        {"exp", unaryKernel<Unary::exp>()},           {"log", unaryKernel<Unary::log>()},
        {"tanh", unaryKernel<Unary::tanh>()},         {"sigmoid", unaryKernel<Unary::sigmoid>()},
        {"relu", unaryKernel<Unary::relu>()},         {"sqrt", unaryKernel<Unary::sqrt>()},
        {"rsqrt", unaryKernel<Unary::rsqrt>()},       {"abs", unaryKernel<Unary::abs>()},
        {"square", unaryKernel<Unary::square>()},     {"sin", unaryKernel<Unary::sin>()},
        {"cos", unaryKernel<Unary::cos>()},           {"erf", unaryKernel<Unary::erf>()},
        {"inverse", unaryKernel<Unary::inverse>()},   {"silu", unaryKernel<Unary::silu>()},
        {"softplus", unaryKernel<Unary::softplus>()}, {"select", selectKernel()},
    };
    return kernels;
}

// Whether t broadcasts to shape without growing it.
bool broadcastsInto(const Shape& t, const Shape& shape) {
    // A lower-rank t aligns with the trailing dimensions of shape. For t {3,1} against {2,3,4},
    // lead is 1, 3 matches and 1 broadcasts, so it is true; t {4,3} fails, since 4 differs from 3.
    if (t.size() > shape.size()) return false;
    const std::size_t lead = shape.size() - t.size();
    for (std::size_t d = 0; d < t.size(); ++d) {
        if (t[d] != 1 && t[d] != shape[lead + d]) return false;
    }
    return true;
}

// forEachRun over any number of operands.
template <class F>
void forEachRunOf(const Shape& out, const std::vector<const Shape*>& ins, F f) {
    // Every operand starts at offset 0; walkRuns calls f once per contiguous run of the output.
    walkRuns(out, ins, std::vector<std::int64_t>(ins.size(), 0), f);
}

// v[j] stays where the condition keeps it (true when the value is the first choice, false when
// it is the second), else takes os[j * so]; the common stride patterns as plain loops.
void selectLink(float* v, const std::int32_t* cs, std::int64_t sq, const float* os, std::int64_t so,
                std::int64_t n, bool keepWhen) {
    // Contiguous condition with a single broadcast second choice.
    if (sq == 1 && so == 0) {
        const float w = *os;
        for (std::int64_t j = 0; j < n; ++j) v[j] = (cs[j] != 0) == keepWhen ? v[j] : w;
    } else if (sq == 1 && so == 1) {
        for (std::int64_t j = 0; j < n; ++j) v[j] = (cs[j] != 0) == keepWhen ? v[j] : os[j];
    } else {
        for (std::int64_t j = 0; j < n; ++j) {
            v[j] = (cs[j * sq] != 0) == keepWhen ? v[j] : os[j * so];
        }
    }
}

// Applied after each link, so the block carries the same rounded values it would hold between
// separate statements.
void roundBlock(ElemType type, float* v, std::int64_t n) {
    if (type == ElemType::fp32) return;
    for (std::int64_t j = 0; j < n; ++j) v[j] = roundedTo(type, v[j]);
}

}  // namespace

// key names the operand that receives the previous statement's result: x for unary ops, either x
// or y for binary ops, and a or b for select.
bool chainable(const std::string& op, const std::string& key) {
    const auto it = linkKernels().find(op);
    if (it == linkKernels().end()) return false;
    switch (it->second.kind) {
        case LinkKind::unary:
            return key == "x";
        case LinkKind::binary:
            return key == "x" || key == "y";
        case LinkKind::select:
            return key == "a" || key == "b";
    }
    return false;
}

// The operand through which a chain enters a statement of this op.
std::string chainHead(const std::string& op) { return op == "select" ? "a" : "x"; }

// contexts holds one statement per link, in order. through[k] names the operand of statement k
// that carries the running value. Returns nullopt, computing nothing, whenever a check fails, so a
// chain either runs completely or not at all.
std::optional<Tensor> runChain(const std::vector<OpContext>& contexts,
                               const std::vector<std::string>& through) {
    struct Link {
        const LinkKernel* kernel = nullptr;
        // For select, valueFirst also means the value is kept where the condition is true.
        bool valueFirst = true;  // the value is x (or a), the other operand y (or b)
        float eps = 0;
        // A unary link rounds to this type and then to out, matching unary's roundToOwnType
        // followed by the declared-type rounding.
        ElemType in = ElemType::fp32;   // the value's type entering the statement
        ElemType out = ElemType::fp32;  // its declared result type
        int cond = -1;                  // operand indices into `sides`
        int other = -1;
    };
    TensorPtr value = contexts[0].tensor(through[0]);
    // Only a floating starting value can chain; the running value lives in out.f.
    if (!value->floating()) return std::nullopt;
    const Shape shape = value->shape;
    std::vector<Link> links;
    std::vector<TensorPtr> sides;
    ElemType in = value->type;
    for (std::size_t k = 0; k < contexts.size(); ++k) {
        const OpContext& c = contexts[k];
        const Statement& st = c.statement();
        const TypeSpec& declared = st.results[0].second;
        // Each result must be a float tensor of the starting value's rank. Known dims must equal
        // the shape, and unknown ones are accepted. So the shape never changes along the chain.
        if (!declared.isTensor || declared.isString || !isFloat(declared.elem) ||
            declared.dims.size() != shape.size()) {
            return std::nullopt;
        }
        for (std::size_t d = 0; d < shape.size(); ++d) {
            if (declared.dims[d] && *declared.dims[d] != shape[d]) return std::nullopt;
        }
        Link link;
        link.kernel = &linkKernels().at(st.op);
        link.in = in;
        link.out = declared.elem;
        auto side = [&](const std::string& key, bool floating) {
            TensorPtr t = c.tensor(key);
            // A side operand must be floating (or, for the condition, not floating) and must
            // broadcast without growing the shape. Otherwise it returns -1 and the chain is
            // refused.
            if (t->floating() != floating || !broadcastsInto(t->shape, shape)) return -1;
            sides.push_back(std::move(t));
            return static_cast<int>(sides.size() - 1);
        };
        switch (link.kernel->kind) {
            case LinkKind::unary:
                link.eps = link.kernel->epsilon(c);
                break;
            case LinkKind::binary:
                link.valueFirst = through[k] == "x";
                link.other = side(link.valueFirst ? "y" : "x", true);
                if (link.other < 0) return std::nullopt;
                break;
            case LinkKind::select:
                link.valueFirst = through[k] == "a";
                link.cond = side("cond", false);
                link.other = side(link.valueFirst ? "b" : "a", true);
                if (link.cond < 0 || link.other < 0) return std::nullopt;
                break;
        }
        links.push_back(link);
        in = declared.elem;
    }
    // The first value is written over when nothing reads it later, else read block by block.
    value.reset();
    Tensor out;
    TensorPtr source;
    if (Tensor* own = contexts[0].takeable(through[0])) {
        out = std::move(*own);
    } else {
        source = contexts[0].tensor(through[0]);
        // When not taken, each block is copied from source into out before the links run.
        out = Tensor::unset(ElemType::fp32, shape);
    }
    std::vector<const Shape*> shapes;
    for (const auto& t : sides) shapes.push_back(&t->shape);
    // Small enough that a block stays in the first-level cache through every statement.
    constexpr std::int64_t kBlock = 1024;
    forEachRunOf(
        shape, shapes,
        [&](std::int64_t k, const std::vector<std::int64_t>& at,
            const std::vector<std::int64_t>& step, std::int64_t length) {
            // Every link runs over one block before the next block starts, so the block stays in
            // cache between links.
            for (std::int64_t b = 0; b < length; b += kBlock) {
                const std::int64_t n = std::min(kBlock, length - b);
                float* v = out.f.data() + k + b;
                if (source) std::copy_n(source->f.data() + k + b, n, v);
                for (const Link& link : links) {
                    const auto o = static_cast<std::size_t>(link.other);
                    switch (link.kernel->kind) {
                        case LinkKind::unary:
                            link.kernel->unaryRun(v, n, link.eps);
                            roundBlock(link.in, v, n);
                            break;
                        case LinkKind::binary:
                            // b * step[o] advances a side operand to the block's start. A
                            // broadcast side has step 0 and keeps pointing at one element.
                            link.kernel->binaryRun(v, sides[o]->f.data() + at[o] + b * step[o],
                                                   step[o], n, link.valueFirst);
                            break;
                        case LinkKind::select: {
                            const auto q = static_cast<std::size_t>(link.cond);
                            const std::int32_t* cs = sides[q]->i.data() + at[q] + b * step[q];
                            const float* os = sides[o]->f.data() + at[o] + b * step[o];
                            // link.valueFirst is the keepWhen flag: a value entering through a
                            // keeps where cond is true, and one entering through b keeps where it
                            // is false.
                            selectLink(v, cs, step[q], os, step[o], n, link.valueFirst);
                            break;
                        }
                    }
                    roundBlock(link.out, v, n);
                }
            }
        });
    // The tensor carries the last statement's declared type; its values were already rounded to it
    // by the final roundBlock.
    out.type = links.back().out;
    out.shape = shape;
    return out;
}

namespace {

std::vector<Tensor> logicalNot(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->type != ElemType::boolean) {
        c.invalid("takes bool values, not " + std::string(elemTypeName(x->type)));
    }
    // A full copy: nonzero becomes 0 and zero becomes 1.
    Tensor out = *x;
    for (auto& v : out.i) v = v == 0;
    return resultsOf(std::move(out));
}

std::vector<Tensor> geluOp(const OpContext& c) {
    // Without a mode the exact form is used; any other text is rejected below.
    const std::string mode = c.text("mode", "EXACT");
    if (mode == "EXACT") {
        return mapArgument(c, [](float v) {
            // The exact and tanh forms are worked in double and narrowed once at the end.
            return static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
        });
    }
    if (mode == "TANH_APPROXIMATION") {
        return mapArgument(c, [](float v) {
            const double k = std::sqrt(2.0 / 3.14159265358979323846);
            return static_cast<float>(0.5 * v * (1.0 + std::tanh(k * (v + 0.044715 * v * v * v))));
        });
    }
    if (mode == "SIGMOID_APPROXIMATION") {
        return mapArgument(c, [](float v) { return v * sigmoidOf(1.702f * v); });
    }
    c.invalid("unknown gelu mode '" + mode + "'");
}

std::vector<Tensor> leakyRelu(const OpContext& c) {
    const auto alpha = static_cast<float>(c.number("alpha", 0.01));
    // Zero takes the positive branch. Negative values are scaled by alpha, which defaults to 0.01.
    return mapArgument(c, [alpha](float v) { return v >= 0 ? v : alpha * v; });
}

std::vector<Tensor> eluOp(const OpContext& c) {
    const auto alpha = static_cast<float>(c.number("alpha", 1.0));
    // expm1 keeps precision for negative v near zero, where exp(v) - 1 would cancel.
    return mapArgument(c, [alpha](float v) { return v > 0 ? v : alpha * std::expm1(v); });
}

std::vector<Tensor> clipOp(const OpContext& c) {
    const double alpha = c.number("alpha", 0);
    const double beta = c.number("beta", 0);
    // From opset 17 on, equal bounds are also rejected; earlier opsets accept them.
    if (std::isnan(alpha) || std::isnan(beta) || alpha > beta ||
        (c.opset() >= 17 && alpha == beta)) {
        c.invalid("clip bounds " + numberText(alpha) + " and " + numberText(beta) +
                  " are not in order");
    }
    const auto low = static_cast<float>(alpha);
    const auto high = static_cast<float>(beta);
    return mapArgument(
        c, [low, high](float v) { return v != v ? v : std::min(std::max(v, low), high); });
}

// ---- choice and masks ----

std::vector<Tensor> selectOp(const OpContext& c) {
    Tensor* takeA = c.takeable("a");
    Tensor* takeB = c.takeable("b");
    TensorPtr cond = c.tensor("cond");
    TensorPtr a = c.tensor("a");
    TensorPtr b = c.tensor("b");
    // Any non-floating condition is accepted; nonzero selects a.
    if (cond->floating()) c.invalid("the condition must be bool");
    // The result shape is the broadcast of all three operands, so any one of them may be the
    // largest.
    const Shape shape = broadcastShapes(c, broadcastShapes(c, cond->shape, a->shape), b->shape);
    const Shape aShape = a->shape;  // kept: an operand taken over is moved from
    const Shape bShape = b->shape;
    // cond's shape is referenced directly, since cond is never taken over.
    const std::array<const Shape*, 3> operands{&cond->shape, &aShape, &bShape};
    const std::int32_t* pc = cond->i.data();
    auto run = [&](auto* out, const auto* pa, const auto* pb) {
        forEachRun<3>(shape, operands,
                      [&](std::int64_t k, const std::array<std::int64_t, 3>& at,
                          const std::array<std::int64_t, 3>& step, std::int64_t n) {
                          auto* o = out + k;
                          const std::int32_t* q = pc + at[0];
                          const auto* u = pa + at[1];
                          const auto* v = pb + at[2];
                          // The common stride patterns get plain loops; the last branch handles
                          // any strides.
                          if (step[0] == 1 && step[1] == 1 && step[2] == 0) {
                              const auto w = *v;
                              for (std::int64_t j = 0; j < n; ++j) o[j] = q[j] ? u[j] : w;
                          } else if (step[0] == 1 && step[1] == 0 && step[2] == 1) {
                              const auto w = *u;
                              for (std::int64_t j = 0; j < n; ++j) o[j] = q[j] ? w : v[j];
                          } else if (step[0] == 1 && step[1] == 1 && step[2] == 1) {
                              for (std::int64_t j = 0; j < n; ++j) o[j] = q[j] ? u[j] : v[j];
                          } else {
                              for (std::int64_t j = 0; j < n; ++j) {
                                  o[j] = q[j * step[0]] ? u[j * step[1]] : v[j * step[2]];
                              }
                          }
                      });
    };
    if (!a->floating() && !b->floating()) {
        // Two integer choices of different types give int32; ones of the same type keep it.
        Tensor out = Tensor::unset(a->type == b->type ? a->type : ElemType::int32, shape);
        run(out.i.data(), a->i.data(), b->i.data());
        return resultsOf(std::move(out));
    }
    const Tensor ac = a->floating() ? Tensor{} : asFloat(*a);
    const Tensor bc = b->floating() ? Tensor{} : asFloat(*b);
    const float* as = (a->floating() ? *a : ac).f.data();
    const float* bs = (b->floating() ? *b : bc).f.data();
    // Matching float types keep their type; any mix is worked as fp32.
    const ElemType type = a->type == b->type ? a->type : ElemType::fp32;
    // A floating choice of the result's shape that nothing reads later is written over.
    auto fits = [&](const Tensor* t) { return t && t->type == type && t->shape == shape; };
    Tensor out;
    if (fits(takeA)) {
        out = std::move(*takeA);
        as = out.f.data();
    } else if (fits(takeB)) {
        out = std::move(*takeB);
        bs = out.f.data();
    } else {
        out = Tensor::unset(type, shape);
    }
    run(out.f.data(), as, bs);
    return resultsOf(std::move(out));
}

std::vector<Tensor> bandPart(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    if (x->shape.size() < 2) c.invalid("band_part needs a tensor of rank 2 or more");
    // A negative bound keeps that whole side of the diagonal; both default to -1, which keeps
    // everything.
    const std::int64_t lower = c.intScalar("lower", -1);
    const std::int64_t upper = c.intScalar("upper", -1);
    const std::int64_t rows = x->shape[x->shape.size() - 2];
    const std::int64_t cols = x->shape.back();
    Tensor out = *x;
    // The zero check avoids dividing by zero when either of the last two dimensions is empty, and
    // then nothing is visited.
    const std::int64_t matrices = rows * cols == 0 ? 0 : x->count() / (rows * cols);
    for (std::int64_t m = 0; m < matrices; ++m) {
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t k = 0; k < cols; ++k) {
                // Element (r, k) is kept when it lies at most lower below and at most upper above
                // the diagonal. lower=0 and upper=0 keep only the diagonal.
                const bool keep = (lower < 0 || r - k <= lower) && (upper < 0 || k - r <= upper);
                if (keep) continue;
                const std::int64_t at = (m * rows + r) * cols + k;
                if (out.floating()) {
                    out.f[at] = 0;
                } else {
                    out.i[at] = 0;
                }
            }
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> cast(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    const std::string dtype = c.text("dtype", "");
    // int64 is cast as int32, the width in which integer tensors are held here.
    const auto target = elemTypeFromName(dtype == "int64" ? "int32" : dtype);
    // Unknown names and sub-byte target types are both rejected.
    if (!target || subByteBits(*target) != 0) c.invalid("cannot cast to '" + dtype + "'");
    return resultsOf(x->convertedTo(*target));
}

}  // namespace

void roundToOwnType(Tensor& t) {
    // Integer tensors and fp32 tensors are left unchanged.
    if (!t.floating() || t.type == ElemType::fp32) return;
    for (auto& v : t.f) v = roundedTo(t.type, v);
}

// Each entry pairs an op name with its evaluator and the operand keys it reads.
void addElementwiseOps(OpTable& table) {
    table["cast"] = {cast, {"x", "dtype"}};
    table["add"] = {binary<Binary::add>, {"x", "y"}};
    table["sub"] = {binary<Binary::sub>, {"x", "y"}};
    table["mul"] = {binary<Binary::mul>, {"x", "y"}};
    table["real_div"] = {binary<Binary::div>, {"x", "y"}};
    table["pow"] = {binary<Binary::pow>, {"x", "y"}};
    table["maximum"] = {binary<Binary::maximum>, {"x", "y"}};
    table["minimum"] = {binary<Binary::minimum>, {"x", "y"}};
    table["floor_div"] = {binary<Binary::floorDiv>, {"x", "y"}};
    table["mod"] = {binary<Binary::mod>, {"x", "y"}};
    table["equal"] = {binary<Binary::equal>, {"x", "y"}};
    table["not_equal"] = {binary<Binary::notEqual>, {"x", "y"}};
    table["greater"] = {binary<Binary::greater>, {"x", "y"}};
    table["greater_equal"] = {binary<Binary::greaterEqual>, {"x", "y"}};
    table["less"] = {binary<Binary::less>, {"x", "y"}};
    table["less_equal"] = {binary<Binary::lessEqual>, {"x", "y"}};
    table["logical_and"] = {binary<Binary::logicalAnd>, {"x", "y"}};
    table["logical_or"] = {binary<Binary::logicalOr>, {"x", "y"}};
    table["exp"] = {unary<Unary::exp>, {"x"}};
    table["log"] = {unary<Unary::log>, {"x"}};
    table["tanh"] = {unary<Unary::tanh>, {"x"}};
    table["sigmoid"] = {unary<Unary::sigmoid>, {"x"}};
    table["relu"] = {unary<Unary::relu>, {"x"}};
    table["sqrt"] = {unary<Unary::sqrt>, {"x"}};
    table["rsqrt"] = {unary<Unary::rsqrt>, {"x"}};
    table["abs"] = {unary<Unary::abs>, {"x"}};
    table["sign"] = {unary<Unary::sign>, {"x"}};
    table["square"] = {unary<Unary::square>, {"x"}};
    table["sin"] = {unary<Unary::sin>, {"x"}};
    table["cos"] = {unary<Unary::cos>, {"x"}};
    table["atan"] = {unary<Unary::atan>, {"x"}};
    table["erf"] = {unary<Unary::erf>, {"x"}};
    table["floor"] = {unary<Unary::floor>, {"x"}};
    table["ceil"] = {unary<Unary::ceil>, {"x"}};
    table["round"] = {unary<Unary::round>, {"x"}};
    table["inverse"] = {unary<Unary::inverse>, {"x"}};
    table["silu"] = {unary<Unary::silu>, {"x"}};
    table["softplus"] = {unary<Unary::softplus>, {"x"}};
    table["logical_not"] = {logicalNot, {"x"}};
    table["gelu"] = {geluOp, {"x"}};
    table["leaky_relu"] = {leakyRelu, {"x"}};
    table["elu"] = {eluOp, {"x"}};
    table["clip"] = {clipOp, {"x", "alpha", "beta"}};
    table["select"] = {selectOp, {"cond", "a", "b"}};
    table["band_part"] = {bandPart, {"x"}};
}

}  // namespace platform::ml::detail
