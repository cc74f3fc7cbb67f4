/*
 * Shared StyleTTS2 settings: the audio rate and hop, the mel analysis, the diffusion schedule, the
 * style mixing weights and the token bucket lengths. An error kind tells callers which stage or
 * input failed. Errors can only be built through the static factories, because the constructor is
 * private.
 */
#pragma once
// The fixed values every part of the StyleTTS2 engine shares, and its error type.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonaveil {

namespace StyleTTS2Constants {
inline constexpr int sampleRate = 24000;
// At 24000 Hz, a hop of 300 samples gives 80 output frames per second.
inline constexpr int outputHopLength = 300;
inline constexpr int trailingTrimSamples = 50;
// Up to 57 tokens stay on the default models; longer inputs move to a bucket.
inline constexpr int defaultTokenLength = 57;
// The reference mel filterbank is built for 16 kHz (bands up to 8 kHz), not for the 24 kHz of
// the audio it is applied to.
inline constexpr int melSampleRate = 16000;
// A 2048-point transform yields 1025 frequency bins, and the 1200-sample (50 ms) Hann window is
// centred inside it.
inline constexpr int nFFT = 2048;
inline constexpr int winLength = 1200;
inline constexpr int hopLength = 300;
inline constexpr int nMels = 80;
// Log energies become (value - mean) / std, so a silent bin's ln(1e-5) ≈ -11.5 maps to about
// -1.88.
inline constexpr float melMean = -4.0f;
inline constexpr float melStd = 4.0f;
inline constexpr float logEps = 0.00001f;
// Through karrasSigmas this gives six levels from 3.0 down to 0.0001, followed by 0.
inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rho = 9.0;
// These are the default weights for mixStyle.
inline constexpr float alpha = 0.3f;
inline constexpr float beta = 0.7f;
inline constexpr int styleDim = 256;
inline constexpr int styleHalfDim = 128;
inline constexpr int batchSize = 1;
// A bucket is the first length not below the token count: 100 tokens use 128, and more than 256
// tokens have no bucket.
inline constexpr std::array<int, 3> tokenBuckets = {64, 128, 256};
}  // namespace StyleTTS2Constants

class StyleTTS2Error : public std::runtime_error {
  public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(const std::string& name);
    static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
    static StyleTTS2Error downloadFailed(const std::string& text);
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& text);
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(const std::string& text);
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
    static StyleTTS2Error notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The stage of inferenceFailed and invalidTensorShape; the token count of
    // noBucketAvailable and textTooLong is in tokenCount().
    const std::string& stage() const noexcept { return stage_; }
    std::int64_t tokenCount() const noexcept { return tokenCount_; }

  private:
    // Stage and token count default to empty and 0 for kinds that carry neither.
    StyleTTS2Error(Kind kind, const std::string& description, std::string stage = {},
                   std::int64_t tokenCount = 0)
        : std::runtime_error(description), kind_(kind), stage_(std::move(stage)),
          tokenCount_(tokenCount) {}
    Kind kind_;
    std::string stage_;
    std::int64_t tokenCount_;
};

// "[1, 80, 241]".
std::string styleTTS2ListText(const std::vector<std::int64_t>& values);

}  // namespace sonaveil
