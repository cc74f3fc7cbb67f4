// Speech-start and speech-end events for audio fed one chunk at a time.
#include <cmath>

#include "sonaveil/streaming/vad/VadManager.hpp"

namespace sonaveil {

// Runs the model on one chunk and returns the next state, which the caller must pass to the
// following call; at most one event is emitted per chunk.
VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk,
                                                  const VadStreamState& state,
                                                  const VadSegmentationConfig& config,
                                                  bool returnSeconds, int timeResolution) {
    const VadResult step = processChunk(chunk, state.modelState);
    const float q = step.probability;
    const auto n = static_cast<std::int64_t>(chunk.size());

    VadStreamResult result;
    result.probability = q;
    // The incoming state is copied, and only the copy changes.
    result.state = state;
    result.state.modelState = step.outputState;
    result.state.processedSamples = state.processedSamples + n;
    const std::int64_t processed = result.state.processedSamples;

    const float threshold = config.speechThreshold(config_.defaultThreshold);
    const float negative = config.effectiveNegativeThreshold(threshold);
    const auto pad = static_cast<std::int64_t>(config.speechPadding() * sampleRate);
    const auto minSilence = static_cast<std::int64_t>(config.minSilenceDuration() * sampleRate);

    std::optional<VadStreamEvent> event;
    VadStreamState& next = result.state;
    // A chunk at or above threshold cancels any pending end, while a chunk between the thresholds
    // changes nothing.
    if (q >= threshold) {
        next.tempEndSample.reset();
        if (!state.triggered) {
            next.triggered = true;
            // The start is reported at the start of this chunk minus padding, floored at 0.
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart,
                                   std::max<std::int64_t>(0, state.processedSamples - pad),
                                   {}};
        }
    } else if (q < negative && state.triggered) {
        // The pending end is the end of the first silent chunk. It fires once processed samples
        // pass it by minSilence, which happens on that same chunk when minSilence is 0.
        if (!next.tempEndSample) next.tempEndSample = processed;
        if (processed - *next.tempEndSample >= minSilence) {
            // Reported at the pending end plus padding, less this chunk's length.
            event = VadStreamEvent{VadStreamEvent::Kind::speechEnd,
                                   std::max<std::int64_t>(0, *next.tempEndSample + pad - n),
                                   {}};
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }
    if (event && returnSeconds) {
        // Rounds seconds to timeResolution decimals: 0.7715625 s at resolution 2 becomes 0.77.
        const double scale = std::pow(10.0, timeResolution);
        event->time =
            std::round(static_cast<double>(event->sampleIndex) / sampleRate * scale) / scale;
    }
    result.event = event;
    return result;
}

}  // namespace sonaveil
