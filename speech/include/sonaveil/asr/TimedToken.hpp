#pragma once

namespace sonaveil {

// One decoded token of a chunk: vocabulary id, encoder frame counted from the start of the
// recording (1280 samples, 80 ms each), confidence and duration in frames.
struct TimedToken {
    int token = 0;
    int timestamp = 0;
    float confidence = 0.0f;
    int duration = 0;

    bool operator==(const TimedToken&) const = default;
};

}  // namespace sonaveil
