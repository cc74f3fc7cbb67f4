#pragma once
// What the sliding-window transcriber publishes for each processed window.
#include <chrono>
#include <string>
#include <vector>

#include "sonaveil/asr/TokenTiming.hpp"

namespace sonaveil {

struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0.0f;
    std::chrono::system_clock::time_point timestamp;
    // The window's tokens after the seam's repeats were removed.
    std::vector<int> tokenIds;
    // Start and end times in seconds since the stream began.
    std::vector<TokenTiming> tokenTimings;

    std::vector<std::string> tokens() const {
        std::vector<std::string> out;
        out.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings) out.push_back(timing.token);
        return out;
    }
};

}  // namespace sonaveil
