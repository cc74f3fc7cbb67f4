#pragma once
// Reads single frames out of an encoder output ([1, hidden, time] or [1, time, hidden]) without
// copying the whole tensor.
#include <cstdint>

#include "ml/MultiArray.hpp"

namespace sonaveil {

class EncoderFrameView {
  public:
    // Throws ASRError (processingFailed) for a layout, size or type it cannot read.
    EncoderFrameView(platform::ml::MultiArray encoderOutput, std::int64_t validLength,
                     std::int64_t hiddenSize);

    // Copies frame `index` into destination, one element every destinationStride floats.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

    std::int64_t hiddenSize() const noexcept { return hiddenSize_; }
    std::int64_t count() const noexcept { return count_; }
    const platform::ml::MultiArray& array() const noexcept { return array_; }
    int timeAxis() const noexcept { return timeAxis_; }
    int hiddenAxis() const noexcept { return hiddenAxis_; }
    std::int64_t timeStride() const noexcept { return timeStride_; }
    std::int64_t hiddenStride() const noexcept { return hiddenStride_; }
    std::int64_t timeBaseOffset() const noexcept { return timeBaseOffset_; }

  private:
    std::int64_t hiddenSize_;
    std::int64_t count_ = 0;
    platform::ml::MultiArray array_;
    int timeAxis_ = 2;
    int hiddenAxis_ = 1;
    std::int64_t timeStride_ = 0;
    std::int64_t hiddenStride_ = 0;
    std::int64_t timeBaseOffset_ = 0;
    const float* basePointer_ = nullptr;
};

}  // namespace sonaveil
