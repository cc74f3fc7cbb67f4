/*
 * Ops that build tensors rather than transform them: constant fills, numeric ranges, a tensor's
 * shape, identity copies, and random normal or uniform fills. Runtime shapes pass through
 * shapeArgument, which accepts only a vector of non-negative sizes. Filled tensors take their
 * value's type. The random ops draw doubles from a 64-bit Mersenne Twister and store floats.
 * addConstructionOps maps each op name to its function and its required inputs.
 */
#include <cmath>
#include <random>

#include "ml/MLError.hpp"
#include "ml/detail/NumberText.hpp"
#include "ml/detail/OpSupport.hpp"

namespace platform::ml::detail {

namespace {

// ---- construction and shape ----

// A shape given as a runtime vector of sizes.
Shape shapeArgument(const OpContext& c, const std::string& key) {
    TensorPtr t = c.tensor(key);
    // A scalar or a vector passes; higher ranks are rejected.
    if (t->shape.size() > 1) c.invalid(key + " must be a vector of sizes");
    Shape shape = c.ints(key);
    for (auto d : shape) {
        if (d < 0) c.invalid(key + " holds the negative size " + std::to_string(d));
    }
    (void)elementCount(shape);
    return shape;
}

// A tensor of `shape` holding one value, of the value's type (fp32 when none is given).
Tensor filledWith(const OpContext& c, Shape shape) {
    // Without a value, the result is fp32 zeros.
    if (!c.has("value")) return Tensor::zeros(ElemType::fp32, std::move(shape));
    TensorPtr value = c.tensor("value");
    if (value->count() != 1) c.invalid("value must be a single number");
    Tensor out = Tensor::unset(value->type, std::move(shape));
    // The value's single element is copied into every slot of whichever storage matches its type.
    if (out.floating()) {
        std::fill(out.f.begin(), out.f.end(), value->f[0]);
    } else {
        std::fill(out.i.begin(), out.i.end(), value->i[0]);
    }
    return out;
}

std::vector<Tensor> fillOp(const OpContext& c) {
    return resultsOf(filledWith(c, shapeArgument(c, "shape")));
}

std::vector<Tensor> fillLike(const OpContext& c) {
    return resultsOf(filledWith(c, c.tensor("ref_tensor")->shape));
}

std::vector<Tensor> range1d(const OpContext& c) {
    TensorPtr end = c.tensor("end");
    TensorPtr start = c.tensor("start");
    TensorPtr step = c.tensor("step");
    for (const auto* t : {&end, &start, &step}) {
        if ((*t)->count() != 1) c.invalid("start, end and step must be single numbers");
    }
    const double e = end->at(0);
    const double s = start->at(0);
    const double d = step->at(0);
    // A zero or non-finite step or bound gives no finite length, so it is refused before dividing.
    if (d == 0 || !std::isfinite(d) || !std::isfinite(s) || !std::isfinite(e)) {
        c.invalid("range from " + numberText(s) + " to " + numberText(e) + " by step " +
                  numberText(d) + " has no length");
    }
    // The output is int32 only when all three inputs are integers; any float input makes it fp32.
    const bool integer = !end->floating() && !start->floating() && !step->floating();
    // The length is ceil((end − start) / step), floored at 0. Start 0, end 10, step 3 gives
    // ceil(3.33) = 4 elements (0, 3, 6, 9). Start 5, end 0, step 1 gives 0.
    const double length = std::max(0.0, std::ceil((e - s) / d));
    if (length > static_cast<double>(kMaxDimension)) {
        c.invalid("range of " + numberText(length) + " elements is too long");
    }
    const auto n = static_cast<std::int64_t>(length);
    Tensor out = Tensor::unset(integer ? ElemType::int32 : ElemType::fp32, {n});
    for (std::int64_t k = 0; k < n; ++k) {
        if (integer) {
            // start + k * step lies between start and end, so within int32.
            out.i[k] = static_cast<std::int32_t>(start->i[0] + k * std::int64_t{step->i[0]});
        } else {
            // Each value is computed from k in double rather than by repeated addition, so
            // rounding error does not build up along the range.
            out.f[k] = static_cast<float>(s + static_cast<double>(k) * d);
        }
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> shapeOf(const OpContext& c) {
    TensorPtr x = c.tensor("x");
    Tensor out = Tensor::unset(ElemType::int32, {static_cast<std::int64_t>(x->shape.size())});
    for (std::size_t k = 0; k < x->shape.size(); ++k) {
        // Sizes are narrowed to int32.
        out.i[k] = static_cast<std::int32_t>(x->shape[k]);
    }
    return resultsOf(std::move(out));
}

std::vector<Tensor> identity(const OpContext& c) { return resultsOf(Tensor(*c.tensor("x"))); }

// A generator seeded from the statement's seed, or from the system's random source when the
// seed is negative (the default).
std::mt19937_64 generatorFor(const OpContext& c) {
    const std::int64_t seed = c.intScalar("seed", -1);
    // A non-negative seed gives a repeatable sequence.
    if (seed >= 0) return std::mt19937_64(static_cast<std::uint64_t>(seed));
    std::random_device device;
    // Two random_device draws are combined into one 64-bit seed.
    return std::mt19937_64((std::uint64_t{device()} << 32) ^ device());
}

std::vector<Tensor> randomNormal(const OpContext& c) {
    Shape shape = shapeArgument(c, "shape");
    const double mean = c.number("mean", 0.0);
    const double stddev = c.number("stddev", 1.0);
    // Written as !(stddev >= 0) so that a NaN deviation is rejected too.
    if (!(stddev >= 0) || !std::isfinite(stddev) || !std::isfinite(mean)) {
        c.invalid("random_normal needs a finite mean and a standard deviation of 0 or more");
    }
    auto generator = generatorFor(c);
    // A zero deviation builds the distribution with 1, and the loop below writes mean instead of
    // drawing from it.
    std::normal_distribution<double> normal(mean, stddev > 0 ? stddev : 1.0);
    Tensor out = Tensor::unset(ElemType::fp32, std::move(shape));
    for (auto& v : out.f) v = static_cast<float>(stddev > 0 ? normal(generator) : mean);
    return resultsOf(std::move(out));
}

std::vector<Tensor> randomUniform(const OpContext& c) {
    Shape shape = shapeArgument(c, "shape");
    const double low = c.number("low", 0.0);
    const double high = c.number("high", 1.0);
    if (!std::isfinite(low) || !std::isfinite(high) || !(low <= high)) {
        c.invalid("random_uniform needs finite bounds with low <= high");
    }
    auto generator = generatorFor(c);
    // Draws from [0,1) and scales each draw into [low, high), so one distribution serves any
    // bounds.
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Tensor out = Tensor::unset(ElemType::fp32, std::move(shape));
    for (auto& v : out.f) {
        // Kept below high, which rounding to float could otherwise reach.
        const auto x = static_cast<float>(low + (high - low) * uniform(generator));
        // When low == high, every element is low.
        v = x < high || low == high ? x : std::nextafter(static_cast<float>(high), -INFINITY);
    }
    return resultsOf(std::move(out));
}

}  // namespace

// Each entry lists the inputs the op requires. Inputs such as value, seed, mean or low are
// optional and have defaults.
void addConstructionOps(OpTable& table) {
    table["fill"] = {fillOp, {"shape"}};
    table["fill_like"] = {fillLike, {"ref_tensor"}};
    table["range_1d"] = {range1d, {"end", "start", "step"}};
    table["shape"] = {shapeOf, {"x"}};
    table["identity"] = {identity, {"x"}};
    table["random_normal"] = {randomNormal, {"shape"}};
    table["random_uniform"] = {randomUniform, {"shape"}};
}

}  // namespace platform::ml::detail
