/*
 * Allocates multi-arrays whose second-last stride is padded up to a multiple of strideMultiple,
 * and checks views and copies against those layouts. createAlignedArray sizes memory from the
 * padded strides, rounds it up to alignment and hands it to the array with free as the deleter.
 * createZeroCopyView bounds a view by the elements its strides reach in the source. stridedCopy
 * and convertToFloat16 move data between layouts, and failures are raised as ANEMemoryError with a
 * kind.
 */
#include "sonaveil/foundation/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>

#include "ml/MLError.hpp"

namespace sonaveil {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {

const char* kindText(ANEMemoryUtils::ANEMemoryError::Kind kind) {
    switch (kind) {
        case ANEMemoryUtils::ANEMemoryError::Kind::allocationFailed:
            return "ANEMemoryError.allocationFailed";
        case ANEMemoryUtils::ANEMemoryError::Kind::invalidShape:
            return "ANEMemoryError.invalidShape";
        case ANEMemoryUtils::ANEMemoryError::Kind::unsupportedDataType:
            return "ANEMemoryError.unsupportedDataType";
    }
    return "ANEMemoryError";
}

// First to one-past-last element a layout reaches; 0 for an empty one.
std::int64_t reach(const Shape& shape, const Shape& strides) {
    // Adds (dim-1)*stride over every axis to get the last reached offset: shape [2,3] with strides
    // [8,1] gives 8+2=10, so the reach is 11. On overflow it returns INT64_MAX, which no bound
    // check passes.
    std::int64_t last = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 0) return 0;
        std::int64_t step = 0;
        if (__builtin_mul_overflow(shape[k] - 1, strides[k], &step) ||
            __builtin_add_overflow(last, step, &last)) {
            return INT64_MAX;
        }
    }
    return last + 1;
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Kind kind)
    : std::runtime_error(kindText(kind)), kind_(kind) {}

std::size_t ANEMemoryUtils::elementSize(MultiArrayDataType dataType) noexcept {
    switch (dataType) {
        case MultiArrayDataType::float16:
            return 2;
        case MultiArrayDataType::float64:
            return 8;
        default:
            // Every type other than float16 and float64 is treated as four bytes wide.
            return 4;
    }
}

Shape ANEMemoryUtils::calculateOptimalStrides(const Shape& shape) {
    const std::size_t n = shape.size();
    Shape strides(n, 1);
    if (n < 2) return strides;
    const std::int64_t inner = shape[n - 1];
    // Rounds the last dimension up to a multiple of strideMultiple (inner 10 would become 16 if
    // strideMultiple were 8). Each outer stride then multiplies on from there.
    strides[n - 2] = (inner + strideMultiple - 1) / strideMultiple * strideMultiple;
    // Walks k down from n-3 to 0; testing k-- > 0 stops after 0 without the unsigned index
    // wrapping.
    for (std::size_t k = n - 2; k-- > 0;) {
        if (__builtin_mul_overflow(strides[k + 1], shape[k + 1], &strides[k])) {
            throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
        }
    }
    return strides;
}

MultiArray ANEMemoryUtils::createAlignedArray(const Shape& shape, MultiArrayDataType dataType,
                                              bool zeroClear) {
    for (auto d : shape) {
        if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    const auto s = static_cast<std::int64_t>(elementSize(dataType));
    const Shape strides = calculateOptimalStrides(shape);
    std::int64_t bytes = 0;
    // The byte size is strides[0]*shape[0]*element size. An empty shape leaves 0, which still gets
    // one alignment block below.
    if (!shape.empty() && (__builtin_mul_overflow(strides[0], shape[0], &bytes) ||
                           __builtin_mul_overflow(bytes, s, &bytes))) {
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
    if (bytes > INT64_MAX - alignment) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    // At least one alignment unit and rounded up to a whole multiple, as aligned_alloc expects a
    // size that is a multiple of the alignment.
    const std::int64_t size = std::max(alignment, (bytes + alignment - 1) / alignment * alignment);
    void* memory = std::aligned_alloc(alignment, static_cast<std::size_t>(size));
    if (!memory) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(size));
    // The array owns the memory from here on, also when wrapping it fails.
    return MultiArray(memory, shape, dataType, strides, [](void* p) { std::free(p); });
}

MultiArray ANEMemoryUtils::createZeroCopyView(const MultiArray& source, std::int64_t offset,
                                              const Shape& shape,
                                              const std::optional<Shape>& strides) {
    // Caller-given strides win; otherwise the padded layout is assumed.
    const Shape viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size() || offset < 0) {
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] < 0 || viewStrides[k] < 0) {
            throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
        }
    }
    // The bounds count the elements the view's strides actually reach, padding included.
    const std::int64_t viewReach = reach(shape, viewStrides);
    // Split into two comparisons so offset + viewReach is never computed.
    if (viewReach > source.extent() || offset > source.extent() - viewReach) {
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    return MultiArray::view(source, offset, shape, viewStrides);
}

void ANEMemoryUtils::stridedCopy(const MultiArray& from, const MultiArray& to) {
    if (from.shape() != to.shape()) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    if (from.dataType() != to.dataType()) {
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    }
    if (from.shape().empty() || from.count() == 0) return;
    // Equal strides with a unit innermost step mean both arrays share one layout, so a single
    // block copy is enough.
    if (from.strides() == to.strides() && from.strides().back() == 1) {
        // One block, padding between rows included; it ends at the last element so that a
        // view without trailing padding is never overrun.
        std::memmove(to.dataPointer(), from.dataPointer(),
                     static_cast<std::size_t>(from.extent()) * elementSize(from.dataType()));
        return;
    }
    // Differing layouts are copied element by element.
    MultiArray::copy(from, to);
}

MultiArray ANEMemoryUtils::convertToFloat16(const MultiArray& source) {
    if (source.dataType() != MultiArrayDataType::float32) {
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    }
    MultiArray out = createAlignedArray(source.shape(), MultiArrayDataType::float16, false);
    // Element by element through both layouts: the destination's rows are padded.
    MultiArray::copy(source, out);
    return out;
}

}  // namespace sonaveil
