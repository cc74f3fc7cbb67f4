#include "ml/detail/Tensor.hpp"

#include <cmath>
#include <limits>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

const char* elemTypeName(ElemType t) {
    switch (t) {
        case ElemType::fp16:
            return "fp16";
        case ElemType::fp32:
            return "fp32";
        case ElemType::int32:
            return "int32";
        case ElemType::boolean:
            return "bool";
    }
    return "?";
}

std::int64_t elementCount(const Shape& shape) {
    std::int64_t n = 1;
    std::int64_t reach = 1;  // zeros counted as ones
    for (auto d : shape) {
        if (d < 0 || d > kMaxDimension ||
            __builtin_mul_overflow(reach, std::max<std::int64_t>(d, 1), &reach) ||
            reach > kMaxElements) {
            throw MLError::invalidInput("tensor shape " + describeShape(shape) +
                                        " is negative or too large");
        }
        n *= d;
    }
    return n;
}

namespace {
thread_local MemoryBudget* currentBudget = nullptr;
}

void MemoryBudget::charge(std::uint64_t bytes) {
    if (bytes > limit_ || held_ > limit_ - bytes) {
        throw MLError::allocationFailed(
            task_ + " needs more than its memory budget of " + std::to_string(limit_) + " bytes (" +
            std::to_string(held_) + " held, " + std::to_string(bytes) + " more asked)");
    }
    held_ += bytes;
}

MemoryBudget* MemoryBudget::current() noexcept { return currentBudget; }

MemoryBudget::Scope::Scope(MemoryBudget& budget) : previous_(currentBudget) {
    currentBudget = &budget;
}

MemoryBudget::Scope::~Scope() { currentBudget = previous_; }

template <class T>
void* BudgetAllocator<T>::allocateBytes(MemoryBudget* budget, std::size_t n, std::size_t size) {
    if (n > static_cast<std::size_t>(kMaxElements)) {
        throw MLError::allocationFailed("cannot allocate " + std::to_string(n) + " elements");
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(n) * size;
    if (budget) budget->charge(bytes);
    try {
        return ::operator new(bytes);
    } catch (const std::bad_alloc&) {
        if (budget) budget->refund(bytes);
        throw MLError::allocationFailed("could not allocate " + std::to_string(bytes) + " bytes");
    }
}

template struct BudgetAllocator<float>;
template struct BudgetAllocator<std::int32_t>;
template struct BudgetAllocator<std::int64_t>;

Tensor Tensor::zeros(ElemType type, Shape shape) {
    Tensor t;
    t.type = type;
    const auto n = static_cast<std::size_t>(elementCount(shape));
    t.shape = std::move(shape);
    if (isFloat(type)) {
        t.f.assign(n, 0.0f);
    } else {
        t.i.assign(n, 0);
    }
    return t;
}

std::int64_t Tensor::count() const {
    return static_cast<std::int64_t>(floating() ? f.size() : i.size());
}

namespace {
std::int32_t toInt(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}
}  // namespace

Tensor Tensor::convertedTo(ElemType target) const {
    if (target == type) return *this;
    Tensor out;
    out.type = target;
    out.shape = shape;
    if (isFloat(target)) {
        if (floating()) {
            out.f = f;
        } else {
            out.f.assign(i.begin(), i.end());
        }
        if (target == ElemType::fp16) {
            for (auto& v : out.f) v = static_cast<float>(static_cast<Float16>(v));
        }
    } else {
        out.i.resize(static_cast<std::size_t>(count()));
        for (std::size_t k = 0; k < out.i.size(); ++k) {
            const double v = at(static_cast<std::int64_t>(k));
            out.i[k] = target == ElemType::boolean ? (v != 0 ? 1 : 0)
                                                   : (floating() ? toInt(static_cast<float>(v))
                                                                 : static_cast<std::int32_t>(v));
        }
    }
    return out;
}

MultiArray storageView(const Tensor& t) {
    const void* data =
        t.floating() ? static_cast<const void*>(t.f.data()) : static_cast<const void*>(t.i.data());
    return MultiArray(const_cast<void*>(data), t.shape,
                      t.floating() ? MultiArrayDataType::float32 : MultiArrayDataType::int32,
                      MultiArray::denseStrides(t.shape));
}

Tensor tensorFromArray(const MultiArray& array, ElemType type) {
    Tensor t = Tensor::zeros(isFloat(type) ? ElemType::fp32 : ElemType::int32, array.shape());
    MultiArray::copy(array, storageView(t));
    return t.convertedTo(type);
}

}  // namespace platform::ml::detail
