#pragma once
// What the two offline model stages share: the timing summary on standard error (so a run can be
// profiled without a log viewer) and reading model outputs whatever their element type.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/MultiArray.hpp"

namespace sonaveil::offline_detail {

// Writes "[Profiling] " + message + a newline to standard error; a failed write is logged at
// warning level through a process-wide logger of the given category.
void writeProfilingLine(const std::string& category, const std::string& message);

// A duration in milliseconds, as the summaries print them.
inline double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The first `count` elements of an output in row-major order as floats, through its own element
// type and strides. Throws OfflineDiarizationError::processingFailed naming the output and its
// shape when it holds fewer.
std::vector<float> readFloats(const platform::ml::MultiArray& array, std::int64_t count,
                              const std::string& outputName);

// A shape as a list literal, "[1, 589, 7]".
std::string shapeList(const platform::ml::Shape& shape);

}  // namespace sonaveil::offline_detail
