#include "ml/detail/Tensor.hpp"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "ml/MLError.hpp"
#include "ml/MultiArray.hpp"

namespace platform::ml::detail {

namespace {

struct TypeInfo {
    ElemType type;
    const char* name;
    IntRange full;  // integer types and bool
    int bits;       // sub-byte types
};

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

constexpr TypeInfo kTypes[] = {
    {ElemType::fp16, "fp16", {0, 0}, 0},
    {ElemType::fp32, "fp32", {0, 0}, 0},
    {ElemType::bf16, "bf16", {0, 0}, 0},
    {ElemType::int32, "int32", {kInt32Min, kInt32Max}, 0},
    {ElemType::boolean, "bool", {0, 1}, 0},
    {ElemType::int8, "int8", {-128, 127}, 0},
    {ElemType::uint8, "uint8", {0, 255}, 0},
    {ElemType::int16, "int16", {-32768, 32767}, 0},
    {ElemType::uint16, "uint16", {0, 65535}, 0},
    {ElemType::uint32, "uint32", {0, 4294967295}, 0},
    {ElemType::int64, "int64", {std::numeric_limits<std::int64_t>::min(), INT64_MAX}, 0},
    {ElemType::uint64, "uint64", {0, INT64_MAX}, 0},
    {ElemType::int4, "int4", {-8, 7}, 4},
    {ElemType::uint1, "uint1", {0, 1}, 1},
    {ElemType::uint2, "uint2", {0, 3}, 2},
    {ElemType::uint3, "uint3", {0, 7}, 3},
    {ElemType::uint4, "uint4", {0, 15}, 4},
    {ElemType::uint6, "uint6", {0, 63}, 6},
};

const TypeInfo& info(ElemType t) {
    for (const auto& i : kTypes) {
        if (i.type == t) return i;
    }
    return kTypes[1];
}

}  // namespace

const char* elemTypeName(ElemType t) { return info(t).name; }

std::optional<ElemType> elemTypeFromName(std::string_view name) {
    if (name == "fp64") return ElemType::fp32;
    for (const auto& i : kTypes) {
        if (name == i.name) return i.type;
    }
    return std::nullopt;
}

IntRange fullRange(ElemType t) { return info(t).full; }

IntRange heldRange(ElemType t) {
    const IntRange r = info(t).full;
    return {std::max(r.lowest, kInt32Min), std::min(r.highest, kInt32Max)};
}

int subByteBits(ElemType t) { return info(t).bits; }

float roundedTo(ElemType t, float v) {
    if (t == ElemType::fp16) return static_cast<float>(static_cast<Float16>(v));
    if (t == ElemType::bf16 && !std::isnan(v)) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        bits += 0x7FFF + ((bits >> 16) & 1);  // to nearest, ties to even
        bits &= 0xFFFF0000u;
        std::memcpy(&v, &bits, sizeof v);
    }
    return v;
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
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || held > limit_ - bytes) {
            throw MLError::allocationFailed(task_ + " needs more than its memory budget of " +
                                            std::to_string(limit_) + " bytes (" +
                                            std::to_string(held) + " held, " +
                                            std::to_string(bytes) + " more asked)");
        }
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
}

void MemoryBudget::refund(std::uint64_t bytes) noexcept {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    while (!held_.compare_exchange_weak(held, held - std::min(bytes, held),
                                        std::memory_order_relaxed)) {
    }
}

MemoryBudget* MemoryBudget::current() noexcept { return currentBudget; }

MemoryBudget::Scope::Scope(MemoryBudget& budget) : previous_(currentBudget) {
    currentBudget = &budget;
}

MemoryBudget::Scope::~Scope() { currentBudget = previous_; }

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;  // every block freed, so that a late read is caught
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

// Large blocks that values let go of, kept for the next value of the same size: a model run
// again then writes into memory already mapped, instead of the kernel mapping and zeroing fresh
// pages for each of its large values. The most recently freed are kept, up to a bound. While a
// prediction runs the bound is wider: its layers make values of the same sizes over and over,
// and on a long input those (an attention's scores, a subsampler's first activations) run to
// tens of MiB each, beyond what the bound between predictions keeps.
class BlockCache {
  public:
    static constexpr std::size_t kSmallest = std::size_t{256} << 10;
    static constexpr std::size_t kIdleBound = std::size_t{64} << 20;
    static constexpr std::size_t kBusyBound = std::size_t{512} << 20;

    static BlockCache& shared() {
        static auto* cache = new BlockCache;  // never destroyed: values may outlive statics
        return *cache;
    }

    // A kept block of exactly this size, or null.
    void* take(std::size_t bytes) {
        if (!kKeepBlocks || bytes < kSmallest) return nullptr;
        const std::lock_guard lock(mutex_);
        for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
            if (it->bytes == bytes) {
                void* p = it->memory;
                held_ -= bytes;
                blocks_.erase(std::next(it).base());
                return p;
            }
        }
        return nullptr;
    }

    // Keeps the block, or frees it; frees the oldest kept blocks beyond the bound.
    void give(void* p, std::size_t bytes) noexcept {
        if (!kKeepBlocks || bytes < kSmallest || bytes > kBusyBound / 2) {
            ::operator delete(p);
            return;
        }
        std::vector<void*> freed;
        bool kept = false;
        {
            const std::lock_guard lock(mutex_);
            if (bytes <= bound() / 2) {
                try {
                    blocks_.push_back({p, bytes});
                    held_ += bytes;
                    kept = true;
                } catch (...) {
                    // No room to list it: freed below.
                }
            }
            trim(freed);
        }
        if (!kept) ::operator delete(p);
        for (void* q : freed) ::operator delete(q);
    }

    void enterPrediction() noexcept {
        const std::lock_guard lock(mutex_);
        ++predictions_;
    }
    // The last prediction to end brings what is kept back to the bound between predictions.
    void leavePrediction() noexcept {
        std::vector<void*> freed;
        {
            const std::lock_guard lock(mutex_);
            --predictions_;
            trim(freed);
        }
        for (void* q : freed) ::operator delete(q);
    }

    std::size_t held() {
        const std::lock_guard lock(mutex_);
        return held_;
    }

  private:
    struct Block {
        void* memory;
        std::size_t bytes;
    };

    std::size_t bound() const { return predictions_ > 0 ? kBusyBound : kIdleBound; }

    // Lets go of (into freed) the blocks larger than the bound keeps, then the oldest beyond it.
    // Without room to list them they stay kept until the next trim.
    void trim(std::vector<void*>& freed) noexcept {
        try {
            freed.reserve(freed.size() + blocks_.size());
        } catch (...) {
            return;
        }
        const std::size_t limit = bound();
        std::erase_if(blocks_, [&](const Block& b) {
            if (b.bytes <= limit / 2) return false;
            freed.push_back(b.memory);
            held_ -= b.bytes;
            return true;
        });
        std::size_t oldest = 0;
        while (held_ > limit) {
            freed.push_back(blocks_[oldest].memory);
            held_ -= blocks_[oldest].bytes;
            ++oldest;
        }
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(oldest));
    }

    std::mutex mutex_;
    std::vector<Block> blocks_;  // oldest first
    std::size_t held_ = 0;
    int predictions_ = 0;
};

}  // namespace

PredictionBlocks::PredictionBlocks() noexcept { BlockCache::shared().enterPrediction(); }
PredictionBlocks::~PredictionBlocks() { BlockCache::shared().leavePrediction(); }
std::size_t PredictionBlocks::keptBytes() { return BlockCache::shared().held(); }

namespace {

// Fresh blocks this large are mapped for them alone, and their first writes would take a page
// fault per 4 KiB page; where the system offers huge pages on request, each fault then maps
// 2 MiB, so a large new value is written at the speed of memory.
void adviseHugePages(void* p, std::size_t bytes) noexcept {
    constexpr std::size_t kFrom = std::size_t{32} << 20;
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < kFrom) return;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t from = (start + kHuge - 1) / kHuge * kHuge;
    const std::uintptr_t to = (start + bytes) / kHuge * kHuge;
    // Advice only: without huge pages the block is mapped as before.
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

template <class T>
void BudgetAllocator<T>::releaseBytes(void* p, std::size_t bytes) noexcept {
    if (p) BlockCache::shared().give(p, bytes);
}

template <class T>
void* BudgetAllocator<T>::allocateBytes(MemoryBudget* budget, std::size_t n, std::size_t size) {
    if (n > static_cast<std::size_t>(kMaxElements)) {
        throw MLError::allocationFailed("cannot allocate " + std::to_string(n) + " elements");
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(n) * size;
    if (budget) budget->charge(bytes);
    if (void* kept = BlockCache::shared().take(bytes)) return kept;
    try {
        void* p = ::operator new(bytes);
        adviseHugePages(p, bytes);
        return p;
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

Tensor Tensor::unset(ElemType type, Shape shape) {
    Tensor t;
    t.type = type;
    const auto n = static_cast<std::size_t>(elementCount(shape));
    t.shape = std::move(shape);
    if (isFloat(type)) {
        t.f.resize(n);
    } else {
        t.i.resize(n);
    }
    return t;
}

std::int64_t Tensor::count() const {
    return static_cast<std::int64_t>(floating() ? f.size() : i.size());
}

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
        if (target != ElemType::fp32) {
            for (auto& v : out.f) v = roundedTo(target, v);
        }
        return out;
    }
    const IntRange range = heldRange(target);
    out.i.resize(static_cast<std::size_t>(count()));
    for (std::size_t k = 0; k < out.i.size(); ++k) {
        const double v = at(static_cast<std::int64_t>(k));
        double r = 0;
        if (target == ElemType::boolean) {
            r = v != 0 ? 1 : 0;
        } else if (!std::isnan(v)) {
            r = std::clamp(std::trunc(v), static_cast<double>(range.lowest),
                           static_cast<double>(range.highest));
        }
        out.i[k] = static_cast<std::int32_t>(r);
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

namespace {

template <class T>
BudgetVector<T> lentVector(void* data, std::size_t count) {
    BudgetAllocator<T> lender;
    lender.budget = nullptr;
    lender.lent = static_cast<T*>(data);
    lender.lentCount = count;
    return BudgetVector<T>(count, lender);  // takes the lent elements, constructing nothing
}

}  // namespace

std::optional<Tensor> lentTensor(const MultiArray& array, ElemType type) {
    const bool floats = type == ElemType::fp32 && array.dataType() == MultiArrayDataType::float32;
    const bool ints = type == ElemType::int32 && array.dataType() == MultiArrayDataType::int32;
    void* data = array.dataPointer();
    if ((!floats && !ints) || !array.isContiguous() || array.count() <= 0 || !data ||
        reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
        return std::nullopt;
    }
    Tensor t;
    t.type = type;
    t.shape = array.shape();
    const auto n = static_cast<std::size_t>(elementCount(t.shape));
    if (floats) {
        t.f = lentVector<float>(data, n);
    } else {
        t.i = lentVector<std::int32_t>(data, n);
    }
    return t;
}

TensorPtr shapedView(TensorPtr t, Shape shape) {
    struct View {
        TensorPtr owner;  // declared first: outlives the view of its storage
        Tensor view;
    };
    if (elementCount(shape) != t->count()) {
        throw MLError::invalidInput("a view of " + describeShape(t->shape) + " as " +
                                    describeShape(shape) + " changes the element count");
    }
    auto held = std::make_shared<View>();
    held->view.type = t->type;
    held->view.shape = std::move(shape);
    if (t->floating()) {
        held->view.f = lentVector<float>(const_cast<float*>(t->f.data()), t->f.size());
    } else {
        held->view.i =
            lentVector<std::int32_t>(const_cast<std::int32_t*>(t->i.data()), t->i.size());
    }
    held->owner = std::move(t);
    return TensorPtr(held, &held->view);  // shares the holder's count: it owns the view
}

Tensor tensorFromArray(const MultiArray& array, ElemType type) {
    Tensor t = Tensor::unset(isFloat(type) ? ElemType::fp32 : ElemType::int32, array.shape());
    MultiArray::copy(array, storageView(t));
    if (t.type == type) return t;  // moved: a large input is copied once
    return t.convertedTo(type);
}

}  // namespace platform::ml::detail
