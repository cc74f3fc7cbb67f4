// Converting 44.1 kHz stereo to 16 kHz mono through AudioConverter, against libsamplerate
// called directly on the same data (the same channel average, then one best-sinc pass).
// Prints both times and their ratio; the goal is a ratio within 1.10.
//
// Both paths run in alternating rounds and the fastest round of each counts, so that load from
// other processes disturbs the ratio less.
//
// Usage: bench_speech_audio [seconds of audio, default 600] [rounds, default 3]

#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "sonaveil/foundation/AudioConverter.hpp"

namespace af = platform::audiofile;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const double inRate = 44100.0, outRate = 16000.0;
    const auto frames = static_cast<std::uint32_t>(seconds * inRate);

    // Two different tones with a little noise, so neither path can take a shortcut.
    const auto format = *af::AudioFormat::make(af::CommonFormat::float32, inRate, 2, false);
    auto buffer = af::PcmBuffer::make(format, frames);
    if (!buffer) {
        std::fprintf(stderr, "cannot allocate %u frames\n", frames);
        return 1;
    }
    buffer->setFrameLength(frames);
    std::srand(7);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = i / inRate;
        const float noise = 0.01f * (static_cast<float>(std::rand()) / RAND_MAX - 0.5f);
        buffer->floatChannelData(0)[i] =
            static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t)) + noise;
        buffer->floatChannelData(1)[i] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1234 * t)) - noise;
    }

    // Reference: mix, then one direct libsamplerate call.
    std::vector<float> mono(frames);
    std::vector<float> direct(static_cast<std::size_t>(std::ceil(frames * outRate / inRate)) + 64);
    SRC_DATA data{};
    const auto runDirect = [&] {
        const float* left = buffer->floatChannelData(0);
        const float* right = buffer->floatChannelData(1);
        for (std::uint32_t i = 0; i < frames; ++i) mono[i] = (left[i] + right[i]) * 0.5f;
        data = SRC_DATA{};
        data.data_in = mono.data();
        data.input_frames = frames;
        data.data_out = direct.data();
        data.output_frames = static_cast<long>(direct.size());
        data.src_ratio = outRate / inRate;
        return src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
    };

    const sonaveil::AudioConverter converter;
    std::vector<float> converted;
    double directSeconds = 1e300, converterSeconds = 1e300;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        if (const int error = runDirect(); error != 0) {
            std::fprintf(stderr, "libsamplerate: %s\n", src_strerror(error));
            return 1;
        }
        directSeconds = std::min(directSeconds, secondsSince(start));

        start = std::chrono::steady_clock::now();
        converted = converter.convert(*buffer, converter.targetFormat());
        converterSeconds = std::min(converterSeconds, secondsSince(start));
    }

    std::printf("audio: %.0f s of 44.1 kHz stereo -> 16 kHz mono, best of %d rounds\n", seconds,
                rounds);
    std::printf("libsamplerate direct: %.3f s (%ld samples)\n", directSeconds,
                data.output_frames_gen);
    std::printf("AudioConverter:       %.3f s (%zu samples)\n", converterSeconds, converted.size());
    std::printf("ratio (AudioConverter / direct): %.3f (goal <= 1.10)\n",
                converterSeconds / directSeconds);
    return 0;
}
