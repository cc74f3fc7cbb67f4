/*
 * Averages a tap buffer's channels into one mono vector and measures the largest absolute sample.
 */
#include "audio/Mixdown.hpp"

#include <algorithm>
#include <cmath>

namespace platform::audio {

void mixToMono(const PcmBuffer& buffer, std::vector<float>& out) {
    const size_t n = buffer.frameLength;
    const size_t c = buffer.channels.size();
    out.assign(n, 0.0f);
    // With no frames or no channels, out ends up empty or all zeros.
    if (n == 0 || c == 0) return;
    if (c == 1) {
        std::copy_n(buffer.channels[0], n, out.begin());
        return;
    }
    for (size_t ch = 0; ch < c; ++ch) {
        const float* src = buffer.channels[ch];
        for (size_t i = 0; i < n; ++i) out[i] += src[i];
    }
    const float count = static_cast<float>(c);
    // Example: the stereo frame (0.2, 0.6) gives 0.8 / 2 = 0.4.
    for (float& v : out) v /= count;
}

float peakLevel(std::span<const float> samples) {
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    return peak;
}

}  // namespace platform::audio
