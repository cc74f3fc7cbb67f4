#pragma once
// The interpreter's values: dense row-major tensors. Floating types compute in float (half
// and bfloat results are rounded to their type after every operation); integers and booleans
// are held in int32, each type keeping to its own range (the 32- and 64-bit ones to what int32
// holds).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ml/MultiArray.hpp"
#include "ml/MultiArrayDataType.hpp"

namespace platform::ml::detail {

// The sub-byte types (int4, uint1 ... uint6) occur only in compressed weights.
enum class ElemType {
    fp16,
    fp32,
    int32,
    boolean,
    bf16,
    int8,
    uint8,
    int16,
    uint16,
    uint32,
    int64,
    uint64,
    int4,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
};

inline bool isFloat(ElemType t) {
    return t == ElemType::fp16 || t == ElemType::fp32 || t == ElemType::bf16;
}
const char* elemTypeName(ElemType t);
// The type a program writes by that name ("fp64" reads as fp32); none for other words.
std::optional<ElemType> elemTypeFromName(std::string_view name);

// The values an integer type (or bool) holds here; the 32- and 64-bit types are cut to int32.
struct IntRange {
    std::int64_t lowest;
    std::int64_t highest;
};
IntRange heldRange(ElemType t);
// The values the type itself holds (uint32 and the 64-bit types beyond int32).
IntRange fullRange(ElemType t);
// Bits of a sub-byte type; 0 for the others.
int subByteBits(ElemType t);
// A float rounded to a floating type (half and bfloat round to nearest even).
float roundedTo(ElemType t, float v);

// The memory one prediction, or the loading of a model, may hold in tensors and index tables
// at a time. A Scope installs a budget for the running thread; storage allocated while it is
// installed is charged to it and refunded when freed, so the budget must outlive that storage.
// Storage made outside any scope is not counted. Refunds may come from any thread (an output
// handed out of a prediction is freed wherever its caller lets it go); charges come from the
// thread the scope is installed on.
class MemoryBudget {
  public:
    // task names what is charged in the error raised beyond the limit.
    explicit MemoryBudget(std::uint64_t limit, std::string task = "the prediction")
        : limit_(limit), task_(std::move(task)) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Throws allocationFailed when the bytes do not fit beside what is held.
    void charge(std::uint64_t bytes);
    void refund(std::uint64_t bytes) noexcept;
    std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    std::uint64_t limit() const noexcept { return limit_; }

    static MemoryBudget* current() noexcept;

    class Scope {
      public:
        explicit Scope(MemoryBudget& budget);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        MemoryBudget* previous_;
    };

  private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> held_ = 0;
    std::string task_;
};

// Allocates from the heap on behalf of the budget that was current when the container was
// made (a copy is charged to the budget current at the copy).
template <class T>
struct BudgetAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using propagate_on_container_copy_assignment = std::false_type;
    using is_always_equal = std::false_type;

    MemoryBudget* budget = MemoryBudget::current();
    // Elements someone else owns, which an allocation of exactly their count takes instead of
    // new memory; never charged, written or freed here (see lentTensor).
    T* lent = nullptr;
    std::size_t lentCount = 0;

    BudgetAllocator() noexcept = default;
    template <class U>
    BudgetAllocator(const BudgetAllocator<U>& other) noexcept : budget(other.budget) {}

    T* allocate(std::size_t n) {
        if (lent && n == lentCount) return lent;
        return static_cast<T*>(allocateBytes(budget, n, sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (p == lent) return;
        if (budget) budget->refund(static_cast<std::uint64_t>(n) * sizeof(T));
        releaseBytes(p, n * sizeof(T));
    }
    BudgetAllocator select_on_container_copy_construction() const { return {}; }

    // Elements made without a value are left unset (a vector sized by resize or its count is
    // written before it is read): large weights are written once, not zeroed first.
    template <class U>
    void construct(U* p) noexcept {
        // Plain numbers are left as they are: in lent memory they are the owner's elements.
        if constexpr (!std::is_trivially_default_constructible_v<U>)
            ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const BudgetAllocator<U>& other) const noexcept {
        return budget == other.budget && static_cast<const void*>(lent) == other.lent;
    }

  private:
    static void* allocateBytes(MemoryBudget* budget, std::size_t n, std::size_t size);
    static void releaseBytes(void* p, std::size_t bytes) noexcept;
};

template <class T>
using BudgetVector = std::vector<T, BudgetAllocator<T>>;

// Held for the length of a prediction: large blocks its values let go of are kept in greater
// number for the values that follow, and when the last prediction ends what is kept returns to
// the smaller bound kept between predictions.
class PredictionBlocks {
  public:
    PredictionBlocks() noexcept;
    ~PredictionBlocks();
    PredictionBlocks(const PredictionBlocks&) = delete;
    PredictionBlocks& operator=(const PredictionBlocks&) = delete;

    // The bytes of freed blocks kept now, by every thread.
    static std::size_t keptBytes();
};

struct Tensor {
    ElemType type = ElemType::fp32;
    Shape shape;
    BudgetVector<float> f;         // floating types
    BudgetVector<std::int32_t> i;  // int32 and bool

    static Tensor zeros(ElemType type, Shape shape);
    // A tensor whose elements the caller writes, every one, before they are read.
    static Tensor unset(ElemType type, Shape shape);
    std::int64_t count() const;
    bool floating() const { return isFloat(type); }
    // Exact for both kinds: every int32 and every float is a double.
    double at(std::int64_t k) const {
        return floating() ? static_cast<double>(f[k]) : static_cast<double>(i[k]);
    }
    // The same elements in another type: floats rounded to the type, floats to integers
    // truncated towards zero, integers saturated to the type's range, bools 0/1.
    Tensor convertedTo(ElemType target) const;
};

using TensorPtr = std::shared_ptr<const Tensor>;

// The results of an operation, moved into their list (a braced list would copy each tensor).
template <class... T>
std::vector<Tensor> resultsOf(T&&... results) {
    std::vector<Tensor> out;
    out.reserve(sizeof...(results));
    (out.push_back(std::forward<T>(results)), ...);
    return out;
}

// Most elements of one tensor. A shape is refused when the product of its sizes, a 0 counted
// as 1, exceeds it: later index arithmetic on any of its views then cannot overflow.
inline constexpr std::int64_t kMaxElements = std::int64_t{1} << 40;
// Most of one dimension.
inline constexpr std::int64_t kMaxDimension = 2147483647;

// The element count of a shape; throws invalidInput for negative or oversized shapes.
std::int64_t elementCount(const Shape& shape);

// A multi-array over the tensor's own storage (float32 or int32); valid while the tensor is.
MultiArray storageView(const Tensor& t);
// A tensor of the given type with the elements of any multi-array.
Tensor tensorFromArray(const MultiArray& array,
                       ElemType type);  // throws invalidInput on overflow or negatives
// A tensor over the array's own elements, without copying them, when the array is dense and
// already holds what the tensor holds (fp32 in float32, int32 in int32); else none. The array
// must outlive the tensor, and nothing may write through the tensor (a prediction holds a second
// reference to it, so that nothing takes it over).
std::optional<Tensor> lentTensor(const MultiArray& array, ElemType type);
// The elements of t under another shape of the same count, without a copy: the result keeps t,
// reads its storage and is charged nothing. Nothing may write through it.
TensorPtr shapedView(TensorPtr t, Shape shape);

}  // namespace platform::ml::detail
