/*
 * Implements strided n-dimensional numeric arrays over shared, reference-counted storage: an owned
 * zero-filled buffer, caller memory with a deallocator, or a view into another array. setLayout
 * validates every shape and stride set and derives the element count and the extent of memory
 * spanned; element access maps an index through the strides to a byte offset and converts through
 * double. copy moves values between arrays of equal shape, converting the type and handling
 * overlapping memory, and clone builds on it.
 */
#include "ml/MultiArray.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ml/MLError.hpp"

namespace platform::ml {

// Shared by an array and all views of it, so the memory is released through the deallocator once
// the last holder goes; with no deallocator it is never freed here.
struct MultiArray::Storage {
    void* memory = nullptr;
    Deallocator deallocator;
    ~Storage() {
        if (deallocator) deallocator(memory);
    }
};

namespace {

// Byte alignment of owned buffers; aligned_alloc also needs the size to be a multiple of it, hence
// the rounding in the constructor.
constexpr std::size_t kAlignment = 64;

// Overflow-checked arithmetic: an overflowing size or offset becomes an invalidInput error naming
// what was being computed, never a wrapped value.
std::int64_t checkedMul(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        throw MLError::invalidInput(std::string(what) + " is too large");
    }
    return r;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        throw MLError::invalidInput(std::string(what) + " is too large");
    }
    return r;
}

template <class T>
double loadAs(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return static_cast<double>(v);
}

// Reads one element of any supported type as a double; a double holds every float16, float32 and
// int32 value exactly.
double load(MultiArrayDataType type, const std::byte* p) {
    switch (type) {
        case MultiArrayDataType::float16:
            return loadAs<Float16>(p);
        case MultiArrayDataType::float32:
            return loadAs<float>(p);
        case MultiArrayDataType::float64:
            return loadAs<double>(p);
        case MultiArrayDataType::int32:
            return loadAs<std::int32_t>(p);
    }
    return 0;
}

// Float to integer conversion that never hits undefined behaviour: truncates, saturates and
// maps NaN to 0.
template <class D, class S>
D convertValue(S v) {
    // Example: 3e9 gives INT32_MAX, -2.7 gives -2 and NaN gives 0; int32 to int32, and every float
    // target, is a direct cast.
    if constexpr (std::is_same_v<D, std::int32_t> && !std::is_same_v<S, std::int32_t>) {
        const double d = static_cast<double>(v);
        if (std::isnan(d)) return 0;
        if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
        if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
        return static_cast<std::int32_t>(d);
    } else {
        return static_cast<D>(v);
    }
}

// Writes a double as one element of the given type; an int32 target goes through convertValue, so
// out-of-range values saturate.
void store(MultiArrayDataType type, std::byte* p, double v) {
    switch (type) {
        case MultiArrayDataType::float16: {
            Float16 h = static_cast<Float16>(v);
            std::memcpy(p, &h, sizeof h);
            return;
        }
        case MultiArrayDataType::float32: {
            float f = static_cast<float>(v);
            std::memcpy(p, &f, sizeof f);
            return;
        }
        case MultiArrayDataType::float64:
            std::memcpy(p, &v, sizeof v);
            return;
        case MultiArrayDataType::int32: {
            std::int32_t i = convertValue<std::int32_t>(v);
            std::memcpy(p, &i, sizeof i);
            return;
        }
    }
}

template <class S, class D>
void convertRow(const S* src, std::int64_t srcStride, D* dst, std::int64_t dstStride,
                std::int64_t n) {
    // Strides are in elements of each side's own type, so k * stride indexes the k-th element of
    // the row.
    for (std::int64_t k = 0; k < n; ++k) dst[k * dstStride] = convertValue<D>(src[k * srcStride]);
}

template <class S>
void convertRowTo(MultiArrayDataType dstType, const S* src, std::int64_t srcStride, std::byte* dst,
                  std::int64_t dstStride, std::int64_t n) {
    switch (dstType) {
        case MultiArrayDataType::float16:
            return convertRow(src, srcStride, reinterpret_cast<Float16*>(dst), dstStride, n);
        case MultiArrayDataType::float32:
            return convertRow(src, srcStride, reinterpret_cast<float*>(dst), dstStride, n);
        case MultiArrayDataType::float64:
            return convertRow(src, srcStride, reinterpret_cast<double*>(dst), dstStride, n);
        case MultiArrayDataType::int32:
            return convertRow(src, srcStride, reinterpret_cast<std::int32_t*>(dst), dstStride, n);
    }
}

void copyRow(MultiArrayDataType srcType, const std::byte* src, std::int64_t srcStride,
             MultiArrayDataType dstType, std::byte* dst, std::int64_t dstStride, std::int64_t n) {
    // Same type with unit strides on both sides is a raw byte copy, and memmove tolerates
    // overlapping ranges.
    if (srcType == dstType && srcStride == 1 && dstStride == 1) {
        std::memmove(dst, src, static_cast<std::size_t>(n) * elementSize(srcType));
        return;
    }
    // Otherwise two switches, one on the source type here and one on the destination type in
    // convertRowTo, pick a typed loop for each of the sixteen type pairs.
    switch (srcType) {
        case MultiArrayDataType::float16:
            return convertRowTo(dstType, reinterpret_cast<const Float16*>(src), srcStride, dst,
                                dstStride, n);
        case MultiArrayDataType::float32:
            return convertRowTo(dstType, reinterpret_cast<const float*>(src), srcStride, dst,
                                dstStride, n);
        case MultiArrayDataType::float64:
            return convertRowTo(dstType, reinterpret_cast<const double*>(src), srcStride, dst,
                                dstStride, n);
        case MultiArrayDataType::int32:
            return convertRowTo(dstType, reinterpret_cast<const std::int32_t*>(src), srcStride, dst,
                                dstStride, n);
    }
}

}  // namespace

// Formats as "[2, 3]"; a rank-0 shape prints as "[]".
std::string describeShape(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// Row-major strides in elements: shape [2, 3, 4] gives [12, 4, 1]. A zero extent counts as 1, so
// strides stay nonzero and an empty array still gets a consistent layout.
Shape MultiArray::denseStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    std::int64_t step = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = step;
        step = checkedMul(step, std::max<std::int64_t>(shape[k], 1), "multi-array shape");
    }
    return strides;
}

void MultiArray::setLayout(Shape shape, Shape strides) {
    if (strides.size() != shape.size()) {
        throw MLError::invalidInput("multi-array strides " + describeShape(strides) +
                                    " do not match the rank of shape " + describeShape(shape));
    }
    // count is the product of extents (1 for rank 0); last is the offset of the final element, the
    // sum of (extent - 1) × stride. For shape [2, 3] with strides [3, 1], last is 1×3 + 2×1 = 5,
    // so the array spans 6 elements.
    std::int64_t count = 1;
    std::int64_t last = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] < 0) {
            throw MLError::invalidInput("multi-array shape " + describeShape(shape) +
                                        " has a negative extent");
        }
        if (strides[k] < 0) {
            throw MLError::invalidInput("multi-array strides " + describeShape(strides) +
                                        " have a negative entry");
        }
        count = checkedMul(count, shape[k], "multi-array shape");
        if (shape[k] > 0) {
            last = checkedAdd(last, checkedMul(shape[k] - 1, strides[k], "multi-array strides"),
                              "multi-array strides");
        }
    }
    count_ = count;
    extent_ = count == 0 ? 0 : last + 1;
    // Only checks that the extent in bytes fits in int64; the product itself is discarded.
    checkedMul(extent_, static_cast<std::int64_t>(elementSize(dataType_)), "multi-array");
    shape_ = std::move(shape);
    strides_ = std::move(strides);
}

MultiArray::MultiArray(Shape shape, MultiArrayDataType dataType) : dataType_(dataType) {
    Shape strides = denseStrides(shape);
    setLayout(std::move(shape), std::move(strides));
    const std::size_t es = elementSize(dataType);
    // Rounded up to a multiple of 64 bytes, at least 64: a float32 array of shape [3] needs 12
    // bytes and gets 64, and an empty one gets 64 too.
    std::size_t bytes = static_cast<std::size_t>(extent_) * es;
    bytes = std::max<std::size_t>(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
    void* memory = std::aligned_alloc(kAlignment, bytes);
    if (!memory) {
        throw MLError::allocationFailed("could not allocate " + std::to_string(bytes) +
                                        " bytes for a multi-array");
    }
    // Zeroing the whole buffer is what makes new arrays, and so fresh model states, start at zero.
    std::memset(memory, 0, bytes);
    storage_ = std::make_shared<Storage>();
    storage_->memory = memory;
    storage_->deallocator = [](void* p) { std::free(p); };
    data_ = static_cast<std::byte*>(memory);
}

MultiArray::MultiArray(void* data, Shape shape, MultiArrayDataType dataType, Shape strides,
                       Deallocator deallocator)
    : dataType_(dataType) {
    auto storage = std::make_shared<Storage>();
    storage->memory = data;
    storage->deallocator = std::move(deallocator);
    // The storage owns the memory from here on: an error below frees it through the
    // deallocator, so a failed wrap never leaks.
    if (!dataTypeFromRawValue(toRawValue(dataType))) {
        throw MLError::unsupportedDataType("unsupported multi-array data type " +
                                           std::to_string(toRawValue(dataType)));
    }
    setLayout(std::move(shape), std::move(strides));
    // A null pointer is accepted only for an array with no elements.
    if (!data && count_ > 0) throw MLError::invalidInput("multi-array data pointer is null");
    storage_ = std::move(storage);
    data_ = static_cast<std::byte*>(data);
}

// The view shares the source's storage, which keeps its memory alive, and its offset counts
// elements. It must lie within the source's span, offset + extent ≤ source extent: a source of
// extent 12 admits a view of extent 4 at offsets 0 to 8.
MultiArray MultiArray::view(const MultiArray& source, std::int64_t elementOffset, Shape shape,
                            Shape strides) {
    MultiArray v;
    v.dataType_ = source.dataType_;
    v.setLayout(std::move(shape), std::move(strides));
    if (elementOffset < 0 || (v.count_ > 0 && checkedAdd(elementOffset, v.extent_,
                                                         "multi-array view") > source.extent_)) {
        throw MLError::indexOutOfRange("multi-array view of shape " + describeShape(v.shape_) +
                                       " at offset " + std::to_string(elementOffset) +
                                       " reaches beyond its source of shape " +
                                       describeShape(source.shape_));
    }
    v.storage_ = source.storage_;
    v.data_ = source.data_ + elementOffset * static_cast<std::int64_t>(elementSize(v.dataType_));
    return v;
}

// Contiguous means dense row-major strides, ignoring the stride of any extent-1 dimension: shape
// [2, 1, 3] with strides [3, 99, 1] counts as contiguous.
bool MultiArray::isContiguous() const noexcept {
    std::int64_t step = 1;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        if (shape_[k] != 1 && strides_[k] != step) return false;
        step *= shape_[k];
    }
    return true;
}

template <class T>
T* MultiArray::dataAs() const {
    // Any T other than float, Float16 or double maps to int32; only the four explicit
    // instantiations below exist.
    constexpr MultiArrayDataType expected =
        std::is_same_v<T, float>     ? MultiArrayDataType::float32
        : std::is_same_v<T, Float16> ? MultiArrayDataType::float16
        : std::is_same_v<T, double>  ? MultiArrayDataType::float64
                                     : MultiArrayDataType::int32;
    if (dataType_ != expected) {
        throw MLError::unsupportedDataType("multi-array has data type " +
                                           std::to_string(toRawValue(dataType_)) + ", not " +
                                           std::to_string(toRawValue(expected)));
    }
    return reinterpret_cast<T*>(data_);
}
template float* MultiArray::dataAs<float>() const;
template Float16* MultiArray::dataAs<Float16>() const;
template double* MultiArray::dataAs<double>() const;
template std::int32_t* MultiArray::dataAs<std::int32_t>() const;

// Splits a row-major linear index into one index per dimension, last dimension fastest, and sums
// index × stride. For shape [2, 3] with strides [1, 2], index 4 is (1, 1) and lands at 1×1 + 1×2 =
// 3. It divides by each extent; it is reached through checkedLinear, whose range check implies at
// least one element and so no zero extent.
std::int64_t MultiArray::memoryOffset(std::int64_t linearIndex) const {
    std::int64_t offset = 0;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        const std::int64_t extent = shape_[k];
        offset += (linearIndex % extent) * strides_[k];
        linearIndex /= extent;
    }
    return offset;
}

std::int64_t MultiArray::checkedLinear(std::int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_) {
        throw MLError::indexOutOfRange("index " + std::to_string(linearIndex) +
                                       " is outside a multi-array of " + std::to_string(count_) +
                                       " elements");
    }
    return memoryOffset(linearIndex);
}

// Multi-index form: the rank and each component are checked, and the offset is the plain dot
// product with the strides.
std::int64_t MultiArray::checkedIndex(std::span<const std::int64_t> index) const {
    if (index.size() != shape_.size()) {
        throw MLError::indexOutOfRange("index of rank " + std::to_string(index.size()) +
                                       " for a multi-array of shape " + describeShape(shape_));
    }
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < index.size(); ++k) {
        if (index[k] < 0 || index[k] >= shape_[k]) {
            throw MLError::indexOutOfRange("index " + std::to_string(index[k]) + " of dimension " +
                                           std::to_string(k) + " is outside shape " +
                                           describeShape(shape_));
        }
        offset += index[k] * strides_[k];
    }
    return offset;
}

double MultiArray::value(std::int64_t linearIndex) const {
    return load(dataType_, data_ + checkedLinear(linearIndex) * elementSize(dataType_));
}

void MultiArray::setValue(std::int64_t linearIndex, double v) const {
    store(dataType_, data_ + checkedLinear(linearIndex) * elementSize(dataType_), v);
}

double MultiArray::value(std::span<const std::int64_t> index) const {
    return load(dataType_, data_ + checkedIndex(index) * elementSize(dataType_));
}

void MultiArray::setValue(std::span<const std::int64_t> index, double v) const {
    store(dataType_, data_ + checkedIndex(index) * elementSize(dataType_), v);
}

std::vector<float> MultiArray::floatValues(std::int64_t count) const {
    if (count < 0 || count > count_) {
        throw MLError::indexOutOfRange("cannot read " + std::to_string(count) +
                                       " values from a multi-array of " + std::to_string(count_) +
                                       " elements");
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    // Fast path: contiguous float32 memory is already in row-major order and of the right type, so
    // one memcpy suffices; otherwise each element goes through value().
    if (dataType_ == MultiArrayDataType::float32 && isContiguous()) {
        if (count > 0) std::memcpy(values.data(), data_, values.size() * sizeof(float));
        return values;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        values[static_cast<std::size_t>(i)] = static_cast<float>(value(i));
    }
    return values;
}

// Identical start, type, shape and strides mean every element is the same memory, so copy skips
// it.
bool MultiArray::isSameArray(const MultiArray& other) const noexcept {
    return data_ == other.data_ && dataType_ == other.dataType_ && shape_ == other.shape_ &&
           strides_ == other.strides_;
}

std::string MultiArray::shapeDescription() const { return describeShape(shape_); }

void MultiArray::copy(const MultiArray& from, const MultiArray& to) {
    if (from.shape_ != to.shape_) {
        throw MLError::shapeMismatch("cannot copy a multi-array of shape " +
                                     describeShape(from.shape_) + " into one of shape " +
                                     describeShape(to.shape_));
    }
    // An empty array has nothing to copy; this also guarantees that every extent, and so rowLength
    // below, is nonzero.
    if (from.count_ == 0) return;
    if (from.isSameArray(to)) return;
    const std::size_t srcSize = elementSize(from.dataType_);
    const std::size_t dstSize = elementSize(to.dataType_);
    const std::byte* srcBegin = from.data_;
    const std::byte* srcEnd = from.data_ + from.extent_ * srcSize;
    const std::byte* dstBegin = to.data_;
    const std::byte* dstEnd = to.data_ + to.extent_ * dstSize;
    if (srcBegin < dstEnd && dstBegin < srcEnd) {
        // Same memory in another layout: reading while writing would see written values.
        copy(from.clone(), to);
        return;
    }
    const std::size_t rank = from.shape_.size();
    // A rank-0 array holds one element at offset 0.
    if (rank == 0) {
        copyRow(from.dataType_, from.data_, 1, to.dataType_, to.data_, 1, 1);
        return;
    }
    // Equal types and dense layouts on both sides make the copy one block of count × element-size
    // bytes.
    if (from.dataType_ == to.dataType_ && from.isContiguous() && to.isContiguous()) {
        std::memcpy(to.data_, from.data_, static_cast<std::size_t>(from.count_) * srcSize);
        return;
    }
    // Otherwise the copy goes row by row along the last dimension. For shape [2, 3, 4] that is 6
    // rows of 4 elements; index tracks the outer position (i, j), and the offsets follow it step
    // by step rather than being recomputed for each row.
    const std::int64_t rowLength = from.shape_[rank - 1];
    const std::int64_t rows = from.count_ / rowLength;
    std::vector<std::int64_t> index(rank - 1, 0);
    std::int64_t srcOffset = 0;
    std::int64_t dstOffset = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        copyRow(from.dataType_, from.data_ + srcOffset * static_cast<std::int64_t>(srcSize),
                from.strides_[rank - 1], to.dataType_,
                to.data_ + dstOffset * static_cast<std::int64_t>(dstSize), to.strides_[rank - 1],
                rowLength);
        // Advance the outer index, last outer dimension fastest.
        for (std::size_t k = rank - 1; k-- > 0;) {
            if (++index[k] < from.shape_[k]) {
                srcOffset += from.strides_[k];
                dstOffset += to.strides_[k];
                break;
            }
            // A dimension that wraps is rewound by (extent - 1) strides, back to its index 0,
            // before carrying into the next outer dimension: in [2, 3, 4], going from (0, 2) to
            // (1, 0) undoes 2 strides of dimension 1 and adds one of dimension 0.
            srcOffset -= (from.shape_[k] - 1) * from.strides_[k];
            dstOffset -= (to.shape_[k] - 1) * to.strides_[k];
            index[k] = 0;
        }
    }
}

// Always a new dense, owned array converted to the requested type; copy's overlap path relies on
// this to get separate memory.
MultiArray MultiArray::clone(MultiArrayDataType type) const {
    MultiArray out(shape_, type);
    copy(*this, out);
    return out;
}

}  // namespace platform::ml
