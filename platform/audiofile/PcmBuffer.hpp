#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "audiofile/AudioFormat.hpp"

namespace platform::audiofile {

// A block of PCM frames in one format. Non-interleaved buffers keep one plane per channel;
// interleaved buffers keep a single plane with the channels side by side.
class PcmBuffer {
  public:
    // Largest number of samples (frames × channels) one buffer may hold: 2^31, i.e. 8 GiB of
    // floats, so that a bogus frame count can never ask for an unbounded allocation.
    static constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 31;

    // Returns nothing when the buffer would exceed kMaxSamples or cannot be allocated.
    static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    // Number of planes: the channel count when non-interleaved, else 1.
    std::uint32_t planeCount() const;
    // Distance in elements between consecutive frames of one channel.
    std::uint32_t stride() const;

    // Start of a channel's samples (stride() apart); nullptr when the buffer does not hold
    // that sample type or the channel does not exist.
    float* floatChannelData(std::uint32_t channel);
    const float* floatChannelData(std::uint32_t channel) const;
    std::int16_t* int16ChannelData(std::uint32_t channel);
    const std::int16_t* int16ChannelData(std::uint32_t channel) const;

    // The first frameLength() samples of a float channel, gathered across the stride;
    // empty when the buffer holds no float data.
    std::vector<float> floatChannelCopy(std::uint32_t channel) const;

  private:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    std::size_t channelOffset(std::uint32_t channel) const;

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> floats_;
    std::vector<std::int16_t> int16s_;
};

}  // namespace platform::audiofile
