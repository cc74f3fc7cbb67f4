/*
 * Hands out aligned multi-arrays for model input. getPooledBuffer reuses the array stored under a
 * key while its shape and data type still match; otherwise it allocates a new zero-filled one that
 * replaces it, all under bufferLock_. createZeroCopyView and copySamples check bounds themselves
 * and report failures as DiarizerError values.
 */
#include "sonaveil/foundation/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "sonaveil/diarization/online/DiarizerError.hpp"
#include "sonaveil/foundation/ANEMemoryUtils.hpp"

namespace sonaveil {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape,
                                               MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    if (auto it = bufferPool_.find(key); it != bufferPool_.end()) {
        // A key whose stored shape or type differs falls through and is overwritten below.
        if (it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
    }
    MultiArray array = createAlignedArray(shape, dataType);
    bufferPool_.insert_or_assign(key, array);
    return array;
}

void ANEMemoryOptimizer::preallocateBuffer(const std::string& key, const Shape& shape,
                                           MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    bufferPool_.insert_or_assign(key, createAlignedArray(shape, dataType));
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

// Any exception from the utility becomes memoryAllocationFailed, and zero clearing is always
// requested here.
MultiArray ANEMemoryOptimizer::createAlignedArray(const Shape& shape, MultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

MultiArray ANEMemoryOptimizer::createZeroCopyView(const MultiArray& source, const Shape& shape,
                                                  std::int64_t offset) {
    // Multiplies out the view's element count with overflow checks, so shape [2,3] gives 6; a
    // negative dimension or an overflow fails.
    std::int64_t viewCount = 1;
    for (auto d : shape) {
        if (d < 0 || __builtin_mul_overflow(viewCount, d, &viewCount)) {
            throw DiarizerError::invalidArrayBounds();
        }
    }
    // Written as offset > count - viewCount so the sum is never formed: count 10 and viewCount 6
    // allow offsets 0 to 4.
    if (offset < 0 || offset > source.count() - viewCount)
        throw DiarizerError::invalidArrayBounds();
    try {
        // The view's own padded strides may reach further than its element count; the
        // source's memory must cover that reach too.
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        throw DiarizerError::invalidArrayBounds();
    }
}

void ANEMemoryOptimizer::copySamples(std::span<const float> samples, const MultiArray& destination,
                                     std::int64_t offset, bool zeroPadRemainder) {
    // A destination of any other type returns without anything being written.
    if (destination.dataType() != MultiArrayDataType::float32) return;
    const std::int64_t count = destination.count();
    if (offset < 0 || offset > count) throw DiarizerError::invalidArrayBounds();
    // Copies at most what fits after offset: count 8, offset 5 and 10 samples copy 3.
    const std::int64_t n =
        std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(samples.size()));
    if (destination.isContiguous()) {
        float* data = destination.dataAs<float>();
        // An empty span may carry a null pointer, which memcpy must never be given.
        if (n > 0) {
            std::memcpy(data + offset, samples.data(), static_cast<std::size_t>(n) * sizeof(float));
        }
        if (zeroPadRemainder) {
            // Zero-fills from just past the copied samples to the array's end.
            std::fill(data + offset + n, data + count, 0.0f);
        }
        return;
    }
    // Padded rows: element k lives where the strides put it, not at k.
    for (std::int64_t k = 0; k < n; ++k)
        destination.setValue(offset + k, samples[static_cast<std::size_t>(k)]);
    if (zeroPadRemainder) {
        for (std::int64_t k = offset + n; k < count; ++k) destination.setValue(k, 0.0);
    }
}

// Reads the first and last elements into volatile locals so the reads are kept. An empty array is
// skipped before any index is formed.
void ANEMemoryOptimizer::prefetch(const MultiArray& array) {
    if (array.count() <= 0) return;
    volatile double first = array[0];
    volatile double last = array[array.count() - 1];
    (void)first;
    (void)last;
}

}  // namespace sonaveil
