// Converts 60 s of 48 kHz stereo to 16 kHz mono with our resampler and with each of
// libsamplerate's converters, the same number of timed rounds each, alternated after a warm-up.
// Prints each side's median time beside its alias rejection (how far tones above the new Nyquist
// frequency are pushed down, worst and median), and the time ratios. A time means little without
// the quality bought with it, so the fair comparisons are against the libsamplerate converter
// whose worst rejection is nearest ours and against a plain FIR decimator (a windowed-sinc
// low-pass computed only at the kept samples) with as many taps as bring its worst rejection
// nearest ours, printed apart as the matched-quality ratios.
//
//   bench_core_resampler [rounds]     (default: 7 rounds)
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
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

// A Hann-windowed sinc low-pass at the new Nyquist frequency with `taps` taps, evaluated only at
// every third input sample: the textbook 48 kHz to 16 kHz decimator.
Converter firDecimator(int taps) {
    auto h = std::make_shared<std::vector<float>>(static_cast<std::size_t>(taps));
    const double centre = (taps - 1) / 2.0;
    const double cutoff = double(kToRate) / 2 / kFromRate;  // cycles per input sample
    double sum = 0;
    for (int i = 0; i < taps; ++i) {
        const double x = i - centre;
        const double sinc =
            x == 0 ? 2 * cutoff
                   : std::sin(2 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
        const double hann =
            taps == 1 ? 1 : 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (taps - 1));
        (*h)[static_cast<std::size_t>(i)] = float(sinc * hann);
        sum += sinc * hann;
    }
    for (float& v : *h) v = float(v / sum);
    return [h](const std::vector<float>& mono) {
        const int step = kFromRate / kToRate;
        const auto n = static_cast<std::ptrdiff_t>(mono.size());
        const auto taps = static_cast<std::ptrdiff_t>(h->size());
        const std::ptrdiff_t half = (taps - 1) / 2;
        std::vector<float> out(static_cast<std::size_t>(n / step));
        for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(out.size()); ++k) {
            const std::ptrdiff_t first = k * step - half;
            const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -first);
            const std::ptrdiff_t to = std::min(taps, n - first);
            float acc = 0.0f;
            for (std::ptrdiff_t j = from; j < to; ++j)
                acc += (*h)[std::size_t(j)] * mono[std::size_t(first + j)];
            out[std::size_t(k)] = acc;
        }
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
        Rejection rejection;
    };
    std::vector<Side> sides{{"ours", ours, {}, 0, {}}};
    for (const auto& [name, mode] : {std::pair{"SRC_SINC_BEST_QUALITY", SRC_SINC_BEST_QUALITY},
                                     std::pair{"SRC_SINC_MEDIUM_QUALITY", SRC_SINC_MEDIUM_QUALITY},
                                     std::pair{"SRC_SINC_FASTEST", SRC_SINC_FASTEST},
                                     std::pair{"SRC_ZERO_ORDER_HOLD", SRC_ZERO_ORDER_HOLD},
                                     std::pair{"SRC_LINEAR", SRC_LINEAR}}) {
        sides.push_back({name, libsamplerate(mode), {}, 0, {}});
    }
    for (auto& side : sides) side.rejection = aliasRejectionDb(side.convert);
    const double ourWorst = sides[0].rejection.worst;
    const std::size_t fromLibsamplerate = sides.size();
    {
        Side fir{"", nullptr, {}, 0, {}};
        for (const int taps : {4, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64}) {
            Side candidate{
                "FIR decimator, " + std::to_string(taps) + " taps", firDecimator(taps), {}, 0, {}};
            candidate.rejection = aliasRejectionDb(candidate.convert);
            if (!fir.convert || std::fabs(candidate.rejection.worst - ourWorst) <
                                    std::fabs(fir.rejection.worst - ourWorst)) {
                fir = std::move(candidate);
            }
        }
        sides.push_back(std::move(fir));
    }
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
    std::printf("%-24s %10s %10s   %s\n", "", "time", "samples",
                "alias rejection 9-23 kHz (worst, median)");
    for (const auto& side : sides) {
        std::printf("%-24s %7.2f ms %10zu   %6.1f dB, %6.1f dB\n", side.name.c_str(),
                    median(side.ms), side.samples, side.rejection.worst, side.rejection.median);
    }
    const double o = median(sides[0].ms);
    const Side* matched = &sides[1];
    for (std::size_t k = 1; k < sides.size(); ++k) {
        std::printf("ratio %s / ours: %.2f\n", sides[k].name.c_str(), median(sides[k].ms) / o);
        if (k < fromLibsamplerate && std::fabs(sides[k].rejection.worst - ourWorst) <
                                         std::fabs(matched->rejection.worst - ourWorst)) {
            matched = &sides[k];
        }
    }
    for (const Side* m : {matched, static_cast<const Side*>(&sides.back())}) {
        std::printf(
            "matched quality (worst rejection %.1f dB, median %.1f dB, against ours %.1f dB, "
            "%.1f dB): %s / ours %.2f\n",
            m->rejection.worst, m->rejection.median, ourWorst, sides[0].rejection.median,
            m->name.c_str(), median(m->ms) / o);
    }
    return 0;
}
