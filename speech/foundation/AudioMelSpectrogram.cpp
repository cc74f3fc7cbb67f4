/*
 * Computes log-mel features from audio. The constructor checks the parameters, then builds a Hann
 * window, a triangular mel filterbank (also flattened, with each band's nonzero bin range), a real
 * DFT, and the scratch buffers frame_ and powerSpec_. computeFlat pre-emphasises into a
 * centre-padded copy and writes band-major rows padded to a multiple of padTo.
 * computeFlatTransposed windows straight from the audio and writes frame-major. compute uses
 * powerSpectrum and melEnergies with no padding or pre-emphasis. Several methods overwrite frame_
 * and powerSpec_, so one instance runs one computation at a time.
 */
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "accel/Dft.hpp"

namespace sonaveil {
namespace accel = platform::accel;

namespace {

// Slaney mel scale, single precision.
constexpr float kFSp = 200.0f / 3.0f;
// The scale is linear below 1000 Hz and logarithmic above. For example, 500 Hz maps to 500/(200/3)
// = 7.5 mel, and 1000 Hz maps to 15.
constexpr float kMinLogHz = 1000.0f;
constexpr float kMinLogMel = kMinLogHz / kFSp;
const float kLogStep = std::log(6.4f) / 27.0f;

float hzToMel(float hz) {
    if (hz >= kMinLogHz) return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
    return hz / kFSp;
}

float melToHz(float mel) {
    if (mel >= kMinLogMel) return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
    return mel * kFSp;
}

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument("AudioMelSpectrogram: " + message);
}

std::size_t checkedProduct(std::size_t a, std::size_t b) {
    // The overflow test divides before multiplying, so the product itself is never formed when it
    // would wrap.
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        throw std::invalid_argument("AudioMelSpectrogram: feature matrix too large");
    }
    return a * b;
}

// padTo × ceil(frames / padTo)
std::size_t paddedCount(std::size_t frames, int padTo) {
    // For example, 101 frames with padTo 16 give 7 groups, which is 112 columns.
    const auto pad = static_cast<std::size_t>(padTo);
    return checkedProduct(pad, (frames + pad - 1) / pad);
}

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength,
                                         int winLength, int padTo, float preemph, float logFloor,
                                         LogFloorMode logFloorMode, bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max(1, padTo)),
      windowPeriodic_(windowPeriodic) {
    require(sampleRate > 0, "sample rate must be positive, got " + std::to_string(sampleRate));
    require(hopLength > 0, "hop length must be positive, got " + std::to_string(hopLength));
    require(nMels >= 0, "mel band count must not be negative, got " + std::to_string(nMels));
    require(nFFT > 0 && accel::isPowerOfTwo(static_cast<std::size_t>(nFFT)),
            "DFT length must be a power of two, got " + std::to_string(nFFT));
    require(winLength >= 0 && winLength <= nFFT, "window length " + std::to_string(winLength) +
                                                     " must lie within 0 … " +
                                                     std::to_string(nFFT));

    hannWindow_ = makeHannWindow(static_cast<std::size_t>(winLength), windowPeriodic);
    melFilterbank_ = makeMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
    const std::size_t bins = binCount();
    // The flat copy is row-major, nMels rows of binCount() weights, and bandEnergiesOfFrame
    // indexes it as b * bins.
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * bins);
    bandSupport_.reserve(static_cast<std::size_t>(nMels));
    for (const auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // Each band keeps a half-open range [begin, end) of nonzero weights. Weights nonzero at
        // bins 3…7 give [3, 8). An all-zero row gives begin = end = bins, so the band sums
        // nothing.
        const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; });
        const auto begin = static_cast<std::size_t>(first - row.begin());
        const auto end = first == row.end() ? begin : static_cast<std::size_t>(row.rend() - last);
        bandSupport_.emplace_back(begin, end);
    }
    // A transform we cannot set up is an error: features of zero power would look valid.
    dft_ = std::make_unique<accel::RealDft>(static_cast<std::size_t>(nFFT));
    // frame_ holds one DFT input of nFFT samples, and powerSpec_ holds the binCount() outputs.
    frame_.assign(static_cast<std::size_t>(nFFT), 0.0f);
    powerSpec_.assign(bins, 0.0f);
    energies_.assign(static_cast<std::size_t>(nMels), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::makeHannWindow(std::size_t length, bool periodic) {
    std::vector<float> window(length);
    if (length == 1) {
        // A single-point window passes its sample unchanged (the symmetric formula would divide
        // by zero).
        window[0] = 1.0f;
        return window;
    }
    // A periodic window divides by length and a symmetric one by length − 1. For length 4,
    // symmetric gives 0, 0.75, 0.75, 0 and periodic gives 0, 0.5, 1, 0.5. Length 0 gives an empty
    // window.
    const float denominator = static_cast<float>(periodic ? length : length - 1);
    for (std::size_t n = 0; n < length; ++n) {
        window[n] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(n) / denominator));
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::makeMelFilterbank(int nFFT, int nMels,
                                                                       int sampleRate, float fMin,
                                                                       float fMax) {
    if (nFFT < 0 || nMels < 0) {
        throw std::invalid_argument("makeMelFilterbank: sizes must not be negative");
    }
    // With nFFT 512 there are 257 bins.
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // nMels + 2 edges are spaced evenly in mel, and band i uses edges i, i+1 and i+2 as its lower,
    // centre and upper frequencies.
    std::vector<float> hz(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < hz.size(); ++i) {
        const float mel =
            melMin + static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1);
        hz[i] = melToHz(mel);
    }
    std::vector<float> binHz(bins);
    for (std::size_t j = 0; j < bins; ++j) {
        // Bin j sits at j·rate/nFFT; at 16000 Hz and nFFT 512 the bins are 31.25 Hz apart.
        binHz[j] =
            static_cast<float>(j) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(bins));
    for (std::size_t i = 0; i < bank.size(); ++i) {
        const float lower = hz[i];
        const float centre = hz[i + 1];
        const float upper = hz[i + 2];
        // Each triangle peaks at 2/(upper − lower) at its centre, so wider bands get lower peaks.
        const float norm = 2.0f / (upper - lower);
        for (std::size_t j = 0; j < bins; ++j) {
            const float f = binHz[j];
            if (lower <= f && f < centre) {
                bank[i][j] = (f - lower) * norm / (centre - lower);
            } else if (centre <= f && f <= upper) {
                bank[i][j] = (upper - f) * norm / (upper - centre);
            }
        }
    }
    return bank;
}

void AudioMelSpectrogram::computePowerSpectrum() { dft_->powerSpectrum(frame_, powerSpec_); }

float AudioMelSpectrogram::applyLog(float energy) const {
    // Additive mode takes log(e + floor) and clamp mode takes log(max(e, floor)). With energy 0.5
    // and floor 1, that gives log 1.5 and 0 respectively.
    if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
    return std::log(std::max(energy, logFloor_));
}

// Power spectrum of frame_ through the filterbank and the logarithm; band b goes to out[b *
// stride].
void AudioMelSpectrogram::bandEnergiesOfFrame(float* out, std::size_t stride) {
    computePowerSpectrum();
    const std::size_t bins = binCount();
    for (std::size_t b = 0; b < bandSupport_.size(); ++b) {
        const auto [first, last] = bandSupport_[b];
        const float* weights = melFilterbankFlat_.data() + b * bins;
        float energy = 0.0f;
        for (std::size_t j = first; j < last; ++j) energy += weights[j] * powerSpec_[j];
        // With stride set to the padded column count this fills band-major rows; with stride 1 it
        // fills one frame-major row.
        out[b * stride] = applyLog(energy);
    }
}

// Fills frame_ for frame t of the padded signal: the window sits centred in the DFT frame and
// samples past the end of the signal are absent.
void AudioMelSpectrogram::windowFrame(const std::vector<float>& padded, std::size_t t) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    // The offset centres a shorter window in the DFT frame; nFFT 512 with winLength 400 gives 56
    // zeros on each side.
    const std::size_t offset = static_cast<std::size_t>((nFFT_ - winLength_) / 2);
    const std::size_t start = t * static_cast<std::size_t>(hopLength_) + offset;
    // A frame starting past the padded signal stays all zero.
    if (start >= padded.size()) return;
    const std::size_t count = std::min(padded.size() - start, static_cast<std::size_t>(winLength_));
    const float* src = padded.data() + start;
    float* dst = frame_.data() + offset;
    const float* window = hannWindow_.data();
    for (std::size_t i = 0; i < count; ++i) dst[i] = src[i] * window[i];
}

// Fills frame_ with the window whose first sample is audio sample `first` (negative or past the
// end: padding, zero), pre-emphasised on the way, as windowFrame does with the padded signal but
// without first making that padded copy of the whole audio.
void AudioMelSpectrogram::windowAudioFrame(std::span<const float> audio, std::int64_t first,
                                           float lastAudioSample) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t begin = std::max<std::int64_t>(first, 0);
    // first may be negative or run past the audio. Only positions inside the audio are written,
    // and the rest of the frame stays zero as padding.
    const std::int64_t end = std::min<std::int64_t>(first + winLength_, n);
    float* dst = frame_.data() + (nFFT_ - winLength_) / 2;
    const float* window = hannWindow_.data();
    for (std::int64_t i = begin; i < end; ++i) {
        const auto k = static_cast<std::size_t>(i - first);
        const auto at = static_cast<std::size_t>(i);
        if (preemph_ == 0.0f) {
            dst[k] = audio[at] * window[k];
        } else {
            // At the very first sample, lastAudioSample stands in for the previous sample, which
            // carries pre-emphasis across separately processed chunks.
            const float previous = i == 0 ? lastAudioSample : audio[at - 1];
            const float emphasised = audio[at] - preemph_ * previous;
            dst[k] = emphasised * window[k];
        }
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                 float lastAudioSample) {
    const std::size_t mels = static_cast<std::size_t>(nMels_);
    // Empty audio returns nMels zeros with 0 frames and 1 padded column.
    if (audio.empty()) return {std::vector<float>(mels, 0.0f), 0, 1};
    const std::size_t n = audio.size();
    const std::size_t half = static_cast<std::size_t>(nFFT_ / 2);
    const std::size_t length = n + 2 * half;
    const std::size_t win = static_cast<std::size_t>(winLength_);
    // For example, 16000 samples with nFFT 512, win 400 and hop 160 give length 16512 and
    // (16112/160)+1 = 101 frames.
    const std::size_t frames =
        length >= win ? (length - win) / static_cast<std::size_t>(hopLength_) + 1 : 0;
    const std::size_t padded = paddedCount(frames, padTo_);

    std::vector<float> signal(length, 0.0f);
    // Pre-emphasis computes y[i] = x[i] − preemph·x[i−1] into the middle of a zeroed buffer with
    // nFFT/2 zeros on each side.
    signal[half] = audio[0] - preemph_ * lastAudioSample;
    for (std::size_t i = 1; i < n; ++i) signal[half + i] = audio[i] - preemph_ * audio[i - 1];

    // Band b, frame t lands at b·padded + t, and columns from frames to padded stay zero.
    std::vector<float> out(checkedProduct(mels, padded), 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        windowFrame(signal, t);
        bandEnergiesOfFrame(out.data() + t, padded);
    }
    return {std::move(out), frames, padded};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, PaddingMode paddingMode,
    std::optional<std::ptrdiff_t> expectedFrameCount, float lastAudioSample) {
    const std::size_t mels = static_cast<std::size_t>(nMels_);
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t hop = hopLength_;
    std::int64_t computed = 0;
    if (paddingMode == PaddingMode::center) {
        // Centre mode counts frames exactly as computeFlat does. The other mode counts only
        // windows of nFFT samples that lie inside the audio; 16000 samples with hop 160 give
        // 15488/160 + 1 = 97.
        computed = (n + 2 * (nFFT_ / 2) - winLength_) / hop + 1;
    } else {
        computed = std::max<std::int64_t>(0, (n - nFFT_) / hop + 1);
    }
    // A caller's expected count replaces the computed one. Frames past the audio get zero windows
    // and so log of zero energy.
    const std::int64_t frameCount = expectedFrameCount ? *expectedFrameCount : computed;
    if (frameCount <= 0 || audio.empty()) return {std::vector<float>(mels, 0.0f), 0, 1};

    const auto frames = static_cast<std::size_t>(frameCount);
    const std::size_t padded = paddedCount(frames, padTo_);
    const std::int64_t half = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    // This layout is frame-major, with frame t at t·mels; rows from frames to padded stay zero.
    std::vector<float> out(checkedProduct(padded, mels), 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        // The window's first sample is t·hop + offset − half. For example, frame 0 with nFFT 512,
        // win 400 and centre padding starts at −200, matching computeFlat's padded index 56.
        windowAudioFrame(audio, static_cast<std::int64_t>(t) * hop + offset - half,
                         lastAudioSample);
        bandEnergiesOfFrame(out.data() + t * mels, 1);
    }
    return {std::move(out), frames, padded};
}

AudioMelSpectrogram::FramesResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample) {
    // Uses centre padding with no expected count and leaves out the padded row count.
    auto result = computeFlatTransposed(audio, PaddingMode::center, std::nullopt, lastAudioSample);
    return {std::move(result.mel), result.frameCount};
}

std::vector<float> AudioMelSpectrogram::powerSpectrum(std::span<const float> frame) {
    const auto size = static_cast<std::size_t>(nFFT_);
    std::vector<float> real(size, 0.0f);
    // At most nFFT samples are used, and shorter frames are zero-filled. Local buffers leave
    // frame_ and powerSpec_ untouched.
    std::copy_n(frame.begin(), std::min(size, frame.size()), real.begin());
    std::vector<float> power(binCount());
    dft_->powerSpectrum(real, power);
    return power;
}

std::vector<float> AudioMelSpectrogram::melEnergies(std::span<const float> powerSpectrum) const {
    std::vector<float> energies;
    energies.reserve(melFilterbank_.size());
    for (const auto& row : melFilterbank_) {
        // Each band sums over the shorter of its row and the given spectrum.
        const std::size_t count = std::min(row.size(), powerSpectrum.size());
        float energy = 0.0f;
        for (std::size_t j = 0; j < count; ++j) energy += row[j] * powerSpectrum[j];
        energies.push_back(applyLog(energy));
    }
    return energies;
}

AudioMelSpectrogram::FeaturesResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    // Division truncates toward zero, so q is negative only when the audio falls short of the
    // window by at least a hop. n=300, win 400 and hop 160 give q=0 and one partly zero frame.
    const std::int64_t q = (n - winLength_) / hopLength_;
    if (q < 0) return {{}, 0};
    const auto frames = static_cast<std::size_t>(q + 1);
    const auto size = static_cast<std::size_t>(nFFT_);
    const auto hop = static_cast<std::size_t>(hopLength_);

    std::vector<std::vector<float>> bands(static_cast<std::size_t>(nMels_),
                                          std::vector<float>(frames));
    std::vector<float> buffer(size);
    for (std::size_t t = 0; t < frames; ++t) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        // The window starts at buffer index 0 rather than being centred, and no pre-emphasis is
        // applied.
        for (std::size_t j = 0; j < hannWindow_.size(); ++j) {
            const std::size_t index = t * hop + j;
            if (index < audio.size()) buffer[j] = audio[index] * hannWindow_[j];
        }
        const auto energies = melEnergies(powerSpectrum(buffer));
        for (std::size_t b = 0; b < energies.size(); ++b) bands[b][t] = energies[b];
    }
    FeaturesResult result;
    // The outer vector holds a single entry: nMels band vectors of frames values each.
    result.features.push_back(std::move(bands));
    result.frameCount = frames;
    return result;
}

}  // namespace sonaveil
