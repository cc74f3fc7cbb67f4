/*
 * Computes which part of a sample source a copy request may take, as a start index and a length.
 */
#include "sonaveil/foundation/AudioSampleSource.hpp"

#include <algorithm>

namespace sonaveil {

AudioSampleSource::Stretch AudioSampleSource::stretchToCopy(std::int64_t sampleCount,
                                                            std::size_t destinationSize,
                                                            std::int64_t offset,
                                                            std::int64_t count) {
    // No count, no samples, or a start at or past the end gives an empty Stretch. A negative
    // offset clamps to 0 without shortening count. For example, 100 samples, room 30, offset −5
    // and count 50 give {0, 30}.
    if (count < 1 || sampleCount < 1) return {};
    const std::int64_t first = std::max<std::int64_t>(offset, 0);
    if (first >= sampleCount) return {};
    const auto room = static_cast<std::int64_t>(
        std::min<std::size_t>(destinationSize, static_cast<std::size_t>(INT64_MAX)));
    return {first, std::min({count, sampleCount - first, room})};
}

}  // namespace sonaveil
