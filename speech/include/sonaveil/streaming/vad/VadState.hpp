#pragma once

#include <vector>

namespace sonaveil {

// The recurrent state carried from one voice-activity chunk to the next.
struct VadState {
    static constexpr int stateSize = 128;
    static constexpr int contextSize = 64;

    std::vector<float> hiddenState = std::vector<float>(stateSize, 0.0f);
    std::vector<float> cellState = std::vector<float>(stateSize, 0.0f);
    // The last samples of the previous shaped chunk.
    std::vector<float> context = std::vector<float>(contextSize, 0.0f);

    static VadState initial() { return {}; }
    bool operator==(const VadState&) const = default;
};

}  // namespace sonaveil
