#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonaveil {

// Encodes float samples as a complete mono 16-bit PCM WAV file, peak-normalised to full scale.
struct AudioWAV {
    // Largest sample count whose data size still fits the 32-bit RIFF size fields.
    static constexpr std::uint64_t kMaxSamples = (0xFFFFFFFFULL - 36) / 2;

    // The file bytes: a 44-byte header followed by the samples. Throws std::invalid_argument
    // for more than kMaxSamples samples or a rate that is negative, not a number, or so large
    // that the byte rate (2 × rate) no longer fits its 32-bit field.
    static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate);
};

}  // namespace sonaveil
