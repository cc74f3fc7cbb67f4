#pragma once

#include <optional>
#include <string>

namespace sonaveil {

// Stage timings of one transcription.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0.0;
    double encoderTime = 0.0;
    double decoderTime = 0.0;
    double totalProcessingTime = 0.0;
    float rtfx = 0.0f;
    float peakMemoryMB = 0.0f;
    std::optional<float> gpuUtilization;

    // A multi-line text of the figures, without a trailing newline.
    std::string summary() const;

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

}  // namespace sonaveil
