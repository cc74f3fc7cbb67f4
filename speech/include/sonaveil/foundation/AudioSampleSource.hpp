#pragma once

#include <cstdint>
#include <span>

namespace sonaveil {

// Random access to the samples of a recording, wherever they live.
class AudioSampleSource {
  public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;

    // Copies up to `count` samples starting at `offset` (negative offsets start at 0) to the
    // front of `destination`; nothing past the copied samples is written, and never more
    // than the destination holds. May throw in other sources; the ones here never do.
    virtual void copySamples(std::span<float> destination, std::int64_t offset,
                             std::int64_t count) const = 0;

  protected:
    // The shared clamping rule: the [first, first + length) stretch to copy.
    struct Stretch {
        std::int64_t first = 0;
        std::int64_t length = 0;
    };
    static Stretch stretchToCopy(std::int64_t sampleCount, std::size_t destinationSize,
                                 std::int64_t offset, std::int64_t count);
};

}  // namespace sonaveil
