#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/asr/ASRPerformanceMetrics.hpp"
#include "sonaveil/asr/TokenTiming.hpp"

namespace sonaveil {

// The result of one transcription. Serialises as a JSON object whose keys are the field names;
// absent optional fields are left out.
struct ASRResult {
    std::string text;
    float confidence = 0.0f;
    double duration = 0.0;
    double processingTime = 0.0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Seconds of audio per second of processing, in single precision (infinite for a zero
    // processing time, NaN when both are zero).
    float rtfx() const;

    // A copy with new text and term lists; timings and figures are kept as they are.
    ASRResult replacingText(std::string newText,
                            std::optional<std::vector<std::string>> detectedTerms,
                            std::optional<std::vector<std::string>> appliedTerms) const;

    std::string toJson() const;
    // Throws DecodingError for malformed text, a missing required key or a mistyped value.
    static ASRResult fromJson(std::string_view json);

    bool operator==(const ASRResult&) const = default;
};

// The same keyed form for the nested records on their own.
std::string toJson(const TokenTiming& timing);
TokenTiming tokenTimingFromJson(std::string_view json);
std::string toJson(const ASRPerformanceMetrics& metrics);
ASRPerformanceMetrics performanceMetricsFromJson(std::string_view json);

}  // namespace sonaveil
