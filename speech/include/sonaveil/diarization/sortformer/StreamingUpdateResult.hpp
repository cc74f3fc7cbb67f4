#pragma once
// The predictions of one chunk after the streaming update: its core frames (confirmed, never
// revised) and its right-context frames (tentative, predicted again by the next chunk).
#include <cstdint>
#include <vector>

namespace sonaveil {

struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = 4;

    std::int64_t confirmedFrameCount() const noexcept {
        return static_cast<std::int64_t>(confirmed.size()) / numSpeakers;
    }
    std::int64_t tentativeFrameCount() const noexcept {
        return static_cast<std::int64_t>(tentative.size()) / numSpeakers;
    }
};

}  // namespace sonaveil
