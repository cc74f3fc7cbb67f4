#pragma once

#include <optional>
#include <vector>

namespace sonaveil {

// One answer of the joint model: the token, its probability, the duration bin and, when asked
// for, the top-K candidates.
struct JointDecisionOutput {
    int token = 0;
    float probability = 0.0f;
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

}  // namespace sonaveil
