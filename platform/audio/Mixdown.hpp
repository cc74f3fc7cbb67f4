#pragma once
// Channel mix-down and peak level of tap buffers.
#include <span>
#include <vector>

#include "audio/CaptureEngine.hpp"

namespace platform::audio {

// The arithmetic mean of all channels per frame (a copy for one channel). Replaces out.
void mixToMono(const PcmBuffer& buffer, std::vector<float>& out);

// The largest absolute sample value; 0 for no samples.
float peakLevel(std::span<const float> samples);

}  // namespace platform::audio
