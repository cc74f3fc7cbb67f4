#pragma once
// Plausibility checks of the online diarizer: is a recording long and loud enough, is a speaker
// embedding usable. Stateless; samples are taken to be 16 kHz.
#include <span>
#include <vector>

#include "sonaveil/diarization/online/AudioValidationResult.hpp"

namespace sonaveil {

struct AudioValidation {
    static AudioValidationResult validateAudio(std::span<const float> samples);
    // Non-empty, every value finite, Euclidean norm above 0.1.
    static bool validateEmbedding(const std::vector<float>& embedding);
    // Root mean square accumulated in float; 0 for no samples.
    static float calculateRMS(std::span<const float> samples);
};

}  // namespace sonaveil
