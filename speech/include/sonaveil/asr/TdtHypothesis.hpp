#pragma once

#include <optional>
#include <vector>

#include "sonaveil/asr/TdtDecoderState.hpp"

namespace sonaveil {

// The result of one decode call. The four lists always have the same length.
struct TdtHypothesis {
    float score = 0.0f;
    std::vector<int> ySequence;
    // The state as the call found it (predictorOutput absent when the call primed the decoder).
    std::optional<TdtDecoderState> decState;
    std::vector<int> timestamps;  // global encoder frame of each token
    std::vector<int> tokenDurations;
    std::vector<float> tokenConfidences;
    std::optional<int> lastToken;
};

}  // namespace sonaveil
