#pragma once

#include <string>

namespace sonaveil {

// One emitted token with its time span in seconds and its probability.
struct TokenTiming {
    std::string token;
    int tokenId = 0;
    double startTime = 0.0;
    double endTime = 0.0;
    float confidence = 0.0f;

    bool operator==(const TokenTiming&) const = default;
};

}  // namespace sonaveil
