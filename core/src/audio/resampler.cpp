#include "quorvale/core/audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "call.hpp"
#include "quorvale/core/error.hpp"

namespace quorvale::core {
namespace {

constexpr std::string_view kTarget = "quorvale_core::audio::resampler";

// Filter settings: 16 taps, cut-off at 0.95 of the lower Nyquist frequency, 64 precomputed
// sub-sample phases, nearest phase used (no interpolation), squared Blackman window.
constexpr std::size_t kSincLength = 16;
constexpr std::size_t kOversampling = 64;
constexpr double kCutoff = 0.95;
// The ratio is fixed for the whole call; this only bounds how far it could be changed.
constexpr double kMaxRelativeRatio = 2.0;
// Refuse outputs that could not reasonably be held in memory (2^28 samples = 1 GiB).
constexpr double kMaxOutputSamples = static_cast<double>(std::size_t{1} << 28);

struct ResamplerError {
    std::string text;
};

class SincResampler {
  public:
    SincResampler(double ratio, std::size_t blockSize) : ratio_(ratio), blockSize_(blockSize) {
        if (!(ratio > 0.0) || !std::isfinite(ratio)) {
            throw ResamplerError{fmt::format("ratio {} is not a positive finite number", ratio)};
        }
        const double maxOutput =
            std::ceil(static_cast<double>(blockSize) * ratio * kMaxRelativeRatio) + 2.0;
        if (maxOutput > kMaxOutputSamples) {
            throw ResamplerError{fmt::format(
                "an input block of {} samples at ratio {} needs up to {} output samples, more "
                "than the limit of {}",
                blockSize, ratio, maxOutput, kMaxOutputSamples)};
        }
        buildSincTable(ratio >= 1.0 ? kCutoff : kCutoff * ratio);
    }

    // One pass over one block; returns what that block yields without flushing the filter.
    std::vector<float> process(const std::vector<float>& block) const {
        if (block.size() != blockSize_) {
            throw ResamplerError{
                fmt::format("expected a block of {} samples, got {}", blockSize_, block.size())};
        }
        const auto L = static_cast<std::ptrdiff_t>(kSincLength);
        const auto n = static_cast<std::ptrdiff_t>(block.size());
        const double step = 1.0 / ratio_;
        std::vector<float> out;
        out.reserve(static_cast<std::size_t>(static_cast<double>(block.size()) * ratio_) + 2);

        // idx is the position of the first tap; the filter starts half its length before the
        // first sample (zeros there), and stops once its last tap would pass the end.
        double idx = -static_cast<double>(L / 2);
        while (true) {
            idx += step;
            double whole = std::floor(idx);
            auto first = static_cast<std::ptrdiff_t>(whole);
            auto phase =
                static_cast<std::ptrdiff_t>(std::lround((idx - whole) * double(kOversampling)));
            if (phase == static_cast<std::ptrdiff_t>(kOversampling)) {
                ++first;
                phase = 0;
            }
            if (first + L > n) break;
            const float* taps = &sincs_[static_cast<std::size_t>(phase) * kSincLength];
            float acc = 0.0f;
            for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, -first); i < L; ++i) {
                acc += block[static_cast<std::size_t>(first + i)] * taps[i];
            }
            out.push_back(acc);
        }
        return out;
    }

  private:
    // sincs_[phase * L + i] weighs sample (first + i) for an output at first + L/2 + phase/O.
    void buildSincTable(double cutoff) {
        const double L = kSincLength;
        const double O = kOversampling;
        const double total = L * O;
        sincs_.assign(kSincLength * kOversampling, 0.0f);
        std::vector<double> values(sincs_.size());
        double sum = 0.0;
        for (std::size_t p = 0; p < kOversampling; ++p) {
            for (std::size_t i = 0; i < kSincLength; ++i) {
                // Distance in input samples from the output instant to this tap.
                const double u = static_cast<double>(i) - L / 2.0 - static_cast<double>(p) / O;
                // Position across the window's one period, which is centred on u = 0.
                const double x = u * O + total / 2.0;
                const double theta = 2.0 * std::numbers::pi * x / total;
                double w = 0.42 - 0.5 * std::cos(theta) + 0.08 * std::cos(2.0 * theta);
                w *= w;
                const double arg = std::numbers::pi * u * cutoff;
                const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
                values[p * kSincLength + i] = w * sinc;
                sum += w * sinc;
            }
        }
        // Unity gain at DC, averaged over the phases.
        const double norm = sum / O;
        for (std::size_t k = 0; k < values.size(); ++k) {
            sincs_[k] = static_cast<float>(values[k] / norm);
        }
    }

    double ratio_;
    std::size_t blockSize_;
    std::vector<float> sincs_;
};

}  // namespace

std::vector<float> resample_audio(const std::vector<float>& samples, std::uint32_t from_rate,
                                  std::uint32_t to_rate) {
    return detail::runOperation(kTarget, "resample_audio", [&] {
        if (samples.empty()) throw CoreError::invalidAudio("Cannot resample empty audio");
        if (from_rate == 0 || to_rate == 0) {
            throw CoreError::invalidArgument(
                fmt::format("Invalid sample rates: from_rate={}, to_rate={}", from_rate, to_rate));
        }
        if (from_rate == to_rate) return samples;

        const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
        std::optional<SincResampler> resampler;
        try {
            resampler.emplace(ratio, samples.size());
        } catch (const ResamplerError& e) {
            throw CoreError::internalError(fmt::format("Failed to create resampler: {}", e.text));
        }
        try {
            return resampler->process(samples);
        } catch (const ResamplerError& e) {
            throw CoreError::internalError(fmt::format("Resampling failed: {}", e.text));
        }
    });
}

std::vector<float> stereo_to_mono(const std::vector<float>& samples) {
    return detail::runOperation(kTarget, "stereo_to_mono", [&] {
        if (samples.size() % 2 != 0) {
            throw CoreError::invalidAudio(
                fmt::format("Stereo samples must have even length, got {}", samples.size()));
        }
        std::vector<float> mono(samples.size() / 2);
        for (std::size_t i = 0; i < mono.size(); ++i) {
            mono[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
        }
        return mono;
    });
}

std::vector<float> normalize_audio(const std::vector<float>& samples) {
    return detail::runOperation(kTarget, "normalize_audio", [&] {
        std::vector<float> out(samples);
        float peak = 0.0f;
        for (float& s : out) {
            s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
            peak = std::max(peak, std::fabs(s));
        }
        // Clamping above means the peak is at most 1: only quiet audio is raised.
        if (peak > 0.0f && peak != 1.0f) {
            for (float& s : out) s /= peak;
        }
        return out;
    });
}

}  // namespace quorvale::core
