/*
 * Maps a captured stream description onto an AudioFormat and copies raw captured bytes into a
 * PcmBuffer of that format. copyPCMData validates the format, the frame range, the destination
 * capacity and the byte count, in that order. It then copies whole frames plane by plane.
 */
#include "audiofile/SampleBuffer.hpp"

#include <cstring>

namespace platform::audiofile {

std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& description) {
    CommonFormat common;
    // Only 32-bit float and 16-bit signed integer are recognised; a 24-bit or 64-bit float
    // description returns nothing.
    if (description.isFloat && description.bitsPerChannel == 32) {
        common = CommonFormat::float32;
    } else if (!description.isFloat && description.bitsPerChannel == 16) {
        common = CommonFormat::int16;
    } else {
        return std::nullopt;
    }
    return AudioFormat::make(common, description.sampleRate, description.channelsPerFrame,
                             !description.isNonInterleaved);
}

std::int32_t SampleBuffer::copyPCMData(std::uint32_t firstFrame, std::uint32_t frameCount,
                                       PcmBuffer& into) const {
    if (!formatDescription) return kSampleBufferInvalidFormat;
    const auto format = formatFromStreamDescription(*formatDescription);
    if (!format || !(*format == into.format())) return kSampleBufferInvalidFormat;
    // Added in 64 bits so that firstFrame + frameCount cannot wrap around.
    if (std::uint64_t{firstFrame} + frameCount > numSamples) return kSampleBufferDataTooShort;
    if (frameCount > into.frameCapacity()) return kSampleBufferArrayTooSmall;

    const std::size_t sampleBytes = formatDescription->bitsPerChannel / 8;
    const std::size_t channels = format->channelCount();
    const std::size_t frameBytes = sampleBytes * (format->isInterleaved() ? channels : 1);
    // Source planes span all numSamples frames: with 2 planar float channels and 100 frames,
    // planeBytes is 400 and the data needs 800 bytes.
    const std::size_t planeBytes = frameBytes * numSamples;
    if (data.size() < planeBytes * into.planeCount()) return kSampleBufferDataTooShort;

    for (std::uint32_t plane = 0; plane < into.planeCount(); ++plane) {
        void* target = format->commonFormat() == CommonFormat::float32
                           ? static_cast<void*>(into.floatChannelData(plane))
                           : static_cast<void*>(into.int16ChannelData(plane));
        // Stops before memcpy, which must not be given a null target, and a zero-capacity buffer
        // has none.
        if (frameCount == 0) break;
        // Each destination plane gets its frames at the start of that channel's plane in the
        // PcmBuffer.
        std::memcpy(target, data.data() + plane * planeBytes + firstFrame * frameBytes,
                    std::size_t{frameCount} * frameBytes);
    }
    return kSampleBufferNoError;
}

}  // namespace platform::audiofile
