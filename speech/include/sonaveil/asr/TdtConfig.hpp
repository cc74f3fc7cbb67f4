/*
 * Settings of the TDT greedy decoder, with one shared default instance and field-by-field
 * equality.
 */
#pragma once

#include <vector>

namespace sonaveil {

// Settings of the TDT greedy decoder.
struct TdtConfig {
    bool includeTokenDuration = true;
    int maxSymbolsPerStep = 10;
    std::vector<int> durationBins = {0, 1, 2, 3, 4};
    // The v2 and 110M model sets use 1024 instead (TdtDecoderV2::blankId).
    int blankId = 8192;
    int boundarySearchFrames = 20;
    int maxTokensPerChunk = 150;
    int consecutiveBlankLimit = 5;

    static const TdtConfig& defaultConfig();

    // Compares every field, durationBins element by element.
    bool operator==(const TdtConfig&) const = default;
};

}  // namespace sonaveil
