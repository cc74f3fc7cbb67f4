#pragma once
// The caller-held state and the answers of chunk-by-chunk voice-activity streaming.
#include <cstdint>
#include <optional>

#include "sonaveil/streaming/vad/VadState.hpp"

namespace sonaveil {

struct VadStreamState {
    VadState modelState;
    // Speech is in progress.
    bool triggered = false;
    // For a pending silence inside speech: the processed-sample count at the end of its first
    // silent chunk.
    std::optional<std::int64_t> tempEndSample;
    // Samples fed so far.
    std::int64_t processedSamples = 0;

    static VadStreamState initial() { return {}; }
    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    // Absolute sample position at 16 kHz.
    std::int64_t sampleIndex = 0;
    // Seconds, present only when the caller asked for them.
    std::optional<double> time;

    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0.0f;
};

}  // namespace sonaveil
