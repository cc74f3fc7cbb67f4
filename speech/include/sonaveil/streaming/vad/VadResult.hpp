#pragma once

#include "sonaveil/streaming/vad/VadState.hpp"

namespace sonaveil {

// The voice-activity verdict on one chunk.
struct VadResult {
    float probability = 0.0f;
    bool isVoiceActive = false;
    // Seconds spent on the chunk, from shaping it to copying the model's outputs.
    double processingTime = 0.0;
    // The state to pass with the next chunk.
    VadState outputState;
};

}  // namespace sonaveil
