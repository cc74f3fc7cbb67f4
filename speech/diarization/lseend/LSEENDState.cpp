/*
 * Holds the six tensors an LS-EEND stream carries from chunk to chunk: encoder retention memory
 * and scales, the encoder convolution cache, a CNN window, and decoder retention memory and
 * scales. Building from metadata sizes each tensor from the model configuration and zero-fills it.
 * reset zeroes the tensors in place. copy either clones them into fresh aligned tensors or writes
 * their values into another state's tensors, pairing them by position in tensors().
 */
#include "sonaveil/diarization/lseend/LSEENDState.hpp"

#include <cstring>

#include "sonaveil/foundation/ANEMemoryUtils.hpp"

namespace sonaveil {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

namespace {

// The byte count is the element count times the element size of the array's own data type; an
// empty array is left untouched.
void zeroFill(const MultiArray& array) {
    if (array.extent() > 0) {
        std::memset(array.dataPointer(), 0,
                    static_cast<std::size_t>(array.extent()) *
                        ANEMemoryUtils::elementSize(array.dataType()));
    }
}

// The new aligned array is zeroed explicitly, so a fresh state always starts from all-zero values.
MultiArray zeroed(const Shape& shape, MultiArrayDataType type) {
    MultiArray array = ANEMemoryUtils::createAlignedArray(shape, type, true);
    zeroFill(array);
    return array;
}

MultiArray zeroedLike(const MultiArray& array) { return zeroed(array.shape(), array.dataType()); }

}  // namespace

// Encoder retention is encNLayers x 1 x nHeads x headDim x headDim. Decoder retention puts
// maxNspks in place of the 1. The CNN window holds 2 * convDelay frames of nUnits values.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : LSEENDState(
          zeroed({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()},
                 MultiArrayDataType::float32),
          zeroed({m.encNLayers, 1}, MultiArrayDataType::float32),
          zeroed({m.encNLayers, 1, m.convKernelSize, m.nUnits}, MultiArrayDataType::float32),
          zeroed({1, m.nUnits, 2 * m.convDelay}, MultiArrayDataType::float32),
          zeroed({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()},
                 MultiArrayDataType::float32),
          zeroed({m.decNLayers, 1}, MultiArrayDataType::float32)) {}

LSEENDState::LSEENDState(MultiArray encRetKv, MultiArray encRetScale, MultiArray encConvCache,
                         MultiArray cnnWindow, MultiArray decRetKv, MultiArray decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

void LSEENDState::reset() {
    for (const MultiArray* t : tensors()) zeroFill(*t);
}

LSEENDState LSEENDState::copy() const {
    // Each new tensor owns its memory, so one that was made before a failure is released
    // with this frame.
    LSEENDState out(zeroedLike(encRetKv), zeroedLike(encRetScale), zeroedLike(encConvCache),
                    zeroedLike(cnnWindow), zeroedLike(decRetKv), zeroedLike(decRetScale));
    // The zero-filled clones are then overwritten with this state's values.
    copy(out);
    return out;
}

void LSEENDState::copy(const LSEENDState& to) const {
    const auto from = tensors();
    const auto into = to.tensors();
    // Tensors are matched by index, so both states must list them in the same order.
    for (std::size_t i = 0; i < from.size(); ++i) ANEMemoryUtils::stridedCopy(*from[i], *into[i]);
}

}  // namespace sonaveil
