// Converts 60 s of 48 kHz stereo to 16 kHz mono with our resampler and with libsamplerate's
// fastest and best sinc converters, the same number of timed rounds each, alternated after a
// warm-up. Prints each side's median time beside its alias rejection (how far tones above the
// new Nyquist frequency are pushed down), and the time ratios.
//
//   bench_core_resampler [rounds]     (default: 7 rounds)
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A mono 48 kHz to 16 kHz converter.
using Converter = std::function<std::vector<float>(const std::vector<float>&)>;

std::vector<float> ours(const std::vector<float>& mono) {
    return quorvale::core::resample_audio(mono, kFromRate, kToRate);
}

Converter libsamplerate(int mode) {
    return [mode](const std::vector<float>& mono) {
        std::vector<float> out(mono.size() / 3 + 16);
        SRC_DATA data{};
        data.data_in = mono.data();
        data.input_frames = static_cast<long>(mono.size());
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = double(kToRate) / kFromRate;
        if (const int rc = src_simple(&data, mode, 1); rc != 0) {
            std::fprintf(stderr, "libsamplerate: %s\n", src_strerror(rc));
            std::exit(1);
        }
        out.resize(static_cast<std::size_t>(data.output_frames_gen));
        return out;
    };
}

struct Rejection {
    double worst = 0, median = 0;
};

// The attenuation, in dB, of tones from 9 to 23 kHz, in 500 Hz steps: everything such a tone
// leaves in the 16 kHz output is alias. Edges are left out, where the filters start and stop.
// Gives the smallest and the median over the tones.
Rejection aliasRejectionDb(const Converter& convert) {
    std::vector<double> db;
    for (double hz = 9000; hz <= 23000; hz += 500) {
        std::vector<float> tone(kFromRate);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / kFromRate));
        const std::vector<float> out = convert(tone);
        const std::size_t edge = out.size() / 8;
        double energy = 0;
        for (std::size_t i = edge; i + edge < out.size(); ++i) energy += double(out[i]) * out[i];
        const double rms = std::sqrt(energy / double(out.size() - 2 * edge));
        const double inputRms = 0.5 / std::sqrt(2.0);
        db.push_back(20 * std::log10(inputRms / std::max(rms, 1e-12)));
    }
    return {*std::min_element(db.begin(), db.end()), median(db)};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::vector<float> stereo = testSignal();

    struct Side {
        std::string name;
        Converter convert;
        std::vector<double> ms;
        std::size_t samples = 0;
    };
    std::vector<Side> sides{{"ours", ours, {}, 0},
                            {"SRC_SINC_FASTEST", libsamplerate(SRC_SINC_FASTEST), {}, 0},
                            {"SRC_SINC_BEST_QUALITY", libsamplerate(SRC_SINC_BEST_QUALITY), {}, 0}};
    // Every side does the same work: down-mix, then convert.
    auto run = [&](Side& side) {
        const auto start = std::chrono::steady_clock::now();
        const auto mono = quorvale::core::stereo_to_mono(stereo);
        side.samples = side.convert(mono).size();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    for (auto& side : sides) run(side);  // warm-up
    for (int r = 0; r < rounds; ++r) {
        // Alternate the order each round so no side always runs on a warmer or cooler machine.
        for (std::size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(r % 2 == 0) ? k : sides.size() - 1 - k];
            side.ms.push_back(run(side));
        }
    }

    std::printf("60 s 48 kHz stereo -> 16 kHz mono, median of %d rounds each\n", rounds);
    std::printf("%-22s %10s %10s   %s\n", "", "time", "samples",
                "alias rejection 9-23 kHz (worst, median)");
    for (const auto& side : sides) {
        const Rejection r = aliasRejectionDb(side.convert);
        std::printf("%-22s %7.2f ms %10zu   %6.1f dB, %6.1f dB\n", side.name.c_str(),
                    median(side.ms), side.samples, r.worst, r.median);
    }
    const double o = median(sides[0].ms);
    std::printf("ratio SRC_SINC_FASTEST / ours:      %.2f\n", median(sides[1].ms) / o);
    std::printf("ratio SRC_SINC_BEST_QUALITY / ours: %.2f\n", median(sides[2].ms) / o);
    return 0;
}
