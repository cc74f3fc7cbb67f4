/*
 * Gives operations typed access to one statement's arguments, and holds the table of operations by
 * name. An OpContext looks a key up among the statement's arguments, then its attributes. It turns
 * the value into a tensor, integer list, scalar, flag, string or state buffer, reading variables
 * from the running program's slots. A missing or ill-kinded value raises invalidInput, labelled
 * with the statement. takeable lets an operation write its result over an input nothing else
 * holds. findOperation builds the table once, on its first call, from each family's registration
 * function.
 */
#include "ml/detail/Operations.hpp"

#include <algorithm>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"
#include "ml/detail/NumberText.hpp"
#include "ml/detail/OpSupport.hpp"

namespace platform::ml::detail {

// ---- argument access ----

const ArgValue* OpContext::raw(const std::string& key) const {
    // A named argument wins over an attribute with the same key. The key "name" is never looked up
    // among attributes, so has("name") is true only when it is passed as an argument.
    if (auto* v = st_.arg(key)) return v;
    if (key != "name") return st_.attribute(key);
    return nullptr;
}

bool OpContext::known(const std::string& key) const {
    const ArgValue* v = raw(key);
    if (!v) return false;
    if (v->kind != ArgValue::Kind::variable) return true;
    // A variable counts as known only once its slot holds a tensor or a string; a slot carrying
    // only a stateIndex does not.
    const Slot& s = env_.at(static_cast<std::size_t>(v->slot));
    return s.tensor != nullptr || s.text.has_value();
}

void OpContext::invalid(const std::string& what) const {
    throw MLError::invalidInput(st_.label() + ": " + what);
}

TensorPtr OpContext::resolve(const ArgValue& v, const std::string& key) const {
    switch (v.kind) {
        case ArgValue::Kind::tensor:
            return v.tensor;
        case ArgValue::Kind::variable: {
            // env_.at throws std::out_of_range for a slot index beyond the environment instead of
            // reading past it.
            const Slot& s = env_.at(static_cast<std::size_t>(v.slot));
            if (!s.tensor) invalid("argument " + key + " is not a tensor");
            return s.tensor;
        }
        // Strings, tuples and other kinds are not tensors. invalid never returns, so control
        // cannot leave the switch without a value.
        default:
            invalid("argument " + key + " is not a tensor");
    }
}

TensorPtr OpContext::tensor(const std::string& key) const {
    const ArgValue* v = raw(key);
    if (!v) invalid("argument " + key + " is missing");
    return resolve(*v, key);
}

namespace {

int countSlot(const ArgValue& v, int slot) {
    int n = v.kind == ArgValue::Kind::variable && v.slot == slot ? 1 : 0;
    for (const auto& item : v.items) n += countSlot(item, slot);
    return n;
}

}  // namespace

Tensor* OpContext::takeable(const std::string& key) const {
    const ArgValue* v = raw(key);
    if (!lastReads_ || !v || v->kind != ArgValue::Kind::variable) return nullptr;
    if (std::find(lastReads_->begin(), lastReads_->end(), v->slot) == lastReads_->end()) {
        return nullptr;
    }
    // Counts every occurrence of the slot across all arguments and attributes, nested tuple items
    // included. If the statement reads it twice (x passed as both x and y), overwriting it would
    // corrupt the second read, so exactly one read is required.
    int reads = 0;
    for (const auto& [name, arg] : st_.args) reads += countSlot(arg, v->slot);
    for (const auto& [name, arg] : st_.attributes) reads += countSlot(arg, v->slot);
    const TensorPtr& held = env_.at(static_cast<std::size_t>(v->slot)).tensor;
    // A use_count of 1 means the slot's pointer is the only owner. A copy held anywhere else would
    // see the overwrite.
    if (reads != 1 || !held || held.use_count() != 1) return nullptr;
    // Every computed value is made as a mutable Tensor; only its pointer is const.
    return const_cast<Tensor*>(held.get());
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
    // The size is checked before the vector is made, so a list of 70000 entries is refused without
    // being copied.
    if (t->count() > kMaxEntries) {
        invalid("argument " + key + " holds " + std::to_string(t->count()) +
                " integers, more than any shape or axis list");
    }
    std::vector<std::int64_t> out(static_cast<std::size_t>(t->count()));
    for (std::size_t k = 0; k < out.size(); ++k) {
        const double d = t->at(static_cast<std::int64_t>(k));
        // Values arrive as doubles: 2.5, NaN and infinity are refused, and 3.0 becomes 3.
        if (!std::isfinite(d) || d != std::floor(d)) {
            invalid("argument " + key + " must hold integers");
        }
        // The bound is tested on the double before the cast, so 1e20 is refused rather than
        // overflowing. Both ends of the 32-bit range are accepted.
        if (d < -2147483648.0 || d > 2147483647.0) {
            invalid("argument " + key + " holds " + numberText(d) +
                    ", outside the 32-bit integers");
        }
        out[k] = static_cast<std::int64_t>(d);
    }
    return out;
}

std::optional<std::vector<std::int64_t>> OpContext::optionalInts(const std::string& key) const {
    // Absence differs from an empty list: a present tensor with no elements gives an empty vector,
    // not nullopt.
    if (!has(key)) return std::nullopt;
    return ints(key);
}

std::int64_t OpContext::intScalar(const std::string& key, std::int64_t fallback) const {
    if (!has(key)) return fallback;
    auto v = ints(key);
    // The one-element list [4] gives 4. An empty or longer list is refused, even though a fallback
    // exists.
    if (v.size() != 1) invalid("argument " + key + " must be a single integer");
    return v[0];
}

bool OpContext::flag(const std::string& key, bool fallback) const {
    if (!has(key)) return fallback;
    TensorPtr t = tensor(key);
    if (t->count() != 1) invalid("argument " + key + " must be a single boolean");
    // Any nonzero value, NaN included, reads as true.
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
        // A variable holding a tensor rather than text falls through to the error; it is not
        // converted to a string.
        if (s.text) return *s.text;
    }
    invalid("argument " + key + " must be a string");
}

MultiArray& OpContext::stateBuffer(const std::string& key) const {
    const ArgValue* v = raw(key);
    if (!v || v->kind != ArgValue::Kind::variable) invalid("argument " + key + " must be a state");
    const Slot& s = env_.at(static_cast<std::size_t>(v->slot));
    // Without a ModelState every state argument is refused. Otherwise stateIndex selects a name in
    // stateNames_, and the buffer is fetched by that name.
    if (s.stateIndex < 0 || !state_) invalid("argument " + key + " must be a state");
    return state_->bufferLocked(stateNames_.at(static_cast<std::size_t>(s.stateIndex)));
}

namespace {

const OpTable& table() {
    // Initialised on the first call only. C++ makes concurrent first calls wait for that single
    // initialisation, so later lookups read a fixed table.
    static const OpTable ops = [] {
        OpTable t;
        addElementwiseOps(t);
        addQuantizationOps(t);
        addMatrixOps(t);
        addLayoutOps(t);
        addIndexOps(t);
        addReductionOps(t);
        addStateOps(t);
        addConstructionOps(t);
        addScanSortOps(t);
        addConvolutionOps(t);
        addPoolingOps(t);
        addPaddingOps(t);
        addResamplingOps(t);
        addNormalizationOps(t);
        addRecurrentOps(t);
        addAttentionOps(t);
        return t;
    }();
    return ops;
}

}  // namespace

const OpInfo* findOperation(const std::string& name) {
    const auto& ops = table();
    auto it = ops.find(name);
    // The pointer refers into the static table and stays valid for the rest of the program.
    return it == ops.end() ? nullptr : &it->second;
}

}  // namespace platform::ml::detail
