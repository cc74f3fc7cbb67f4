/*
 * Builds the timeline's validation errors. Each named factory fills in a kind and the counts it
 * concerns. The constructor turns those into the runtime_error message through describe and also
 * keeps the raw numbers in fields, so callers can inspect them without parsing text. The two
 * misalignment kinds have no frame count, so their factories store 0 there.
 */
#include "sonaveil/diarization/timeline/DiarizerTimelineError.hpp"

namespace sonaveil {
namespace {

// Picks one message per kind. frameCount is read only for the frame-count mismatch: count 30,
// frameCount 4 and numSpeakers 4 print as 30 against the finalized frame count (4) times the
// speaker count (4).
std::string describe(DiarizerTimelineError::Kind kind, std::int64_t count, std::int64_t frameCount,
                     std::int64_t numSpeakers) {
    using Kind = DiarizerTimelineError::Kind;
    switch (kind) {
        case Kind::misalignedFinalizedPredictions:
            return "The number of finalized predictions (" + std::to_string(count) +
                   ") isn't a multiple of the speaker count (" + std::to_string(numSpeakers) + ").";
        case Kind::misalignedTentativePredictions:
            return "The number of tentative predictions (" + std::to_string(count) +
                   ") isn't a multiple of the speaker count (" + std::to_string(numSpeakers) + ").";
        case Kind::mismatchedFinalizedFrameCount:
            return "The number of finalized predictions (" + std::to_string(count) +
                   ") doesn't match the chunk's finalized frame count (" +
                   std::to_string(frameCount) + ") times the speaker count (" +
                   std::to_string(numSpeakers) + ").";
    }
    // Reached only when kind holds a value outside the listed enumerators, which gives an empty
    // message.
    return {};
}

}  // namespace

DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t frameCount,
                                             std::int64_t numSpeakers)
    : std::runtime_error(describe(kind, count, frameCount, numSpeakers)),
      kind_(kind),
      count_(count),
      frameCount_(frameCount),
      numSpeakers_(numSpeakers) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(
    std::int64_t count, std::int64_t numSpeakers) {
    // The braced return goes through the four-argument constructor, with 0 filling the frame count
    // that this kind leaves unused.
    return {Kind::misalignedFinalizedPredictions, count, 0, numSpeakers};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(
    std::int64_t count, std::int64_t numSpeakers) {
    return {Kind::misalignedTentativePredictions, count, 0, numSpeakers};
}

DiarizerTimelineError DiarizerTimelineError::mismatchedFinalizedFrameCount(
    std::int64_t count, std::int64_t frameCount, std::int64_t numSpeakers) {
    return {Kind::mismatchedFinalizedFrameCount, count, frameCount, numSpeakers};
}

}  // namespace sonaveil
