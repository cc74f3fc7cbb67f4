#include "sonaveil/asr/ASRPerformanceMetrics.hpp"

#include <cstdio>

namespace sonaveil {
namespace {

std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime);
    text += "s\n- Encoder: " + format("%.3f", encoderTime);
    text += "s\n- Decoder: " + format("%.3f", decoderTime);
    text += "s\n- Total: " + format("%.3f", totalProcessingTime);
    text += "s\n- RTFx: " + format("%.1f", rtfx);
    text += "x real-time\n- Peak Memory: " + format("%.1f", peakMemoryMB);
    text += " MB\n- GPU Utilization: ";
    text += gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A");
    return text;
}

}  // namespace sonaveil
