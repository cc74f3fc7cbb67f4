#include "sonaveil/foundation/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonaveil {
namespace {

// Little-endian writers into a buffer whose size is already fixed.
void putU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putTag(std::uint8_t* at, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(tag[i]);
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate) {
    if (samples.size() > kMaxSamples) {
        throw std::invalid_argument("Too many samples for a WAV file");
    }
    // The byte rate field holds 2 × rate, so the rate must stay below 2^31.
    if (!(sampleRate >= 0.0) || sampleRate >= 2147483648.0) {
        throw std::invalid_argument("Sample rate out of range for a WAV file");
    }

    // NaN propagates into the peak, in which case the samples are written unscaled.
    float peak = 0.0f;
    for (const float x : samples) {
        const float magnitude = std::fabs(x);
        if (std::isnan(magnitude) || magnitude > peak) peak = magnitude;
        if (std::isnan(peak)) break;
    }
    const bool scale = !samples.empty() && peak > 0.0f;

    // Header and samples in one buffer reserved up front, 2 bytes per sample.
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out(44 + std::size_t{dataBytes});
    std::uint8_t* header = out.data();
    putTag(header, "RIFF");
    putU32(header + 4, 36 + dataBytes);
    putTag(header + 8, "WAVE");
    putTag(header + 12, "fmt ");
    putU32(header + 16, 16);
    putU16(header + 20, 1);
    putU16(header + 22, 1);
    putU32(header + 24, static_cast<std::uint32_t>(sampleRate));
    putU32(header + 28, static_cast<std::uint32_t>(sampleRate * 2.0));
    putU16(header + 32, 2);
    putU16(header + 34, 16);
    putTag(header + 36, "data");
    putU32(header + 40, dataBytes);

    std::uint8_t* cursor = out.data() + 44;
    for (float x : samples) {
        if (scale) x = x / peak;
        float v = 32767.0f;
        if (x < 1.0f) v = std::max(x, -1.0f) * 32767.0f;
        putU16(cursor, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
        cursor += 2;
    }
    return out;
}

}  // namespace sonaveil
