/*
 * An audio sample source backed by a float vector that it owns.
 */
#pragma once

#include <vector>

#include "sonaveil/foundation/AudioSampleSource.hpp"

namespace sonaveil {

// Samples held in memory.
class ArrayAudioSampleSource : public AudioSampleSource {
  public:
    // Takes the vector by value and moves it in, so a caller passing an rvalue pays no copy.
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const { return samples_; }
    // The size is converted to signed 64-bit to match the base interface's count type.
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(std::span<float> destination, std::int64_t offset,
                     std::int64_t count) const override;

  private:
    std::vector<float> samples_;
};

}  // namespace sonaveil
