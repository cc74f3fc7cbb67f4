/*
 * Shapes synthesized audio in place with three filters, each keeping state only for the length of
 * one call: a one-pole high-pass, a biquad high shelf and a one-pole low-pass. process chains them
 * in that order at fixed corner frequencies.
 */
#include "sonaveil/tts/frontend/AudioPostProcessor.hpp"

#include <cmath>

namespace sonaveil::AudioPostProcessor {
namespace {

constexpr float kTwoPi = 6.283185f;
constexpr float kChainHighPassCutoff = 80.0f;
constexpr float kChainShelfFrequency = 6000.0f;
constexpr float kChainLowPassCutoff = 10000.0f;
constexpr float kShelfSlopeDivisor = 1.414f;

}  // namespace

// One-pole RC high-pass. The first sample is left as is and the output starts from zero; at 80 Hz
// and 24000 Hz, alpha is about 0.98.
void highPass(std::span<float> samples, float sampleRate, float cutoff) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoff * kTwoPi);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (dt + rc);
    float y = 0.0f;
    float previous = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        y = (y + x - previous) * alpha;
        previous = x;
        samples[i] = y;
    }
}

// One-pole smoothing that starts from the first sample; at 10000 Hz and 24000 Hz, a is about 0.72,
// so each output takes 72% of the new sample.
void lowPass(std::span<float> samples, float sampleRate, float cutoff) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoff * kTwoPi);
    const float dt = 1.0f / sampleRate;
    const float a = dt / (rc + dt);
    float y = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        y = samples[i] * a + y * (1.0f - a);
        samples[i] = y;
    }
}

void highShelf(std::span<float> samples, float sampleRate, float frequency, float gainDB) {
    if (samples.size() < 3) return;
    // A is the square root of the linear gain, so -6 dB gives an A of about 0.71.
    const float A = std::pow(10.0f, gainDB / 40.0f);
    const float omega = frequency * kTwoPi / sampleRate;
    const float c = std::cos(omega);
    // The fixed divisor sets the shelf's slope.
    const float alpha = std::sin(omega) / kShelfSlopeDivisor;
    const float twoRootAAlpha = 2.0f * std::sqrt(A) * alpha;
    const float a0 = (A + 1) - (A - 1) * c + twoRootAAlpha;
    const float b0 = A * ((A + 1) + (A - 1) * c + twoRootAAlpha) / a0;
    const float b1 = -2 * A * ((A - 1) + (A + 1) * c) / a0;
    const float b2 = A * ((A + 1) + (A - 1) * c - twoRootAAlpha) / a0;
    const float a1 = 2 * ((A - 1) - (A + 1) * c) / a0;
    const float a2 = ((A + 1) - (A - 1) * c - twoRootAAlpha) / a0;
    float z1 = 0.0f;
    float z2 = 0.0f;
    // Transposed direct form II, with z1 and z2 starting at zero on each call.
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + z1;
        z1 = (b1 * x - a1 * y) + z2;
        z2 = b2 * x - a2 * y;
        sample = y;
    }
}

void process(std::span<float> samples, float sampleRate, float shelfGainDB, bool applyLowPass) {
    highPass(samples, sampleRate, kChainHighPassCutoff);
    // The shelf is applied only as a cut; zero or positive gain skips it.
    if (shelfGainDB < 0 && samples.size() >= 3)
        highShelf(samples, sampleRate, kChainShelfFrequency, shelfGainDB);
    if (applyLowPass) lowPass(samples, sampleRate, kChainLowPassCutoff);
}

}  // namespace sonaveil::AudioPostProcessor
