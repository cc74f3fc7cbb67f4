// The Cohere log-mel front end against the foundation's AudioMelSpectrogram on the same 35 s of
// audio (128 bands, 512-point transform, 400-sample window, hop 160).
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "BenchAudio.hpp"
#include "BenchRounds.hpp"
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"
#include "sonaveil/llm_asr/cohere/CohereMelSpectrogram.hpp"

int main() {
    // 560000 samples are 35 s of audio at 16 kHz.
    const std::vector<float> audio = bench_support::toneWithNoise(560000);
    const sonaveil::CohereMelSpectrogram cohere(
        {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.9604645e-8f, 1e-5f});
    sonaveil::AudioMelSpectrogram foundation;
    std::size_t cohereFrames = 0;
    std::size_t foundationFrames = 0;
    std::printf("log-mel of 35 s of audio, 128 bands, 1 thread\n");
    const double ratio = cohere_bench::compare(
        "CohereMelSpectrogram::compute",
        [&] { cohereFrames = cohere.compute(audio).mel[0].size(); },
        "AudioMelSpectrogram::computeFlat",
        [&] { foundationFrames = foundation.computeFlat(audio).frameCount; }, 21);
    std::printf("  (%zu and %zu frames; goal: ratio <= 1.5)\n", cohereFrames, foundationFrames);
    // The goal is only printed. The exit code fails only when the ratio is zero, negative or not a
    // number.
    return ratio > 0.0 ? 0 : 1;
}
