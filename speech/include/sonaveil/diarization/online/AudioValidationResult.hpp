#pragma once

#include <string>
#include <vector>

namespace sonaveil {

// What the audio check found: one readable text per problem, none when the audio is usable.
struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0.0f;
    std::vector<std::string> issues;
};

}  // namespace sonaveil
