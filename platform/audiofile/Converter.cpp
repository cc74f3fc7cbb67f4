/*
 * Turns a pulled stream of PcmBuffers into output buffers of another format. make accepts equal
 * channel counts or a mono side, and creates a sinc resampler only when the rates differ. convert
 * refills an interleaved float staging area, mixed_, through mixNextBlock whenever it runs empty.
 * It asks the callback for a new block only after the current one is used up. Staged frames are
 * then either copied out by emit or passed through the resampler. All position, buffer and filter
 * state persists between convert calls, so a stream can be converted one output buffer at a time.
 */
#include "audiofile/Converter.hpp"

#include <samplerate.h>

#include <algorithm>

namespace platform::audiofile {
namespace {

// Input frames mixed per step: large enough to keep the resampler busy, small enough that a
// long recording is never copied whole.
constexpr std::uint32_t kMixFrames = 8192;

void deleteResampler(SRC_STATE_tag* state) {
    if (state != nullptr) src_delete(state);
}

}  // namespace

Converter::Converter(const AudioFormat& input, const AudioFormat& output, SRC_STATE_tag* resampler)
    : input_(input), output_(output), resampler_(resampler, &deleteResampler) {}

Converter::~Converter() = default;

std::unique_ptr<Converter> Converter::make(const AudioFormat& input, const AudioFormat& output) {
    const std::uint32_t in = input.channelCount();
    const std::uint32_t out = output.channelCount();
    // Allowed mappings are same-count, mono up-mix and mono down-mix: 6 to 1 passes, but 2 to 6
    // returns nothing.
    if (in != out && in != 1 && out != 1) return nullptr;
    SRC_STATE* state = nullptr;
    // With equal rates no resampler is made, and convert copies staged frames straight out.
    if (input.sampleRate() != output.sampleRate()) {
        if (!src_is_valid_ratio(output.sampleRate() / input.sampleRate())) return nullptr;
        int error = 0;
        // The resampler runs at the output channel count, because channels are mixed before
        // resampling.
        state = src_new(SRC_SINC_BEST_QUALITY, static_cast<int>(out), &error);
        if (state == nullptr) return nullptr;
    }
    return std::unique_ptr<Converter>(new Converter(input, output, state));
}

void Converter::mixNextBlock() {
    const std::uint32_t inChannels = input_.channelCount();
    const std::uint32_t outChannels = output_.channelCount();
    // Stages at most kMixFrames at a time: a 20000-frame block is staged as 8192, 8192 and 3616
    // frames.
    const std::uint32_t frames = std::min(kMixFrames, current_->frameLength() - currentOffset_);
    const PcmBuffer& in = *current_;
    const std::size_t stride = in.stride();

    // Float input is read in place; 16-bit input is first scaled into a float copy.
    std::vector<const float*> channels(inChannels);
    if (in.format().commonFormat() == CommonFormat::float32) {
        for (std::uint32_t c = 0; c < inChannels; ++c) {
            channels[c] = in.floatChannelData(c) + std::size_t{currentOffset_} * stride;
        }
    } else {
        // widened_ copies the input's layout, so the same stride indexing serves float and 16-bit
        // input.
        widened_.resize(std::size_t{frames} * stride * (in.planeCount()));
        for (std::uint32_t c = 0; c < inChannels; ++c) {
            const std::int16_t* source =
                in.int16ChannelData(c) + std::size_t{currentOffset_} * stride;
            float* target = widened_.data() +
                            (in.format().isInterleaved() ? c : std::size_t{c} * frames * stride);
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
                target[i * stride] = static_cast<float>(source[i * stride]) / 32768.0f;
            }
            channels[c] = target;
        }
    }

    mixed_.resize(std::size_t{frames} * outChannels);
    if (inChannels == outChannels) {
        for (std::uint32_t c = 0; c < inChannels; ++c) {
            const float* source = channels[c];
            for (std::uint32_t i = 0; i < frames; ++i) {
                mixed_[std::size_t{i} * outChannels + c] = source[i * stride];
            }
        }
    } else if (outChannels == 1) {
        // Average in channel order, in single precision.
        const float weight = 1.0f / static_cast<float>(inChannels);
        for (std::uint32_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < inChannels; ++c) sum += channels[c][i * stride];
            mixed_[i] = sum * weight;
        }
    } else {
        // Up-mix copies the single input channel into every output channel of the frame.
        for (std::uint32_t i = 0; i < frames; ++i) {
            std::fill_n(mixed_.begin() + std::size_t{i} * outChannels, outChannels,
                        channels[0][i * stride]);
        }
    }
    currentOffset_ += frames;
    // Overwrites the staging area, so it is only called once every staged frame has been used.
    mixedPos_ = 0;
    mixedLen_ = frames;
}

std::uint32_t Converter::emit(PcmBuffer& output, std::uint32_t at, const float* frames,
                              std::uint32_t count) {
    const std::uint32_t channels = output_.channelCount();
    const std::uint32_t stride = output.stride();
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (float* data = output.floatChannelData(c)) {
            for (std::uint32_t i = 0; i < count; ++i) {
                data[std::size_t{at + i} * stride] = frames[std::size_t{i} * channels + c];
            }
        } else {
            std::int16_t* data16 = output.int16ChannelData(c);
            for (std::uint32_t i = 0; i < count; ++i) {
                // Clamps to full scale, scales by 32767 and truncates toward zero, so 0.5 becomes
                // 16383.
                const float v = std::clamp(frames[std::size_t{i} * channels + c], -1.0f, 1.0f);
                data16[std::size_t{at + i} * stride] = static_cast<std::int16_t>(v * 32767.0f);
            }
        }
    }
    return count;
}

ConverterOutputStatus Converter::convert(PcmBuffer& output, const ConverterInputBlock& input,
                                         std::string& error) {
    if (!(output.format() == output_)) {
        error = "Output buffer format " + output.format().description() +
                " does not match the converter's " + output_.description();
        return ConverterOutputStatus::error;
    }
    const std::uint32_t capacity = output.frameCapacity();
    const std::uint32_t outChannels = output_.channelCount();
    std::uint32_t written = 0;
    // Reset first, so every early return reports only the frames written in this call.
    output.setFrameLength(0);

    while (written < capacity && !finished_) {
        // Refills only when every staged frame is used; after the input ends, nothing is staged
        // again.
        if (mixedPos_ == mixedLen_ && !inputEnded_) {
            if (current_ && currentOffset_ < current_->frameLength()) {
                mixNextBlock();
            } else {
                current_.reset();
                // Defaults to endOfStream, so a callback that leaves the status untouched ends the
                // stream.
                ConverterInputStatus status = ConverterInputStatus::endOfStream;
                auto next = input(capacity - written, status);
                // Returns what has been written so far, with all state kept; a later call resumes
                // from this point.
                if (status == ConverterInputStatus::noDataNow) {
                    output.setFrameLength(written);
                    return ConverterOutputStatus::inputRanDry;
                }
                // A null buffer ends the stream just as endOfStream does.
                if (status == ConverterInputStatus::endOfStream || !next) {
                    inputEnded_ = true;
                } else if (!(next->format() == input_)) {
                    error = "Input buffer format " + next->format().description() +
                            " does not match the converter's " + input_.description();
                    return ConverterOutputStatus::error;
                } else {
                    current_ = std::move(next);
                    currentOffset_ = 0;
                }
                // Loops back so the new block is staged; after the end it reaches the code below
                // with nothing staged, which finishes the copy path or flushes the resampler.
                continue;
            }
        }

        const std::uint32_t space = capacity - written;
        const std::size_t available = mixedLen_ - mixedPos_;
        const float* source = mixed_.data() + mixedPos_ * outChannels;
        if (!resampler_) {
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(available, space));
            written += emit(output, written, source, count);
            mixedPos_ += count;
            if (inputEnded_ && mixedPos_ == mixedLen_) finished_ = true;
            continue;
        }

        // A mono float output takes the resampler's frames in place.
        const bool direct = outChannels == 1 && output_.commonFormat() == CommonFormat::float32;
        float* target = direct ? output.floatChannelData(0) + written : nullptr;
        if (!direct) produced_.resize(std::size_t{space} * outChannels);
        SRC_DATA data{};
        data.data_in = source;
        data.input_frames = static_cast<long>(available);
        data.data_out = direct ? target : produced_.data();
        data.output_frames = static_cast<long>(space);
        // Once the input has ended, libsamplerate is told so and releases the samples still held
        // in its filter.
        data.end_of_input = inputEnded_ ? 1 : 0;
        data.src_ratio = output_.sampleRate() / input_.sampleRate();
        if (const int code = src_process(resampler_.get(), &data); code != 0) {
            error = src_strerror(code);
            return ConverterOutputStatus::error;
        }
        // Unused staged frames stay in mixed_ and are fed again on the next pass or call.
        mixedPos_ += static_cast<std::size_t>(data.input_frames_used);
        const auto generated = static_cast<std::uint32_t>(data.output_frames_gen);
        written += direct ? generated : emit(output, written, produced_.data(), generated);
        // No output while input is still being taken just means the filter is filling. No output
        // and no input taken before the end would loop forever, so it is an error; after the end
        // it means the flush is done.
        if (data.output_frames_gen == 0) {
            if (inputEnded_) {
                finished_ = true;
            } else if (data.input_frames_used == 0) {
                error = "The resampler made no progress";
                return ConverterOutputStatus::error;
            }
        }
    }
    output.setFrameLength(written);
    // Once finished, later calls skip the loop and return endOfStream with zero frames.
    return finished_ ? ConverterOutputStatus::endOfStream : ConverterOutputStatus::haveData;
}

}  // namespace platform::audiofile
