/*
 * Copies part of an in-memory sample array into a caller buffer; stretchToCopy picks the start and
 * length from sizes, offset and count.
 */
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"

#include <algorithm>

namespace sonaveil {

void ArrayAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                         std::int64_t count) const {
    const Stretch stretch = stretchToCopy(sampleCount(), destination.size(), offset, count);
    std::copy_n(samples_.begin() + stretch.first, stretch.length, destination.begin());
}

}  // namespace sonaveil
