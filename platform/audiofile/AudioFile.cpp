/*
 * Opens an audio file through libsndfile and checks the header values that later size buffers. It
 * then hands out frames as float, non-interleaved audio at the file's own rate and channel count.
 * Each read fills a caller's PcmBuffer from the current position and advances framePosition by the
 * frames that arrived, so repeated reads walk the file once from start to end.
 */
#include "audiofile/AudioFile.hpp"

#include <sndfile.h>

#include <algorithm>
#include <string>

namespace platform::audiofile {

// Accepts a null handle, so an empty or moved-from pointer can be destroyed.
void AudioFile::Closer::operator()(sf_private_tag* file) const {
    if (file != nullptr) sf_close(file);
}

AudioFile::AudioFile(std::unique_ptr<sf_private_tag, Closer> file, AudioFormat format,
                     std::int64_t length)
    : file_(std::move(file)), format_(format), length_(length) {}

AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

AudioFile AudioFile::openForReading(const std::filesystem::path& path) {
    SF_INFO info{};
    // The handle is owned from here on, so every throw below closes the file.
    std::unique_ptr<sf_private_tag, Closer> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        // With a null handle, sf_strerror reports why the last open failed.
        throw AudioFileError("The file \"" + path.filename().string() +
                             "\" couldn't be opened: " + sf_strerror(nullptr));
    }
    // The header is outside input: a rate of 0 or an impossible length must not reach the
    // arithmetic and allocations that size buffers from them.
    if (info.samplerate <= 0) {
        throw AudioFileError("The file \"" + path.filename().string() +
                             "\" has an invalid sample rate (" + std::to_string(info.samplerate) +
                             " Hz)");
    }
    // A negative channel count is clamped to 0 before the unsigned cast, so it cannot wrap to a
    // huge value; make then rejects 0 and anything above kMaxChannels.
    const auto format =
        AudioFormat::make(CommonFormat::float32, info.samplerate,
                          static_cast<std::uint32_t>(std::max(info.channels, 0)), false);
    if (info.channels <= 0 || !format) {
        throw AudioFileError("The file \"" + path.filename().string() +
                             "\" has an unsupported channel count (" +
                             std::to_string(info.channels) + ")");
    }
    // The kMaxFrames bound keeps every later frame count within 32 bits.
    if (info.frames < 0 || info.frames > kMaxFrames) {
        throw AudioFileError("The file \"" + path.filename().string() +
                             "\" claims an implausible length (" + std::to_string(info.frames) +
                             " frames)");
    }
    return AudioFile(std::move(file), *format, info.frames);
}

void AudioFile::read(PcmBuffer& buffer, std::uint32_t frameCount) {
    const std::uint32_t channels = format_.channelCount();
    if (buffer.format().commonFormat() != CommonFormat::float32 ||
        buffer.format().channelCount() != channels) {
        throw AudioFileError("The read buffer " + buffer.format().description() +
                             " does not match the file format " + format_.description());
    }
    // Reads at most what fits: asking a 4096-frame buffer for 10000 frames reads 4096.
    const std::uint32_t wanted = std::min(frameCount, buffer.frameCapacity());
    // Cleared first, so a throw below leaves the buffer reporting no frames.
    buffer.setFrameLength(0);
    if (wanted == 0) return;

    sf_count_t got = 0;
    // libsndfile yields interleaved frames, which can land directly in a mono or interleaved
    // buffer; planar buffers go through scratch_.
    if (channels == 1 || buffer.format().isInterleaved()) {
        got = sf_readf_float(file_.get(), buffer.floatChannelData(0), wanted);
    } else {
        scratch_.resize(std::size_t{wanted} * channels);
        got = sf_readf_float(file_.get(), scratch_.data(), wanted);
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* plane = buffer.floatChannelData(c);
            // Deinterleaves: with 2 channels, sample i of channel 1 sits at scratch_[2*i + 1].
            for (sf_count_t i = 0; i < got; ++i) plane[i] = scratch_[i * channels + c];
        }
    }
    if (got < 0 || sf_error(file_.get()) != SF_ERR_NO_ERROR) {
        throw AudioFileError(std::string("The audio data couldn't be read: ") +
                             sf_strerror(file_.get()));
    }
    // Near the end, a short read advances the position only by the frames that arrived.
    position_ += got;
    buffer.setFrameLength(static_cast<std::uint32_t>(got));
}

}  // namespace platform::audiofile
