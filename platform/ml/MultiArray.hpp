#pragma once
// A typed, shaped, strided view over memory. Copies of a MultiArray share the memory (it is
// a handle, like the runtime's reference type); the memory lives until the last handle and
// every view made from it are gone.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ml/MultiArrayDataType.hpp"

namespace platform::ml {

using Float16 = _Float16;

class MultiArray {
  public:
    using Deallocator = std::function<void(void*)>;

    // Owned, dense row-major, 64-byte aligned, zero-filled memory.
    MultiArray(Shape shape, MultiArrayDataType dataType);

    // Caller-provided memory with explicit strides (in elements). The deallocator, when given,
    // runs once when the last handle is gone (or at once when the arguments are rejected);
    // without one the caller keeps the memory alive.
    MultiArray(void* data, Shape shape, MultiArrayDataType dataType, Shape strides,
               Deallocator deallocator = {});

    // A view into source's memory starting elementOffset elements in. The view keeps the
    // memory alive. Its reach must lie inside the source's reach.
    static MultiArray view(const MultiArray& source, std::int64_t elementOffset, Shape shape,
                           Shape strides);

    // Dense row-major strides of a shape.
    static Shape denseStrides(const Shape& shape);

    MultiArrayDataType dataType() const noexcept { return dataType_; }
    const Shape& shape() const noexcept { return shape_; }
    const Shape& strides() const noexcept { return strides_; }
    std::int64_t count() const noexcept { return count_; }
    // Elements from the first to one past the last reachable one (0 when empty).
    std::int64_t extent() const noexcept { return extent_; }
    void* dataPointer() const noexcept { return data_; }
    bool isContiguous() const noexcept;

    // Typed pointer; throws unsupportedDataType when T does not match the element type.
    template <class T>
    T* dataAs() const;

    // Element offset (from dataPointer) of the element at a row-major linear index.
    std::int64_t memoryOffset(std::int64_t linearIndex) const;

    // Element access by row-major linear index, or by a full index vector.
    double operator[](std::int64_t linearIndex) const { return value(linearIndex); }
    double value(std::int64_t linearIndex) const;
    void setValue(std::int64_t linearIndex, double v) const;
    double value(std::span<const std::int64_t> index) const;
    void setValue(std::span<const std::int64_t> index, double v) const;
    // The first count elements in row-major order as 32-bit floats, read through the element
    // type and the strides. Throws indexOutOfRange when the array holds fewer.
    std::vector<float> floatValues(std::int64_t count) const;

    // Copies every element of from into to (equal shapes), converting the element type and
    // honouring both layouts. Overlapping memory is handled.
    static void copy(const MultiArray& from, const MultiArray& to);

    // A new dense owned array with the same elements, optionally in another type.
    MultiArray clone() const { return clone(dataType_); }
    MultiArray clone(MultiArrayDataType type) const;

    // True when both handles look at the same elements in the same layout.
    bool isSameArray(const MultiArray& other) const noexcept;

    std::string shapeDescription() const;

  private:
    struct Storage;
    MultiArray() = default;
    void setLayout(Shape shape, Shape strides);
    std::int64_t checkedLinear(std::int64_t linearIndex) const;
    std::int64_t checkedIndex(std::span<const std::int64_t> index) const;

    std::shared_ptr<Storage> storage_;
    std::byte* data_ = nullptr;
    MultiArrayDataType dataType_ = MultiArrayDataType::float32;
    Shape shape_;
    Shape strides_;
    std::int64_t count_ = 0;
    std::int64_t extent_ = 0;
};

std::string describeShape(const Shape& shape);

}  // namespace platform::ml
