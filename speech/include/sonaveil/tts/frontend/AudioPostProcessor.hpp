#pragma once
// In-place filters for synthesised mono speech, single precision. Filter memories start afresh
// on every call, so consecutive buffers of one stream are filtered independently.
#include <span>

namespace sonaveil::AudioPostProcessor {

// One-pole high-pass (also removes a DC offset); the first sample stays as it is.
void highPass(std::span<float> samples, float sampleRate, float cutoff);
// One-pole low-pass starting from the first sample.
void lowPass(std::span<float> samples, float sampleRate, float cutoff);
// RBJ high shelf with the slope divisor 1.414; a negative gain cuts, a positive one boosts.
void highShelf(std::span<float> samples, float sampleRate, float frequency, float gainDB);
// High-pass at 80 Hz, then a 6000 Hz shelf only when it cuts (shelfGainDB below 0), then, when
// asked, a low-pass at 10000 Hz.
void process(std::span<float> samples, float sampleRate, float shelfGainDB, bool applyLowPass);

}  // namespace sonaveil::AudioPostProcessor
