#pragma once

#include <audiofile/AudioFormat.hpp>
#include <audiofile/PcmBuffer.hpp>
#include <audiofile/SampleBuffer.hpp>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioConverterError.hpp"

namespace sonaveil {

// Turns PCM buffers, sample arrays, captured sample buffers and audio files into 32-bit float
// samples in a target format (16 kHz mono by default). Holds no state between calls, so one
// converter may be used from several threads at once.
//
// Errors: AudioConverterError; opening and reading files passes
// platform::audiofile::AudioFileError on unchanged.
class AudioConverter {
  public:
    using AudioFormat = platform::audiofile::AudioFormat;
    using PcmBuffer = platform::audiofile::PcmBuffer;
    using SampleBuffer = platform::audiofile::SampleBuffer;

    // 32-bit float, 16000 Hz, 1 channel, non-interleaved.
    static AudioFormat defaultTargetFormat();

    AudioConverter();
    explicit AudioConverter(std::optional<AudioFormat> targetFormat, bool debug = false);
    // Mono float target at the given rate; a rate that makes no format (not a positive
    // finite number) throws AudioConverterError::failedToCreateSourceFormat.
    explicit AudioConverter(double sampleRate, bool debug = false);

    const AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }

    // Buffer to samples in the target format; a buffer already in that format is copied.
    std::vector<float> resampleBuffer(const PcmBuffer& buffer) const;
    // Buffer to samples in an explicit output format (channel 0 of the result, or the channel
    // average for input with more than two channels).
    std::vector<float> convert(const PcmBuffer& buffer, const AudioFormat& format) const;
    // Mono samples at one rate to mono samples at another.
    std::vector<float> resample(std::span<const float> samples, double sourceRate,
                                double destinationRate) const;
    // Mono samples at a given rate to the target rate.
    std::vector<float> resample(std::span<const float> samples, double sourceRate) const;
    // A whole audio file to mono samples at the target rate.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // Captured samples to samples in the target format.
    std::vector<float> resampleSampleBuffer(const SampleBuffer& sampleBuffer) const;
    // Captured samples as a PCM buffer in their own format (no conversion).
    PcmBuffer makePCMBuffer(const SampleBuffer& sampleBuffer) const;

  private:
    std::vector<float> downmixAndResample(const PcmBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> monoSamples(const PcmBuffer& chunk) const;

    AppLogger logger_;
    AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace sonaveil
