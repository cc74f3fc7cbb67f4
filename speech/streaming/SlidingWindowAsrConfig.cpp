/*
 * Holds the sliding-window recognizer's timing settings in seconds, offers preset and per-chunk
 * factories, and turns durations into 16 kHz sample counts. validate() rejects any duration that
 * is non-finite, negative or above 1e9 s, and any chunk shorter than one sample. The sample
 * accessors share toSamples(), which truncates toward zero. asrConfig() builds the model
 * configuration, using the TDT override set through withTdtConfig() when there is one.
 */
#include "sonaveil/streaming/SlidingWindowAsrConfig.hpp"

#include "sonaveil/streaming/SlidingWindowAsrError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonaveil {

namespace {

constexpr double kSampleRate = 16000.0;

// Validation refuses what cannot be a sample count; an unvalidated value reads as 0 or the
// nearest bound rather than converting out of range.
std::int64_t toSamples(double seconds) {
    // Truncates toward zero: 0.5 s gives 8000 samples, and 0.00003 s gives 0.48 and so 0. The
    // ±9.2e18 bounds lie just inside the int64 range, so the cast below stays in range.
    const double samples = seconds * kSampleRate;
    if (!std::isfinite(samples)) return 0;
    if (samples >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (samples <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(samples);
}

}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::longContext() {
    return {15.0, 2.0, 10.0, 2.0, 10.0, 0.85, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::shortContext() {
    return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::withChunk(double chunkSeconds,
                                                         double confirmationThreshold) {
    // The second value is half the chunk, capped at 1.0 s: a 1.5 s chunk gives 0.75 and a 4 s
    // chunk gives 1.0.
    return {chunkSeconds, std::min(0.5 * chunkSeconds, 1.0), 10.0, 2.0, 10.0, confirmationThreshold,
            std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::withTdtConfig(TdtConfig config) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = std::move(config);
    return copy;
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    // With no override, TdtConfig::defaultConfig() is used.
    return ASRConfig(16000, tdtConfig ? *tdtConfig : TdtConfig::defaultConfig(), 1024, 4, true,
                     480000, true, false);
}

std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return toSamples(chunkSeconds); }

std::int64_t SlidingWindowAsrConfig::leftContextSamples() const {
    return toSamples(leftContextSeconds);
}

std::int64_t SlidingWindowAsrConfig::rightContextSamples() const {
    return toSamples(rightContextSeconds);
}

void SlidingWindowAsrConfig::validate() const {
    // Checked in this order, so the error names the first bad duration.
    const struct {
        const char* name;
        double value;
    } durations[] = {{"chunkSeconds", chunkSeconds},
                     {"hypothesisChunkSeconds", hypothesisChunkSeconds},
                     {"leftContextSeconds", leftContextSeconds},
                     {"rightContextSeconds", rightContextSeconds},
                     {"minContextForConfirmation", minContextForConfirmation}};
    // At the 1e9 s cap a duration is 1.6e13 samples, far below the int64 limit.
    for (const auto& duration : durations) {
        // Bounded so the sample counts fit comfortably in 64 bits.
        if (!std::isfinite(duration.value) || duration.value < 0 || duration.value > 1e9) {
            throw SlidingWindowAsrError::invalidConfiguration(
                std::string(duration.name) + " must be a finite, non-negative number of seconds");
        }
    }
    if (!std::isfinite(confirmationThreshold)) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "confirmationThreshold must be a finite number");
    }
    // A centre of zero samples would never move the windows forward.
    if (chunkSamples() < 1) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "chunkSeconds must cover at least one sample");
    }
}

}  // namespace sonaveil
