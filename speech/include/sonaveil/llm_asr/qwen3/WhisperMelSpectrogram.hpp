#pragma once
// Whisper-style log-mel features for the Qwen3 audio encoder: a 400-point periodic Hann window
// every 160 samples (no centring), a dense transform by two precomputed matrices (applied to a
// block of frames at a time, as one matrix product), an HTK-scale
// mel filter bank, base-10 logarithms, a floor eight decades below the loudest value of the clip,
// and the map (x + 4) / 4.
//
// The scratch buffers make one instance unsafe for two computations at once: each user keeps
// its own, or serialises its calls.
#include <cstdint>
#include <span>
#include <vector>

namespace sonaveil {

class WhisperMelSpectrogram {
  public:
    static constexpr int nFFT = 400;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 128;
    static constexpr int sampleRate = 16000;
    static constexpr int nBins = nFFT / 2 + 1;
    // Frames transformed together, as columns of one matrix product.
    static constexpr int framesPerBlock = 128;

    WhisperMelSpectrogram();

    // 128 rows (one per band) of one value per frame; no rows for fewer than 160 samples.
    std::vector<std::vector<float>> compute(std::span<const float> audio);

    const std::vector<float>& hannWindow() const noexcept { return hannWindow_; }
    // 128 x 201, row-major (band, frequency bin).
    const std::vector<float>& melFilterbankFlat() const noexcept { return melFilterbankFlat_; }

  private:
    // Scratch buffers hold framesPerBlock columns: windowedFrame_ is 400 x block, realPart_,
    // imagPart_, powerSpec_ and imagSq_ are 201 x block, melFrame_ is 128 x block.
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;
    std::vector<float> dftCos_;
    std::vector<float> dftSin_;
    std::vector<float> windowedFrame_;
    std::vector<float> realPart_;
    std::vector<float> imagPart_;
    std::vector<float> powerSpec_;
    std::vector<float> imagSq_;
    std::vector<float> melFrame_;
};

}  // namespace sonaveil
