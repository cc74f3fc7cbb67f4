/*
 * Renders the performance metrics as a multi-line text report.
 */
#include "sonaveil/asr/ASRPerformanceMetrics.hpp"

#include "foundation/NumberText.hpp"

namespace sonaveil {
namespace {

using detail::formatNumber;
constexpr auto format = formatNumber;

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    // Each append closes the previous value with its unit and opens the next label; an encoderTime
    // of 0.25 shows as "- Encoder: 0.250s".
    std::string text = "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime);
    text += "s\n- Encoder: " + format("%.3f", encoderTime);
    text += "s\n- Decoder: " + format("%.3f", decoderTime);
    text += "s\n- Total: " + format("%.3f", totalProcessingTime);
    text += "s\n- RTFx: " + format("%.1f", rtfx);
    text += "x real-time\n- Peak Memory: " + format("%.1f", peakMemoryMB);
    text += " MB\n- GPU Utilization: ";
    // An absent GPU figure prints N/A; "%%" yields a literal percent sign after the value.
    text += gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A");
    return text;
}

}  // namespace sonaveil
