/*
 * Wraps a three-axis float32 encoder output and copies one time frame's hidden vector at a time
 * into caller memory. The constructor checks the shape and the batch size of 1. It finds the
 * hidden axis by matching the expected hidden size, records the element strides of both axes, and
 * limits the frame count to the valid length. Outputs of another type, or with negative strides,
 * are refused. The array is kept as a member, and the base pointer reads its data. copyFrame uses
 * a plain memory move when both sides are contiguous, and a strided copy otherwise.
 */
#include "sonaveil/asr/EncoderFrameView.hpp"

#include <accel/Vector.hpp>
#include <algorithm>
#include <cstring>
#include <limits>

#include "sonaveil/asr/ASRError.hpp"

namespace sonaveil {

using platform::ml::MultiArrayDataType;

namespace {

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

EncoderFrameView::EncoderFrameView(platform::ml::MultiArray encoderOutput, std::int64_t validLength,
                                   std::int64_t hiddenSize)
    : hiddenSize_(hiddenSize), array_(std::move(encoderOutput)) {
    const auto& shape = array_.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid encoder output shape: " +
                                         platform::ml::describeShape(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported batch dimension: " +
                                         std::to_string(shape[0]));
    // Hidden-major is tested first, so a square output reads as [1, hidden, time].
    if (shape[1] == hiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == hiddenSize) {
        timeAxis_ = 1;
        hiddenAxis_ = 2;
    } else {
        throw ASRError::processingFailed(
            "Encoder hidden size mismatch: " + platform::ml::describeShape(shape) + ", expected " +
            std::to_string(hiddenSize));
    }
    timeStride_ = array_.strides()[static_cast<std::size_t>(timeAxis_)];
    hiddenStride_ = array_.strides()[static_cast<std::size_t>(hiddenAxis_)];
    const std::int64_t timeDimension = shape[static_cast<std::size_t>(timeAxis_)];
    // Only the first validLength frames can be read. For example, a time axis of 188 with
    // validLength 150 gives 150 frames, and a validLength of 0 or less is refused.
    count_ = std::min(timeDimension, validLength);
    if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array_.dataType() != MultiArrayDataType::float32)
        throw ASRError::processingFailed(
            "Unsupported encoder output type: " +
            std::string(platform::ml::dataTypeName(array_.dataType())));
    // A negative stride would put frame 0 at timeStride × (T − 1) from the data pointer and every
    // later frame further out, reading outside the array; such outputs are refused.
    if (timeStride_ < 0)
        throw ASRError::processingFailed("Unsupported encoder time stride: " +
                                         std::to_string(timeStride_));
    if (hiddenStride_ < 0)
        throw ASRError::processingFailed("Unsupported encoder hidden stride: " +
                                         std::to_string(hiddenStride_));
    timeBaseOffset_ = 0;
    basePointer_ = static_cast<const float*>(array_.dataPointer());
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination,
                                 std::int64_t destinationStride) const {
    // The index is checked against the valid count, not against the full time axis.
    if (index < 0 || index >= count_)
        throw ASRError::processingFailed("Encoder frame index out of range: " +
                                         std::to_string(index));
    // Strides are counted in elements, so the offset is added to a float pointer.
    const std::int64_t offset = index * timeStride_ + timeBaseOffset_;
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    // Sizes and strides are checked on every call, before any memory is touched.
    if (!fitsInt32(hiddenSize_))
        throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_))
        throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Destination stride exceeds supported range");
    if (destinationStride <= 0)
        throw ASRError::processingFailed("Invalid destination stride: " +
                                         std::to_string(destinationStride));
    const float* source = basePointer_ + offset;
    // When both sides are contiguous, one memmove copies the frame, which tolerates overlapping
    // memory. Copying onto itself is skipped.
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (source != destination)
            std::memmove(destination, source,
                         static_cast<std::size_t>(hiddenSize_) * sizeof(float));
        return;
    }
    platform::accel::copyStrided(static_cast<std::size_t>(hiddenSize_), source,
                                 static_cast<std::size_t>(hiddenStride_), destination,
                                 static_cast<std::size_t>(destinationStride));
}

}  // namespace sonaveil
