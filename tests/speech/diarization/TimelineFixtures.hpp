#pragma once
// Prediction arrays written as small tables and random prediction streams for timeline tests.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "sonaveil/diarization/timeline/DiarizerTimelineConfig.hpp"

namespace sonaveil::testing {

inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float H = 0.9f;  // clearly speech
inline constexpr float L = 0.1f;  // clearly silence

// One row per frame, one column per slot, flattened frame-major.
inline std::vector<float> frames(std::initializer_list<std::initializer_list<float>> rows) {
    std::vector<float> out;
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

// A single-slot column.
inline std::vector<float> column(std::initializer_list<float> values) { return values; }

// numFrames frames of one value in every slot.
inline std::vector<float> filled(std::int64_t numFrames, std::int64_t slots, float value) {
    return std::vector<float>(static_cast<std::size_t>(numFrames * slots), value);
}

inline DiarizerTimelineConfig config(std::int64_t slots) {
    return DiarizerTimelineConfig::defaultConfig(slots, 0.08f);
}

// A stream of per-slot speech runs: each slot switches between speech and silence with its own
// run lengths; values are noisy around the thresholds, with occasional exact threshold values
// and NaN frames.
inline std::vector<float> randomStream(std::uint32_t seed, std::int64_t numFrames,
                                       std::int64_t slots) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(numFrames * slots));
    for (std::int64_t s = 0; s < slots; ++s) {
        bool speaking = unit(rng) < 0.3f;
        for (std::int64_t f = 0; f < numFrames; ++f) {
            const float switchChance = speaking ? 0.15f : 0.08f;
            if (unit(rng) < switchChance) speaking = !speaking;
            float v = speaking ? 0.55f + 0.45f * unit(rng) : 0.45f * unit(rng);
            const float special = unit(rng);
            if (special < 0.02f)
                v = NaN;
            else if (special < 0.04f)
                v = 0.5f;
            out[static_cast<std::size_t>(f * slots + s)] = v;
        }
    }
    return out;
}

}  // namespace sonaveil::testing
