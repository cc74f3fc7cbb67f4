#pragma once
// Normalised log-mel features for the Cohere encoder: pre-emphasis, a centred transform with a
// Hann window, a Slaney mel filter bank, the natural logarithm and per-band mean and variance
// normalisation over the frames that hold real audio. Immutable once made; compute() may run from
// several threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace platform::accel {
class RealDft;
}

namespace sonaveil {

class CohereMelSpectrogram {
  public:
    struct Config {
        int sampleRate;
        int winLength;
        int hopLength;  // greater than zero
        int nMels;
        float fMin;
        float fMax;
        float preemph;       // 0 switches pre-emphasis off
        float magPower;      // 2 gives the power spectrum
        float logZeroGuard;  // added to every energy before the logarithm
        float cmvnEpsilon;   // added to the standard deviation
    };

    // Band-major: mel[b][t] is band b of frame t.
    struct Output {
        std::vector<std::vector<float>> mel;
        int validFrames = 0;
    };

    struct Fitted {
        std::vector<std::vector<float>> mel;
        int featureLength = 0;
    };

    // Throws std::invalid_argument for a hop below 1, a window of 1 sample or less or a negative
    // band count, and std::runtime_error "vDSP.FFT setup failed for n=<nFFT>" when the transform
    // cannot be set up.
    explicit CohereMelSpectrogram(Config config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    // Frames from validFrames on are 0; there is always one frame more than validFrames.
    Output compute(std::span<const float> audio) const;
    int validFrameCount(std::int64_t samples) const;

    // Cuts or zero-extends every row to fixedFrames values; featureLength is the valid count
    // clamped to fixedFrames.
    static Fitted padOrTruncate(std::vector<std::vector<float>> mel, int validFrames,
                                std::size_t fixedFrames);
    static std::vector<std::vector<float>> slaneyMelFilterbank(int sampleRate, int nFFT, int nMels,
                                                               float fMin, float fMax);

    const Config& config() const noexcept { return config_; }
    int nFFT() const noexcept { return nFFT_; }
    int sampleRate() const noexcept { return config_.sampleRate; }
    int winLength() const noexcept { return config_.winLength; }
    int hopLength() const noexcept { return config_.hopLength; }
    int nMels() const noexcept { return config_.nMels; }
    float fMin() const noexcept { return config_.fMin; }
    float fMax() const noexcept { return config_.fMax; }
    float preemph() const noexcept { return config_.preemph; }
    float magPower() const noexcept { return config_.magPower; }
    float logZeroGuard() const noexcept { return config_.logZeroGuard; }
    float cmvnEpsilon() const noexcept { return config_.cmvnEpsilon; }
    const std::vector<float>& paddedWindow() const noexcept { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const noexcept { return melFilter_; }

  private:
    void normalise(std::vector<float>& row, int validFrames) const;

    Config config_;
    int nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    // Non-zero stretch [first, last) of each filter row.
    std::vector<std::pair<std::size_t, std::size_t>> bandSupport_;
    // The transform keeps work buffers: a call that finds it busy plans one of its own.
    std::unique_ptr<platform::accel::RealDft> fftSetup_;
    mutable std::mutex fftMutex_;
};

}  // namespace sonaveil
