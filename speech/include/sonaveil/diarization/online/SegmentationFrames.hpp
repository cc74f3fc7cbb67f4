#pragma once
#include <vector>

namespace sonaveil {

// Per-frame activity of the local speakers, indexed [batch][frame][local speaker].
using SegmentationFrames = std::vector<std::vector<std::vector<float>>>;

}  // namespace sonaveil
