#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "audiofile/AudioFormat.hpp"
#include "audiofile/PcmBuffer.hpp"

namespace platform::audiofile {

// How the bytes of a captured sample buffer are laid out.
struct StreamDescription {
    double sampleRate = 0.0;
    bool isFloat = false;  // IEEE float samples; otherwise signed integers
    bool isNonInterleaved = false;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t channelsPerFrame = 0;
};

// The PCM format a stream description stands for; nothing when we cannot hold such samples
// (only 32-bit float and 16-bit signed integer are supported) or the rate or channel count is
// unusable.
std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& description);

// Status codes of SampleBuffer::copyPCMData.
inline constexpr std::int32_t kSampleBufferNoError = 0;
inline constexpr std::int32_t kSampleBufferInvalidFormat = -12710;
inline constexpr std::int32_t kSampleBufferArrayTooSmall = -12737;
inline constexpr std::int32_t kSampleBufferDataTooShort = -12738;

// Captured audio as a capture pipeline hands it over: an optional format description, a
// frame count and the raw bytes (interleaved, or one plane per channel after another).
struct SampleBuffer {
    std::optional<StreamDescription> formatDescription;
    std::uint32_t numSamples = 0;
    std::vector<std::uint8_t> data;

    // Copies frameCount frames from firstFrame into the buffer, which must have the
    // described format and room for them; returns kSampleBufferNoError or an error status.
    // The buffer's frame length is left alone.
    std::int32_t copyPCMData(std::uint32_t firstFrame, std::uint32_t frameCount,
                             PcmBuffer& into) const;
};

}  // namespace platform::audiofile
