#pragma once
// The normalised log-mel spectrogram of a reference recording: centred frames (reflect
// padding), a periodic Hann window centred in the DFT length, an HTK mel filterbank without
// area normalisation, ln(energy + eps) shifted by the mean and divided by the deviation.
// Output is band-major: value (band i, frame f) at i * frames + f.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace platform::accel {
class ComplexDft;
}

namespace sonaveil {

class StyleTTS2MelExtractor {
  public:
    struct Mel {
        std::vector<float> values;
        std::int64_t frames = 0;
    };

    // Throws std::invalid_argument for a window longer than nFFT, a hop below 1, no bands or
    // an nFFT that is not a power of two.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int sampleRate,
                          float mean, float std, float logEps);
    ~StyleTTS2MelExtractor();
    StyleTTS2MelExtractor(const StyleTTS2MelExtractor&) = delete;
    StyleTTS2MelExtractor& operator=(const StyleTTS2MelExtractor&) = delete;

    // Never fails; an empty input gives one frame computed from zeros. Calls may come from
    // several threads.
    Mel compute(std::span<const float> samples) const;

    static std::vector<float> hannWindow(int winLength, int nFFT);
    static std::vector<float> melFilterbank(int nMels, int nFFT, int sampleRate, float fMin,
                                            float fMax);
    static std::vector<float> reflectPad(std::span<const float> input, std::size_t pad);

    const std::vector<float>& window() const noexcept { return window_; }
    const std::vector<float>& melFilterbankFlat() const noexcept { return filterbank_; }
    int nFreqBins() const noexcept { return nFreqBins_; }

  private:
    int nFFT_;
    int winLength_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEps_;
    std::vector<float> window_;
    std::vector<float> filterbank_;
    int nFreqBins_;
    // Per band, the bins [first, last) where its weights are not zero: the rest add nothing.
    std::vector<std::pair<int, int>> bandSpans_;
    std::unique_ptr<platform::accel::ComplexDft> dft_;
    mutable std::mutex dftMutex_;  // the transform keeps work buffers of its own
};

}  // namespace sonaveil
