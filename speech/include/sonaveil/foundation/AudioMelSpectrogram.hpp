#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::accel {
class RealDft;
}

namespace sonaveil {

// Log-mel features of mono float audio, single precision throughout. An instance keeps scratch
// buffers for its frame loop, so it serves one caller at a time; the static table builders are
// free of shared state.
class AudioMelSpectrogram {
  public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct FlatResult {
        std::vector<float> mel;
        std::size_t frameCount = 0;
        std::size_t paddedFrameCount = 0;
    };
    struct FramesResult {
        std::vector<float> mel;
        std::size_t frameCount = 0;
    };
    struct FeaturesResult {
        // [1][nMels][frames]
        std::vector<std::vector<std::vector<float>>> features;
        std::size_t frameCount = 0;
    };

    // Throws std::invalid_argument for a configuration outside what the front end can compute
    // (non-positive rate or hop, nFFT not a power of two, winLength outside 0 … nFFT, negative
    // nMels) and std::runtime_error when the DFT cannot be set up.
    explicit AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512,
                                 int hopLength = 160, int winLength = 400, int padTo = 1,
                                 float preemph = 0.97f, float logFloor = 5.9604645e-8f,
                                 LogFloorMode logFloorMode = LogFloorMode::additive,
                                 bool windowPeriodic = false);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    static std::vector<float> makeHannWindow(std::size_t length, bool periodic);
    static std::vector<std::vector<float>> makeMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                             float fMin, float fMax);

    // Transforms the current contents of frame() and leaves bins 0 … nFFT/2 of its power in
    // powerSpec().
    void computePowerSpectrum();

    // Band-major (band b of frame t at b × paddedFrameCount + t), `center` padding.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
    // Frame-major (band b of frame t at t × nMels + b).
    FlatResult computeFlatTransposed(
        std::span<const float> audio, PaddingMode paddingMode,
        std::optional<std::ptrdiff_t> expectedFrameCount = std::nullopt,
        float lastAudioSample = 0.0f);
    FramesResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f);
    // Unpadded features without pre-emphasis, the window at the start of each frame.
    FeaturesResult compute(std::span<const float> audio);
    std::vector<float> powerSpectrum(std::span<const float> frame);
    std::vector<float> melEnergies(std::span<const float> powerSpectrum) const;

    int sampleRate() const noexcept { return sampleRate_; }
    int nFFT() const noexcept { return nFFT_; }
    int hopLength() const noexcept { return hopLength_; }
    int winLength() const noexcept { return winLength_; }
    float fMin() const noexcept { return fMin_; }
    float fMax() const noexcept { return fMax_; }
    float preemph() const noexcept { return preemph_; }
    float logFloor() const noexcept { return logFloor_; }
    LogFloorMode logFloorMode() const noexcept { return logFloorMode_; }
    float padValue() const noexcept { return padValue_; }
    int nMels() const noexcept { return nMels_; }
    int padTo() const noexcept { return padTo_; }
    bool windowPeriodic() const noexcept { return windowPeriodic_; }
    std::size_t binCount() const noexcept { return static_cast<std::size_t>(nFFT_ / 2 + 1); }
    const std::vector<float>& hannWindow() const noexcept { return hannWindow_; }
    const std::vector<std::vector<float>>& melFilterbank() const noexcept { return melFilterbank_; }
    const std::vector<float>& melFilterbankFlat() const noexcept { return melFilterbankFlat_; }

    // The frame to transform (nFFT values) and the power spectrum of the last frame (nFFT/2 + 1).
    std::span<float> frame() noexcept { return frame_; }
    std::span<const float> powerSpec() const noexcept { return powerSpec_; }

  private:
    void bandEnergiesOfFrame(float* out, std::size_t stride);
    float applyLog(float energy) const;
    void windowFrame(const std::vector<float>& padded, std::size_t t);
    void windowAudioFrame(std::span<const float> audio, std::int64_t first, float lastAudioSample);

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0.0f;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0.0f;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // Non-zero stretch [first, last) of each filter row: the product skips the zero weights.
    std::vector<std::pair<std::size_t, std::size_t>> bandSupport_;
    std::unique_ptr<platform::accel::RealDft> dft_;
    std::vector<float> frame_;
    std::vector<float> powerSpec_;
    std::vector<float> energies_;
};

}  // namespace sonaveil
