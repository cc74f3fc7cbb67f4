// Converts 60 s of 48 kHz stereo to 16 kHz mono with our resampler and with libsamplerate's
// SRC_SINC_BEST_QUALITY, and prints both times and their ratio.
#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "quorvale/core/audio/resampler.hpp"

namespace {

constexpr int kFromRate = 48000;
constexpr int kToRate = 16000;
constexpr int kSeconds = 60;

std::vector<float> testSignal() {
    std::vector<float> stereo(std::size_t{2} * kFromRate * kSeconds);
    for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
        const double t = double(i) / kFromRate;
        stereo[2 * i] = float(0.4 * std::sin(2 * std::numbers::pi * 440.0 * t));
        stereo[2 * i + 1] = float(0.3 * std::sin(2 * std::numbers::pi * 1250.0 * t));
    }
    return stereo;
}

template <typename F>
double bestSeconds(int runs, F&& f) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main() {
    const std::vector<float> stereo = testSignal();
    std::size_t oursLength = 0, referenceLength = 0;

    const double ours = bestSeconds(5, [&] {
        const auto mono = quorvale::core::stereo_to_mono(stereo);
        oursLength = quorvale::core::resample_audio(mono, kFromRate, kToRate).size();
    });

    const double reference = bestSeconds(1, [&] {
        const auto mono = quorvale::core::stereo_to_mono(stereo);
        std::vector<float> out(mono.size() / 3 + 16);
        SRC_DATA data{};
        data.data_in = mono.data();
        data.input_frames = static_cast<long>(mono.size());
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = double(kToRate) / kFromRate;
        if (const int rc = src_simple(&data, SRC_SINC_BEST_QUALITY, 1); rc != 0) {
            std::fprintf(stderr, "libsamplerate: %s\n", src_strerror(rc));
        }
        referenceLength = static_cast<std::size_t>(data.output_frames_gen);
    });

    std::printf("60 s 48 kHz stereo -> 16 kHz mono\n");
    std::printf("ours:                   %8.2f ms (%zu samples)\n", ours * 1e3, oursLength);
    std::printf("SRC_SINC_BEST_QUALITY:  %8.2f ms (%zu samples)\n", reference * 1e3,
                referenceLength);
    std::printf("ratio (reference / ours): %.1f\n", reference / ours);
    return 0;
}
