/*
 * Owns the sample storage for one PcmBuffer. Only the vector matching the sample type is
 * allocated. channelOffset and stride turn the interleaved or planar layout into a start pointer
 * and a step per channel.
 */
#include "audiofile/PcmBuffer.hpp"

#include <algorithm>
#include <new>

namespace platform::audiofile {

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // The whole capacity is allocated and zeroed up front; frameLength only marks how much of it
    // is valid.
    const std::size_t total = std::size_t{frameCapacity} * format.channelCount();
    if (format.commonFormat() == CommonFormat::float32) {
        floats_.assign(total, 0.0f);
    } else {
        int16s_.assign(total, 0);
    }
}

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    // Checked in 64 bits before allocating: 4294967295 frames × 2 channels far exceeds 2^31
    // samples.
    if (std::uint64_t{frameCapacity} * format.channelCount() > kMaxSamples) return std::nullopt;
    try {
        // An allocation failure becomes an empty result instead of an exception.
        return PcmBuffer(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
}

std::uint32_t PcmBuffer::planeCount() const {
    return format_.isInterleaved() ? 1 : format_.channelCount();
}

std::uint32_t PcmBuffer::stride() const {
    return format_.isInterleaved() ? format_.channelCount() : 1;
}

std::size_t PcmBuffer::channelOffset(std::uint32_t channel) const {
    // Planar channels start capacity frames apart: with capacity 4 and 2 channels, channel 1
    // begins at element 4 when planar and at element 1 when interleaved.
    return format_.isInterleaved() ? channel : std::size_t{channel} * frameCapacity_;
}

float* PcmBuffer::floatChannelData(std::uint32_t channel) {
    // An empty vector also covers a zero-capacity buffer, where neither accessor returns data.
    if (floats_.empty() || channel >= format_.channelCount()) return nullptr;  // int16 or no frames
    return floats_.data() + channelOffset(channel);
}

const float* PcmBuffer::floatChannelData(std::uint32_t channel) const {
    // Reuses the non-const lookup, which reads the buffer without changing it.
    return const_cast<PcmBuffer*>(this)->floatChannelData(channel);
}

std::int16_t* PcmBuffer::int16ChannelData(std::uint32_t channel) {
    if (int16s_.empty() || channel >= format_.channelCount()) return nullptr;
    return int16s_.data() + channelOffset(channel);
}

const std::int16_t* PcmBuffer::int16ChannelData(std::uint32_t channel) const {
    return const_cast<PcmBuffer*>(this)->int16ChannelData(channel);
}

std::vector<float> PcmBuffer::floatChannelCopy(std::uint32_t channel) const {
    const float* data = floatChannelData(channel);
    if (data == nullptr || frameLength_ == 0) return {};
    const std::uint32_t step = stride();
    // A planar channel is already contiguous and is copied in one range; an interleaved one is
    // gathered every stride elements.
    if (step == 1) return std::vector<float>(data, data + frameLength_);
    std::vector<float> out(frameLength_);
    for (std::uint32_t i = 0; i < frameLength_; ++i) out[i] = data[std::size_t{i} * step];
    return out;
}

}  // namespace platform::audiofile
