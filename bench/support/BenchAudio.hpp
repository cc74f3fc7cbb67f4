#pragma once
// Deterministic test audio at 16 kHz, a stopwatch reading and the median of rounds, shared by
// the benchmarks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace bench_support {

// A gliding tone around 180 Hz with light noise: enough spectral movement for speech models.
inline std::vector<float> speechLikeAudio(std::size_t samples) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        out[i] = static_cast<float>(0.3 *
                                    std::sin(2 * std::numbers::pi * (180 + 40 * std::sin(t)) * t)) +
                 noise(rng);
    }
    return out;
}

// A 220 Hz tone with a little pseudo-random noise, the same on every run.
inline std::vector<float> toneWithNoise(std::size_t samples) {
    std::vector<float> audio(samples);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float t = static_cast<float>(i) / 16000.0f;
        audio[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * t) +
                   0.02f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return audio;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle value of a benchmark's rounds.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench_support
