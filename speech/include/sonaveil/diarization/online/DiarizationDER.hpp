#pragma once
// Diarization error rate of a hypothesis against a reference on a fixed frame grid, with a
// forgiveness collar around reference boundaries and an optimal one-to-one speaker mapping.
#include <map>
#include <string>
#include <vector>

namespace sonaveil {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0.0;
    double end = 0.0;

    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0.0;
    double confusion = 0.0;
    double falseAlarm = 0.0;
    double miss = 0.0;
    // Speaker-seconds: overlapping reference speakers each count.
    double totalRefSpeech = 0.0;
    // Hypothesis label -> the reference label it was mapped to.
    std::map<std::string, std::string> mapping;
};

namespace DiarizationDER {

// Throws std::invalid_argument, before any work, for a frame step that is not positive and
// finite, a collar that is negative or NaN, a time that is not finite, or a grid of more than
// 10^8 frames.
DERResult compute(const std::vector<DERSpeakerSegment>& ref,
                  const std::vector<DERSpeakerSegment>& hyp, double frameStep, double collar);

// Minimum-cost assignment of rows to columns of a square cost matrix (row-major, n x n); the
// column of each row. Ties go to the lowest column index.
std::vector<std::size_t> hungarianAssignment(const std::vector<long long>& cost, std::size_t n);

inline constexpr double maxFrames = 1e8;

}  // namespace DiarizationDER
}  // namespace sonaveil
