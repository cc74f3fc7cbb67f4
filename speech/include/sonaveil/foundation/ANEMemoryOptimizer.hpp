#pragma once
// A lock-guarded pool of named, reusable aligned buffers (diarizers, voice activity), plus the
// sample copies and views those callers need. Failures are reported as DiarizerError.
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "ml/MultiArray.hpp"

namespace sonaveil {

class ANEMemoryOptimizer {
  public:
    static constexpr std::int64_t alignment = 64;
    static constexpr std::int64_t strideMultiple = 16;

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // The pooled array under key when its shape and type match, else a new one stored there.
    // The array is shared with the pool and with every other user of the key.
    platform::ml::MultiArray getPooledBuffer(const std::string& key,
                                             const platform::ml::Shape& shape,
                                             platform::ml::MultiArrayDataType dataType);
    void preallocateBuffer(const std::string& key, const platform::ml::Shape& shape,
                           platform::ml::MultiArrayDataType dataType);
    void clearBufferPool();

    // A zero-filled aligned array; any failure is DiarizerError::memoryAllocationFailed.
    platform::ml::MultiArray createAlignedArray(const platform::ml::Shape& shape,
                                                platform::ml::MultiArrayDataType dataType);

    // A view of shape at element offset of source, with the optimal strides. Fails with
    // DiarizerError::invalidArrayBounds when it would reach beyond the source.
    platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source,
                                                const platform::ml::Shape& shape,
                                                std::int64_t offset);

    // Copies samples to elements offset... of a float32 array (other types are left alone),
    // optionally zeroing the elements after them. An offset beyond the array's element count
    // fails with DiarizerError::invalidArrayBounds.
    void copySamples(std::span<const float> samples, const platform::ml::MultiArray& destination,
                     std::int64_t offset, bool zeroPadRemainder);

    // Touches the first and last element.
    void prefetch(const platform::ml::MultiArray& array);

  private:
    std::map<std::string, platform::ml::MultiArray> bufferPool_;
    std::mutex bufferLock_;
};

}  // namespace sonaveil
