/*
 * Turns mono float samples into a normalized log-mel spectrogram for use as a StyleTTS2 reference.
 * The constructor checks its sizes and builds, once, a Hann window padded to the DFT length, a
 * triangular mel filterbank and the span of non-zero weights in each band. It also creates one DFT
 * object. compute() reflect-pads the signal by half a DFT length on each side. For each hop it
 * windows a frame, takes the power spectrum and sums it under each band's span. It then stores the
 * log energy, shifted by mean and divided by std. All calls share the one DFT object and are
 * serialized by dftMutex_.
 */
#include "sonaveil/tts/styletts2/StyleTTS2MelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "accel/Dft.hpp"
#include "accel/Vector.hpp"

namespace sonaveil {

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels,
                                             int sampleRate, float mean, float std, float logEps)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEps) {
    if (nFFT < 1 || !platform::accel::isPowerOfTwo(static_cast<std::size_t>(nFFT))) {
        throw std::invalid_argument("StyleTTS2MelExtractor needs a power-of-two DFT length");
    }
    if (winLength < 0 || winLength > nFFT) {
        throw std::invalid_argument("StyleTTS2MelExtractor window is longer than the DFT");
    }
    if (hopLength < 1) throw std::invalid_argument("StyleTTS2MelExtractor needs a hop of 1 or more");
    if (nMels < 1) throw std::invalid_argument("StyleTTS2MelExtractor needs at least one band");
    // One bin for each frequency from 0 to Nyquist. For example, nFFT 8 gives 5 bins.
    nFreqBins_ = nFFT / 2 + 1;
    window_ = hannWindow(winLength, nFFT);
    // Bands cover 0 Hz up to half the sample rate and are laid out row-major as nMels rows of
    // nFreqBins_ weights.
    filterbank_ = melFilterbank(nMels, nFFT, sampleRate, 0.0f,
                                static_cast<float>(sampleRate) * 0.5f);
    bandSpans_.reserve(static_cast<std::size_t>(nMels));
    for (int band = 0; band < nMels; ++band) {
        // Records the first and one-past-last non-zero weight in each row, so compute() only dots
        // over the band's support. An all-zero row ends as (nFreqBins_, nFreqBins_) and yields
        // zero energy.
        const float* row = filterbank_.data() + static_cast<std::size_t>(band) * nFreqBins_;
        int first = 0;
        while (first < nFreqBins_ && row[first] == 0.0f) ++first;
        int last = nFreqBins_;
        while (last > first && row[last - 1] == 0.0f) --last;
        bandSpans_.emplace_back(first, last);
    }
    dft_ = std::make_unique<platform::accel::ComplexDft>(static_cast<std::size_t>(nFFT));
}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() = default;

// A periodic Hann window, dividing by winLength rather than winLength - 1, centred in an nFFT-long
// buffer with zeros on both sides. For example, nFFT 8 and winLength 4 give an offset of 2 and
// weights 0, 0.5, 1, 0.5 at indices 2 to 5.
std::vector<float> StyleTTS2MelExtractor::hannWindow(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(std::max(nFFT, 0)), 0.0f);
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        window[static_cast<std::size_t>(offset + i)] =
            0.5f * (1.0f - std::cos((static_cast<float>(i) * 6.283185f) /
                                    static_cast<float>(winLength)));
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::melFilterbank(int nMels, int nFFT, int sampleRate,
                                                        float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    // Bin j sits at j * sampleRate / nFFT Hz. For example, 16000 Hz and nFFT 8 put the 5 bins at
    // 0, 2000, 4000, 6000 and 8000 Hz.
    const float binWidth = static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    for (int j = 0; j < bins; ++j) frequencies[static_cast<std::size_t>(j)] = binWidth * static_cast<float>(j);
    const auto mel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
    const float melMin = mel(fMin);
    const float melMax = mel(fMax);
    // nMels + 2 edge points are spaced evenly on the mel scale and converted back to Hz. Band i
    // uses points i, i+1 and i+2 as its lower edge, peak and upper edge.
    std::vector<float> points(static_cast<std::size_t>(nMels) + 2);
    for (int k = 0; k < nMels + 2; ++k) {
        const float point = melMin + static_cast<float>(k) / static_cast<float>(nMels + 1) *
                                         (melMax - melMin);
        points[static_cast<std::size_t>(k)] = 700.0f * (std::pow(10.0f, point / 2595.0f) - 1.0f);
    }
    std::vector<float> weights(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(bins), 0.0f);
    for (int i = 0; i < nMels; ++i) {
        const float lower = points[static_cast<std::size_t>(i)];
        const float centre = points[static_cast<std::size_t>(i) + 1];
        const float upper = points[static_cast<std::size_t>(i) + 2];
        float* row = weights.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(bins);
        for (int j = 0; j < bins; ++j) {
            const float f = frequencies[static_cast<std::size_t>(j)];
            if (f < lower || f > upper) continue;
            float w = 0.0f;
            // The weight rises linearly from 0 at the lower edge to 1 at the centre, then falls
            // back to 0 at the upper edge. A side of zero width gives weight 0 instead of dividing
            // by zero.
            if (f <= centre) {
                if (centre - lower > 0.0f) w = (f - lower) / (centre - lower);
            } else if (upper - centre > 0.0f) {
                w = (upper - f) / (upper - centre);
            }
            row[j] = std::max(w, 0.0f);
        }
    }
    return weights;
}

// Mirrors the signal about its end samples without repeating them. For example, [a,b,c,d] with pad
// 2 becomes [c,b,a,b,c,d,c,b]. When pad reaches past the signal, the front indices clamp to the
// last sample and the back ones to the first. Empty input becomes 2 * pad zeros.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> input, std::size_t pad) {
    if (pad == 0) return {input.begin(), input.end()};
    const std::size_t n = input.size();
    if (n == 0) return std::vector<float>(2 * pad, 0.0f);
    std::vector<float> out;
    out.reserve(n + 2 * pad);
    for (std::size_t j = 0; j < pad; ++j) out.push_back(input[std::min(n - 1, pad - j)]);
    out.insert(out.end(), input.begin(), input.end());
    for (std::size_t m = 0; m < pad; ++m) {
        // max(N - 2 - m, 0) without going below zero in unsigned arithmetic.
        out.push_back(input[n >= m + 2 ? n - 2 - m : 0]);
    }
    return out;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(std::span<const float> samples) const {
    const auto n = static_cast<std::size_t>(nFFT_);
    const std::vector<float> padded = reflectPad(samples, n / 2);
    // For nFFT of 2 or more the padded length is at least nFFT, so this only triggers when nFFT is
    // 1 and there are no samples.
    if (padded.size() < n) return {};
    // Frames are centred on multiples of the hop. For example, 1000 samples with nFFT 256 and hop
    // 100 pad to 1256 and give (1256 - 256) / 100 + 1 = 11 frames.
    const std::size_t frames = (padded.size() - n) / static_cast<std::size_t>(hopLength_) + 1;
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    Mel mel;
    mel.frames = static_cast<std::int64_t>(frames);
    mel.values.assign(static_cast<std::size_t>(nMels_) * frames, 0.0f);

    std::vector<float> real(n), imag(n), realOut(n), imagOut(n), power(bins);
    const std::vector<float> zeros(n, 0.0f);
    // compute() is const yet reuses the single DFT object, so concurrent calls take turns here.
    std::lock_guard lock(dftMutex_);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::span<const float> frame(padded.data() + f * static_cast<std::size_t>(hopLength_), n);
        platform::accel::multiply(frame, window_, real);
        // The frame is real, so the imaginary input is all zeros. Only the first nFreqBins_
        // outputs feed the power spectrum.
        dft_->forward(real, zeros, realOut, imagOut);
        platform::accel::squaredMagnitude(std::span<const float>(realOut.data(), bins),
                                          std::span<const float>(imagOut.data(), bins), power);
        for (int band = 0; band < nMels_; ++band) {
            const auto [first, last] = bandSpans_[static_cast<std::size_t>(band)];
            const float energy =
                last > first
                    ? platform::accel::dot(
                          std::span<const float>(filterbank_.data() + static_cast<std::size_t>(band) * bins + first,
                                                 static_cast<std::size_t>(last - first)),
                          std::span<const float>(power.data() + first, static_cast<std::size_t>(last - first)))
                    : 0.0f;
            // Values are stored band-major: all frames of band 0 first. logEps_ keeps the log
            // finite for bands with zero energy.
            mel.values[static_cast<std::size_t>(band) * frames + f] =
                (std::log(energy + logEps_) - mean_) / std_;
        }
    }
    return mel;
}

}  // namespace sonaveil
