/*
 * Turns audio into a log mel spectrogram, normalised per band over the valid frames. The
 * constructor checks the configuration, picks the transform size, builds a centred Hann window and
 * a triangular filterbank, and records each band's nonzero bin range so compute sums only there.
 * compute pads the audio by half a transform on each side, then windows and transforms one frame
 * per hop before taking the log and normalising each band. padOrTruncate then fits the result to a
 * fixed frame count. The shared transform sits behind a mutex that compute only tries; when it is
 * busy, compute builds a private transform.
 */
#include "sonaveil/llm_asr/cohere/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "accel/Dft.hpp"
#include "accel/Vector.hpp"

namespace sonaveil {
namespace accel = platform::accel;

namespace {

constexpr float kMelBreak = 15.0f;
constexpr float kLogStep = 0.068751775f;
constexpr float kHzPerMel = 66.666664f;

// Linear below 1000 Hz and logarithmic above; both branches give mel 15 at 1000 Hz (1000 /
// 66.666664). Example: 500 Hz gives 7.5, and 2000 Hz gives 15 + ln 2 / 0.068751775, about 25.08.
float hzToMel(float hz) {
    if (hz >= 1000.0f) return kMelBreak + std::log(hz / 1000.0f) / kLogStep;
    return hz / kHzPerMel;
}

float melToHz(float mel) {
    if (mel >= kMelBreak) return 1000.0f * std::exp((mel - kMelBreak) * kLogStep);
    return mel * kHzPerMel;
}

std::unique_ptr<accel::RealDft> makeTransform(int n) {
    try {
        return std::make_unique<accel::RealDft>(static_cast<std::size_t>(n));
    } catch (const std::exception&) {
        throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(n));
    }
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    if (config.hopLength < 1) {
        throw std::invalid_argument("CohereMelSpectrogram: hop length must be positive, got " +
                                    std::to_string(config.hopLength));
    }
    if (config.winLength <= 1) {
        throw std::invalid_argument(
            "CohereMelSpectrogram: window length must be above 1 sample, got " +
            std::to_string(config.winLength));
    }
    if (config.nMels < 0) {
        throw std::invalid_argument("CohereMelSpectrogram: band count must not be negative, got " +
                                    std::to_string(config.nMels));
    }
    // Smallest power of two not below the window length: a window of 400 gives 512. Sizes above
    // 2^30 are refused with the transform's own failure message.
    std::int64_t n = 1;
    while (n < config.winLength) n *= 2;
    if (n > (std::int64_t{1} << 30)) {
        throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(n));
    }
    nFFT_ = static_cast<int>(n);

    const auto win = static_cast<std::size_t>(config.winLength);
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // Centres the window in the transform frame with zeros on both sides; 400 in 512 gives an
    // offset of 56.
    const std::size_t offset = static_cast<std::size_t>(nFFT_ - config.winLength) / 2;
    // Dividing by winLength − 1 makes the window symmetric and zero at both ends (6.283185 is 2π).
    // This is why a length of 1 is refused.
    const float denominator = static_cast<float>(config.winLength - 1);
    for (std::size_t i = 0; i < win; ++i) {
        paddedWindow_[offset + i] =
            0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / denominator));
    }

    melFilter_ =
        slaneyMelFilterbank(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    // Each band's [begin, end) runs from its first to its last nonzero weight. A band with no
    // nonzero weight gets an empty range, so compute adds nothing for it.
    for (const auto& row : melFilter_) {
        const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; });
        const auto begin = static_cast<std::size_t>(first - row.begin());
        const auto end = first == row.end() ? begin : static_cast<std::size_t>(row.rend() - last);
        bandSupport_.emplace_back(begin, end);
    }
    fftSetup_ = makeTransform(nFFT_);
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilterbank(int sampleRate, int nFFT,
                                                                          int nMels, float fMin,
                                                                          float fMax) {
    if (nFFT < 0 || nMels < 0) {
        throw std::invalid_argument("slaneyMelFilterbank: sizes must not be negative");
    }
    // Bin k lies at k·sampleRate/nFFT Hz; at 16 kHz with nFFT 512 that gives 257 bins, 31.25 Hz
    // apart.
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    std::vector<float> binHz(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        binHz[k] =
            static_cast<float>(k) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    }
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // Places nMels + 2 edges evenly in mel from fMin to fMax. Band b rises from edge b, peaks at
    // b+1 and falls to b+2, so neighbouring bands overlap.
    std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i] = melToHz(melMin + static_cast<float>(i) * (melMax - melMin) /
                                        static_cast<float>(nMels + 1));
    }
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels),
                                         std::vector<float>(bins, 0.0f));
    for (std::size_t b = 0; b < bank.size(); ++b) {
        const float lower = edges[b];
        const float centre = edges[b + 1];
        const float upper = edges[b + 2];
        const float width = upper - lower;
        // Scaling by 2 / width gives each triangle unit area in Hz. A band of near-zero width gets
        // a fixed large factor instead of a division by zero.
        const float norm = width <= 1e-10f ? 2e10f : 2.0f / width;
        for (std::size_t k = 0; k < bins; ++k) {
            const float f = binHz[k];
            if (f < lower || f > upper) continue;
            const float weight = f <= centre ? (f - lower) / std::max(1e-10f, centre - lower)
                                             : (upper - f) / std::max(1e-10f, upper - centre);
            bank[b][k] = weight * norm;
        }
    }
    return bank;
}

// Counts one frame per full hop; negative counts give 0. Example: 16000 samples at hop 160 give
// 100.
int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    return static_cast<int>(std::max<std::int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::size_t count = audio.size();
    const auto hop = static_cast<std::size_t>(config_.hopLength);
    const auto size = static_cast<std::size_t>(nFFT_);
    const std::size_t pad = size / 2;
    const std::size_t validFrames = count / hop;
    // (count + 2·pad − nFFT) / hop + 1: one frame more than the valid ones.
    const std::size_t frameCount = validFrames + 1;

    std::vector<float> padded(count + 2 * pad, 0.0f);
    const std::span<float> body(padded.data() + pad, count);
    // Pre-emphasis runs only when it is enabled and there are at least two samples; otherwise the
    // samples are copied into the padded body unchanged.
    if (config_.preemph != 0.0f && count >= 2) {
        accel::preEmphasis(audio, config_.preemph, 0.0f, body);
    } else {
        std::copy(audio.begin(), audio.end(), body.begin());
    }

    Output output;
    // The extra column past validFrames stays zero, because the log and normalisation below touch
    // only the valid frames.
    output.validFrames = static_cast<int>(validFrames);
    output.mel.assign(static_cast<std::size_t>(config_.nMels),
                      std::vector<float>(frameCount, 0.0f));

    // compute is const and may run on several threads at once. The caller that gets the lock uses
    // the shared transform; any other builds its own rather than wait.
    std::unique_lock lock(fftMutex_, std::try_to_lock);
    std::unique_ptr<accel::RealDft> own;
    accel::RealDft* dft = fftSetup_.get();
    if (!lock.owns_lock()) {
        own = makeTransform(nFFT_);
        dft = own.get();
    }

    // Frames from validFrames on are cleared below whatever they hold, so only the valid ones
    // are transformed.
    const std::size_t bins = size / 2 + 1;
    std::vector<float> frame(size);
    std::vector<float> real(bins);
    std::vector<float> imag(bins);
    std::vector<float> spectrum(bins);
    const bool power = config_.magPower == 2.0f;
    // Frame i reads nFFT samples from padded offset i·hop. The last valid frame ends at most at
    // count − hop + nFFT, which is within the padded length of count + nFFT.
    for (std::size_t i = 0; i < validFrames; ++i) {
        accel::multiply(std::span<const float>(padded.data() + i * hop, size), paddedWindow_,
                        frame);
        dft->forward(frame, real, imag);
        accel::squaredMagnitude(real, imag, spectrum);
        // A power of 2 uses the squared magnitude as it is; any other power takes the root first,
        // so a power of 1 gives the plain magnitude.
        if (!power) {
            for (float& s : spectrum) s = std::pow(std::sqrt(s), config_.magPower);
        }
        for (std::size_t b = 0; b < bandSupport_.size(); ++b) {
            const auto [first, last] = bandSupport_[b];
            const float* weights = melFilter_[b].data();
            float energy = 0.0f;
            for (std::size_t k = first; k < last; ++k) energy += weights[k] * spectrum[k];
            output.mel[b][i] = energy;
        }
    }
    lock = {};
    own.reset();

    for (auto& row : output.mel) {
        const std::span<float> valid(row.data(), validFrames);
        // logZeroGuard keeps the log finite for bands with zero energy.
        for (float& e : valid) e += config_.logZeroGuard;
        accel::naturalLog(valid, valid);
        normalise(row, output.validFrames);
    }
    return output;
}

void CohereMelSpectrogram::normalise(std::vector<float>& row, int validFrames) const {
    // With one frame or none, no spread can be formed, so the band keeps its raw log values.
    if (validFrames <= 1) return;
    const std::span<float> valid(row.data(), static_cast<std::size_t>(validFrames));
    // Sums in double: a band of equal values must give a mean equal to them and no spread.
    double total = 0.0;
    for (float v : valid) total += v;
    const auto mean = static_cast<float>(total / validFrames);
    double squares = 0.0;
    for (float v : valid) squares += static_cast<double>(v - mean) * static_cast<double>(v - mean);
    // Sample standard deviation, divided by n − 1. Example: values 1 and 3 give mean 2 and
    // deviation √2, so they become about −0.707 and 0.707 before cmvnEpsilon.
    auto deviation = static_cast<float>(std::sqrt(squares / (validFrames - 1)));
    if (!std::isfinite(deviation)) deviation = 0.0f;
    const float divisor = deviation + config_.cmvnEpsilon;
    for (float& v : valid) v = (v - mean) / divisor;
}

CohereMelSpectrogram::Fitted CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, int validFrames, std::size_t fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    // featureLength is the valid frame count capped at fixedFrames. Example: 1000 valid frames in
    // 1001 columns with fixedFrames 3500 gain 2499 zero columns and keep length 1000.
    const int clamped = static_cast<int>(
        std::min<std::int64_t>(static_cast<std::int64_t>(fixedFrames), validFrames));
    const std::size_t n = mel.front().size();
    if (n == fixedFrames) return {std::move(mel), clamped};
    if (fixedFrames < n) {
        for (auto& row : mel) row.resize(std::min(row.size(), fixedFrames));
    } else {
        // Padding uses the first row's width to work out the added zeros for every row.
        for (auto& row : mel) row.resize(row.size() + (fixedFrames - n), 0.0f);
    }
    return {std::move(mel), clamped};
}

}  // namespace sonaveil
