// The Whisper-style log-mel front end on 30 s of audio: against the audio's own duration, and
// against the foundation's AudioMelSpectrogram on the same audio (128 bands, hop 160).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "BenchAudio.hpp"
#include "BenchRounds.hpp"
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"
#include "sonaveil/llm_asr/qwen3/WhisperMelSpectrogram.hpp"

int main() {
    const std::vector<float> audio = bench_support::toneWithNoise(480000);
    sonaveil::WhisperMelSpectrogram whisper;
    sonaveil::AudioMelSpectrogram foundation;
    std::size_t whisperFrames = 0;
    std::size_t foundationFrames = 0;
    std::printf("log-mel of 30 s of audio, 128 bands\n");
    const double ratio = cohere_bench::compare(
        "WhisperMelSpectrogram::compute", [&] { whisperFrames = whisper.compute(audio)[0].size(); },
        "AudioMelSpectrogram::computeFlat",
        [&] { foundationFrames = foundation.computeFlat(audio).frameCount; }, 11);
    std::printf("  (%zu and %zu frames)\n", whisperFrames, foundationFrames);

    // Against the audio's duration: the median of several runs after the warm-up above.
    std::vector<double> times;
    for (int i = 0; i < 11; ++i) {
        const auto start = std::chrono::steady_clock::now();
        whisper.compute(audio);
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double median = cohere_bench::median(times);
    std::printf("  %.3f ms for 30 s: %.0fx real time (goal: over 200x)\n", median * 1e3,
                30.0 / median);
    return ratio > 0.0 ? 0 : 1;
}
