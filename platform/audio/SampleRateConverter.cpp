/*
 * Converts mono float audio from one rate to another with libsamplerate. create checks the rates
 * and returns null when the rates or the converter are unusable. process appends converted samples
 * to the caller's vector. The converter's state is kept between calls, so consecutive buffers join
 * without gaps. A library failure is thrown as ConversionError.
 */
#include "audio/SampleRateConverter.hpp"

#include <samplerate.h>

#include <cmath>
#include <string>

namespace platform::audio {

namespace {
// Fast windowed sinc: ample quality for speech at 16 kHz and cheap enough for the audio thread.
constexpr int kConverterType = SRC_SINC_FASTEST;
}  // namespace

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(double inputRate,
                                                                 double outputRate) {
    // Rejects zero, negative, NaN and infinite rates.
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) ||
        !std::isfinite(outputRate)) {
        return nullptr;
    }
    // Also rejects ratios outside the range libsamplerate accepts.
    if (src_is_valid_ratio(outputRate / inputRate) == 0) return nullptr;
    int error = 0;
    // One channel, so the input must already be mono, for example from mixToMono.
    SRC_STATE* state = src_new(kConverterType, 1, &error);
    if (state == nullptr) return nullptr;
    return std::unique_ptr<SampleRateConverter>(
        new SampleRateConverter(state, inputRate, outputRate));
}

SampleRateConverter::SampleRateConverter(void* state, double inputRate, double outputRate)
    : state_(state), inputRate_(inputRate), outputRate_(outputRate) {}

SampleRateConverter::~SampleRateConverter() { src_delete(static_cast<SRC_STATE*>(state_)); }

// Appends; output is never cleared here.
void SampleRateConverter::process(std::span<const float> input, std::vector<float>& output) {
    const double ratio = outputRate_ / inputRate_;
    size_t offset = 0;
    // libsamplerate may stop early when the output room runs out: loop until all input is used.
    while (offset < input.size()) {
        const size_t remaining = input.size() - offset;
        // Example: 48 kHz to 16 kHz with 480 samples left gives ceil(480 / 3) + 64 = 224 slots.
        const size_t room = static_cast<size_t>(std::ceil(remaining * ratio)) + 64;
        const size_t start = output.size();
        output.resize(start + room);
        SRC_DATA data{};
        data.data_in = input.data() + offset;
        data.input_frames = static_cast<long>(remaining);
        data.data_out = output.data() + start;
        data.output_frames = static_cast<long>(room);
        // Not end of input: the filter keeps its tail, and held-back samples come out in later
        // calls.
        data.end_of_input = 0;
        data.src_ratio = ratio;
        const int err = src_process(static_cast<SRC_STATE*>(state_), &data);
        if (err != 0) {
            // Only this pass's room is removed; samples appended earlier remain.
            output.resize(start);
            throw ConversionError(std::string("Sample-rate conversion failed: ") +
                                  src_strerror(err));
        }
        // Shrinks to the samples actually generated.
        output.resize(start + static_cast<size_t>(data.output_frames_gen));
        // Prevents an endless loop when the converter takes no input and produces no output.
        if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;  // no progress
        offset += static_cast<size_t>(data.input_frames_used);
    }
}

}  // namespace platform::audio
