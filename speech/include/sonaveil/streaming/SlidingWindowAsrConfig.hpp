#pragma once
// Window geometry and confirmation thresholds of the sliding-window transcriber.
#include "sonaveil/asr/ASRConfig.hpp"
#include "sonaveil/asr/TdtConfig.hpp"

#include <cstdint>
#include <optional>

namespace sonaveil {

struct SlidingWindowAsrConfig {
    double chunkSeconds = 15.0;
    double hypothesisChunkSeconds = 2.0;
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;
    std::optional<TdtConfig> tdtConfig;

    static SlidingWindowAsrConfig longContext();
    static SlidingWindowAsrConfig shortContext();
    static SlidingWindowAsrConfig withChunk(double chunkSeconds, double confirmationThreshold);

    SlidingWindowAsrConfig withTdtConfig(TdtConfig config) const;
    ASRConfig asrConfig() const;

    // Durations as sample counts at 16 kHz, truncated toward zero.
    std::int64_t chunkSamples() const;
    std::int64_t leftContextSamples() const;
    std::int64_t rightContextSamples() const;

    // Throws SlidingWindowAsrError (invalidConfiguration) for durations that are not finite or
    // negative, or a centre shorter than one sample.
    void validate() const;
};

}  // namespace sonaveil
