#pragma once
// The comparison of three chunk plans over the first chunks of a long recording, and the choice
// between them.
#include <string>
#include <vector>

#include "sonaveil/asr/TimedToken.hpp"

namespace sonaveil {

struct DualDecodeStatistics {
    // A: quiet-point starts; B: quiet-point starts with warm-up prefixes; C: the fixed grid.
    enum class Plan { a, b, c };
    using ChunkTokens = std::vector<TimedToken>;

    int countA = 0;
    int countB = 0;
    int countC = 0;
    // Mean token confidence; negative infinity without tokens.
    float meanA = 0.0f;
    float meanB = 0.0f;
    float meanC = 0.0f;
    float ratioBA = 1.0f;
    float ratioCA = 1.0f;
    // Share of A's tokens with a partner in C (same id, at most toleranceFrames apart, same
    // probe chunk).
    float agreementC = 1.0f;

    // From the probe chunks of the three plans (chunk j of each plan at index j).
    static DualDecodeStatistics from(const std::vector<ChunkTokens>& a,
                                     const std::vector<ChunkTokens>& b,
                                     const std::vector<ChunkTokens>& c, int toleranceFrames);

    Plan choose() const;
    // "[dual-decode probe] A=(n=..., conf=...) ... -> X"
    std::string report(Plan chosen) const;
};

}  // namespace sonaveil
