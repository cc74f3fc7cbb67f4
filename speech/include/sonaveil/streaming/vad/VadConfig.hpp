#pragma once

#include "ml/ModelConfiguration.hpp"

namespace sonaveil {

// Settings of a voice-activity detector, fixed when it is made.
struct VadConfig {
    // A chunk whose speech probability is at or above this counts as voice active.
    float defaultThreshold = 0.85f;
    // Carried along; nothing changes behaviour on it.
    bool debugMode = false;
    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }
    bool operator==(const VadConfig&) const = default;
};

}  // namespace sonaveil
