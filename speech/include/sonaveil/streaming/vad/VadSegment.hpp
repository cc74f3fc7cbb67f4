#pragma once

#include <cstdint>

namespace sonaveil {

// A stretch of speech, in seconds from the start of the recording.
struct VadSegment {
    double startTime = 0.0;
    double endTime = 0.0;

    std::int64_t startSample(int sampleRate = 16000) const;
    std::int64_t endSample(int sampleRate = 16000) const;
    double duration() const { return endTime - startTime; }
    std::int64_t sampleCount(int sampleRate = 16000) const;

    bool operator==(const VadSegment&) const = default;
};

}  // namespace sonaveil
