/*
 * Turns PCM buffers, float spans, audio files and sample buffers into one channel of float samples
 * in the target format, which defaults to 16000 Hz mono float32. resampleBuffer,
 * resampleSampleBuffer and both resample overloads end in convert, which runs the platform
 * Converter over a one-shot input block and then drains it in small passes. Inputs with more than
 * two channels go to downmixAndResample instead, which averages the channels and interpolates
 * linearly. resampleAudioFile reads the file in chunks, makes each chunk mono at the file's rate,
 * and resamples the joined result once. targetFormat_, debug_ and logger_ are set at construction,
 * and every conversion method is const.
 */
#include "sonaveil/foundation/AudioConverter.hpp"

#include <audiofile/AudioFile.hpp>
#include <audiofile/Converter.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "foundation/NumberText.hpp"
#include "ml/ModelConfiguration.hpp"

namespace sonaveil {
namespace {

using platform::audiofile::CommonFormat;
using platform::audiofile::Converter;
using platform::audiofile::ConverterInputBlock;
using platform::audiofile::ConverterInputStatus;
using platform::audiofile::ConverterOutputStatus;

// Refuses an output of `frames` frames of `bytesPerFrame` bytes that is larger than what the
// model runtime lets one prediction hold, half the machine's memory. A file that declares a
// very low rate would otherwise grow into billions of samples at the target rate.
void requireOutputMemory(double frames, double bytesPerFrame, double rate) {
    const std::uint64_t budget = platform::ml::defaultPredictionMemoryBudget();
    const double bytes = frames * bytesPerFrame;
    // The product is compared in double, so even a frame count far beyond 64-bit range is refused
    // rather than wrapped. For example, 1e9 frames at 8 bytes needs 8e9 bytes.
    if (bytes <= static_cast<double>(budget)) return;
    char text[160];
    detail::formatInCLocale(text, sizeof text, "the output of %.0f samples at %s Hz needs %.0f MB",
                            frames, detail::shortestText(rate).c_str(), std::ceil(bytes / 1e6));
    throw AudioConverterError::conversionFailed(
        std::string(text) + ", more than the " + std::to_string(budget / 1'000'000) +
        " MB a conversion may hold (half of the machine's memory)");
}

// The converter frame count for a frame count scaled by a rate ratio, and checked as the
// output `format` will hold it: the result array and a first output buffer of that many
// frames. Frame counts are 32-bit, so anything larger cannot become a buffer.
std::uint32_t scaledCapacity(double frames, double ratio,
                             const platform::audiofile::AudioFormat& format) {
    // Fractional frames round up. For example, 1000 frames at a ratio of 16000/44100 give 362.8,
    // so the capacity is 363.
    const double capacity = std::ceil(frames * ratio);
    // The negated test also rejects NaN. That comes from 0 frames times an infinite ratio when the
    // source rate is zero.
    if (!(capacity >= 0.0)) throw AudioConverterError::failedToCreateBuffer();
    const double sampleBytes =
        format.commonFormat() == CommonFormat::float32 ? sizeof(float) : sizeof(std::int16_t);
    // Each frame costs one float in the result array plus one output-buffer frame. A mono float32
    // output costs 8 bytes per frame, and any format other than float32 is counted at 2 bytes per
    // sample.
    requireOutputMemory(capacity, sizeof(float) + sampleBytes * format.channelCount(),
                        format.sampleRate());
    // This is checked after the memory budget, so a huge count reports its size in MB before the
    // 32-bit limit applies.
    if (capacity > std::numeric_limits<std::uint32_t>::max()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    return static_cast<std::uint32_t>(capacity);
}

std::optional<platform::audiofile::AudioFormat> monoFloatFormat(double rate) {
    return platform::audiofile::AudioFormat::make(CommonFormat::float32, rate, 1, false);
}

// Hands the whole buffer over on the first call and reports the end of the stream after.
ConverterInputBlock oneShotInput(const platform::audiofile::PcmBuffer& buffer) {
    struct State {
        std::mutex lock;
        bool handedOver = false;
    };
    // The flag lives behind a shared_ptr so that every copy of the returned function sees the same
    // hand-over, guarded by the mutex.
    auto state = std::make_shared<State>();
    // Non-owning: the buffer outlives every conversion that uses this block.
    std::shared_ptr<const platform::audiofile::PcmBuffer> view(
        std::shared_ptr<const platform::audiofile::PcmBuffer>(), &buffer);
    // The requested frame count is ignored, and the whole buffer is offered in one piece.
    return [state, view](std::uint32_t, ConverterInputStatus& status) {
        std::lock_guard guard(state->lock);
        if (state->handedOver) {
            status = ConverterInputStatus::endOfStream;
            return std::shared_ptr<const platform::audiofile::PcmBuffer>();
        }
        state->handedOver = true;
        status = ConverterInputStatus::haveData;
        return view;
    };
}

// Only channel 0 is appended. A stride of 1 allows a direct contiguous copy, and otherwise
// floatChannelCopy gathers the samples. Drain passes that produce nothing add nothing.
void appendChannel0(const platform::audiofile::PcmBuffer& buffer, std::vector<float>& result) {
    const float* data = buffer.floatChannelData(0);
    if (data == nullptr || buffer.frameLength() == 0) return;
    if (buffer.stride() == 1) {
        result.insert(result.end(), data, data + buffer.frameLength());
    } else {
        const auto copy = buffer.floatChannelCopy(0);
        result.insert(result.end(), copy.begin(), copy.end());
    }
}

}  // namespace

// Dereferences without a check; the result is 16000 Hz mono float32, non-interleaved.
AudioConverter::AudioFormat AudioConverter::defaultTargetFormat() {
    return *monoFloatFormat(16000.0);
}

// Delegates with no format, which selects defaultTargetFormat, and with debug logging off.
AudioConverter::AudioConverter() : AudioConverter(std::nullopt, false) {}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat ? *targetFormat : defaultTargetFormat()),
      debug_(debug) {}

// Throws failedToCreateSourceFormat when no mono float format can be made for this rate.
AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"),
      targetFormat_([&] {
          const auto format = monoFloatFormat(sampleRate);
          if (!format) throw AudioConverterError::failedToCreateSourceFormat();
          return *format;
      }()),
      debug_(debug) {}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    // A buffer already in the target format is copied out from channel 0 without a converter; the
    // target is mono, so that is all of it.
    if (buffer.format() == targetFormat_) return buffer.floatChannelCopy(0);
    return convert(buffer, targetFormat_);
}

std::vector<float> AudioConverter::convert(const PcmBuffer& buffer,
                                           const AudioFormat& format) const {
    // Inputs with more than two channels bypass the platform converter and are averaged to mono by
    // hand.
    if (buffer.format().channelCount() > 2) return downmixAndResample(buffer, format);

    auto converter = Converter::make(buffer.format(), format);
    if (!converter) throw AudioConverterError::failedToCreateConverter();

    // The ratio is output rate over input rate. For example, 48000 Hz to 16000 Hz gives 1/3, so
    // 48000 frames give a capacity of 16000.
    const double ratio = format.sampleRate() / buffer.format().sampleRate();
    const std::uint32_t capacity = scaledCapacity(buffer.frameLength(), ratio, format);
    std::vector<float> result;
    result.reserve(capacity);
    const ConverterInputBlock input = oneShotInput(buffer);

    // Each pass allocates a fresh output buffer of `frames` capacity, converts into it, appends
    // channel 0 to result, and returns the converter's status. Any error status throws with the
    // converter's message.
    const auto pass = [&](std::uint32_t frames) {
        auto output = PcmBuffer::make(format, frames);
        if (!output) throw AudioConverterError::failedToCreateBuffer();
        std::string error;
        const auto status = converter->convert(*output, input, error);
        if (status == ConverterOutputStatus::error) {
            throw AudioConverterError::conversionFailed(error);
        }
        appendChannel0(*output, result);
        return status;
    };
    // One large pass sized from the ratio, then drain what the filter still holds.
    pass(capacity);
    // Once the input has been handed over, the block reports end of stream. These 4096-frame
    // passes collect whatever the converter still holds until it reports endOfStream.
    while (pass(4096) != ConverterOutputStatus::endOfStream) {
    }

    if (debug_) {
        const double observed =
            static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength());
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) +
                      " samples, ratio: " + detail::doubleText(observed));
    }
    return result;
}

std::vector<float> AudioConverter::downmixAndResample(const PcmBuffer& buffer,
                                                      const AudioFormat& format) const {
    // Only float32 input can be averaged here; any other sample type throws failedToCreateBuffer.
    if (buffer.format().commonFormat() != CommonFormat::float32) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    const std::uint32_t channels = buffer.format().channelCount();
    const std::size_t n = buffer.frameLength();
    const std::size_t stride = buffer.stride();
    std::vector<float> mix(n);
    // Every channel gets equal weight; with 6 channels each contributes 1/6.
    const float weight = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.floatChannelData(c)[i * stride];
        mix[i] = sum * weight;
    }

    const double inputRate = buffer.format().sampleRate();
    const double outputRate = format.sampleRate();
    // Exactly equal rates return the mono mix without interpolation.
    if (inputRate == outputRate) return mix;

    // The ratio is input samples per output sample, and the output length is truncated. For
    // example, 48000 Hz to 16000 Hz gives a ratio of 3, and 1000 samples give 333 outputs.
    const double ratio = inputRate / outputRate;
    const double frames = std::trunc(static_cast<double>(n) / ratio);
    requireOutputMemory(frames, sizeof(float), outputRate);
    const auto m = static_cast<std::size_t>(frames);
    std::vector<float> out(m, 0.0f);
    for (std::size_t i = 0; i < m; ++i) {
        // Linear interpolation between mix[k] and mix[k+1]. For example, at 44100 Hz to 16000 Hz
        // (ratio 2.75625), output 1 has p=2.75625, k=2 and f≈0.756, so it becomes mix[2]·0.244 +
        // mix[3]·0.756.
        const double p = static_cast<double>(i) * ratio;
        const auto k = static_cast<std::size_t>(p);
        if (k + 1 < n) {
            const auto f = static_cast<float>(p - static_cast<double>(k));
            out[i] = mix[k] * (1.0f - f) + mix[k + 1] * f;
        } else if (k < n) {
            out[i] = mix[k];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " +
                      detail::doubleText(inputRate) + "Hz → " + detail::doubleText(outputRate) +
                      "Hz");
    }
    return out;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceRate,
                                            double destinationRate) const {
    // Wraps the samples in a mono float32 buffer at sourceRate and hands it to convert, so the
    // conversion takes the same memory checks and drain passes as any buffer.
    const auto source = monoFloatFormat(sourceRate);
    if (!source) throw AudioConverterError::failedToCreateSourceFormat();
    // Buffer frame counts are 32-bit, so longer spans are refused before any allocation.
    if (samples.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    auto buffer = PcmBuffer::make(*source, static_cast<std::uint32_t>(samples.size()));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    // The frame length is set to the full sample count, so the converter reads every copied
    // sample.
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    if (!samples.empty()) {
        std::memcpy(buffer->floatChannelData(0), samples.data(), samples.size_bytes());
    }
    const auto destination = monoFloatFormat(destinationRate);
    if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
    return convert(*buffer, *destination);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples,
                                            double sourceRate) const {
    // Empty input gives an empty result, and a matching rate gives a plain copy, so no converter
    // is built in either case.
    if (samples.empty()) return {};
    if (sourceRate == targetFormat_.sampleRate()) {
        return std::vector<float>(samples.begin(), samples.end());
    }
    return resample(samples, sourceRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    auto file = platform::audiofile::AudioFile::openForReading(path);
    const AudioFormat& format = file.processingFormat();
    const double rate = format.sampleRate();
    // Chunks hold about one second of audio and never fewer than 4096 frames. For example, 44100
    // Hz reads 44100 frames per chunk, while 2000 Hz reads 4096.
    const std::int64_t chunkFrames = std::max<std::int64_t>(static_cast<std::int64_t>(rate), 4096);

    std::vector<float> result;
    // The length comes from the file's header: reserve no more than a bounded amount and let
    // the array grow with what is really read.
    constexpr std::int64_t kMaxReserve = std::int64_t{1} << 24;
    // The cap is 2^24 = 16,777,216 floats.
    result.reserve(static_cast<std::size_t>(std::min(file.length(), kMaxReserve)));
    while (file.framePosition() < file.length()) {
        const auto frames =
            static_cast<std::uint32_t>(std::min(file.length() - file.framePosition(), chunkFrames));
        auto chunk = PcmBuffer::make(format, frames);
        if (!chunk) throw AudioConverterError::failedToCreateBuffer();
        file.read(*chunk, frames);
        // A read that yields no frames ends the loop, so a header length longer than the real data
        // cannot loop forever.
        if (chunk->frameLength() == 0) break;
        const auto mono = monoSamples(*chunk);
        result.insert(result.end(), mono.begin(), mono.end());
    }
    if (result.empty()) return result;
    // Every chunk is mono at the file's rate, so a single resample to the target rate finishes the
    // job.
    if (rate != targetFormat_.sampleRate()) {
        return resample(result, rate, targetFormat_.sampleRate());
    }
    return result;
}

// Mono non-interleaved float32 is copied as it is. Any other layout goes through a converter to
// mono at the same rate, with one convert call and no drain passes.
std::vector<float> AudioConverter::monoSamples(const PcmBuffer& chunk) const {
    if (chunk.frameLength() == 0) return {};
    const AudioFormat& format = chunk.format();
    if (format.channelCount() == 1 && format.commonFormat() == CommonFormat::float32 &&
        !format.isInterleaved()) {
        return chunk.floatChannelCopy(0);
    }
    const auto mono = monoFloatFormat(format.sampleRate());
    if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
    auto converter = Converter::make(format, *mono);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    auto output = PcmBuffer::make(*mono, chunk.frameCapacity());
    if (!output) throw AudioConverterError::failedToCreateBuffer();
    std::string error;
    if (converter->convert(*output, oneShotInput(chunk), error) == ConverterOutputStatus::error) {
        throw AudioConverterError::conversionFailed(error);
    }
    return output->floatChannelCopy(0);
}

// Builds a PCM buffer in the sample buffer's own format, holding numSamples frames. With zero
// samples it returns an empty buffer without copying. A failed copy throws with the platform
// status.
AudioConverter::PcmBuffer AudioConverter::makePCMBuffer(const SampleBuffer& sampleBuffer) const {
    if (!sampleBuffer.formatDescription) throw AudioConverterError::sampleBufferFormatMissing();
    const auto format =
        platform::audiofile::formatFromStreamDescription(*sampleBuffer.formatDescription);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const std::uint32_t n = sampleBuffer.numSamples;
    auto buffer = PcmBuffer::make(*format, n);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    buffer->setFrameLength(n);
    if (n > 0) {
        const std::int32_t status = sampleBuffer.copyPCMData(0, n, *buffer);
        if (status != platform::audiofile::kSampleBufferNoError) {
            throw AudioConverterError::sampleBufferCopyFailed(status);
        }
    }
    return std::move(*buffer);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const SampleBuffer& sampleBuffer) const {
    // Always goes through convert, even when the sample buffer already matches the target format.
    return convert(makePCMBuffer(sampleBuffer), targetFormat_);
}

}  // namespace sonaveil
