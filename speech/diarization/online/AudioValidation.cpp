/*
 * Checks raw 16 kHz samples for length, emptiness and loudness, and speaker embeddings for finite
 * values and a non-trivial norm.
 */
#include "sonaveil/diarization/online/AudioValidation.hpp"

#include <cmath>

namespace sonaveil {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    // At 16000 samples per second, 8000 samples are 0.5 s and fail the length check.
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f)
        result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    // Too quiet always invalidates; otherwise any earlier issue does. Empty input collects all
    // three issues, since its RMS is 0.
    if (calculateRMS(samples) < 0.01f) {
        result.issues.emplace_back("Audio too quiet or silent");
        result.isValid = false;
    } else {
        result.isValid = result.issues.empty();
    }
    return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) {
    if (embedding.empty()) return false;
    float sumOfSquares = 0.0f;
    for (float v : embedding) {
        if (!std::isfinite(v)) return false;
        sumOfSquares += v * v;
    }
    // Example: 256 values of 0.005 have norm 0.08 and are rejected.
    return std::sqrt(sumOfSquares) > 0.1f;
}

float AudioValidation::calculateRMS(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sumOfSquares = 0.0f;
    for (float v : samples) sumOfSquares += v * v;
    return std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
}

}  // namespace sonaveil
