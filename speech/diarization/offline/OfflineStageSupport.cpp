/*
 * Shared helpers for the offline stages: a profiling line goes to standard error and falls back to
 * a cached per-category logger only when the write or flush fails, and model outputs are copied
 * into float vectors after a bounds check, directly when the data is contiguous float32.
 */
#include "diarization/offline/OfflineStageSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil::offline_detail {

void writeProfilingLine(const std::string& category, const std::string& message) {
    const std::string line = "[Profiling] " + message + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stderr) == line.size() && std::fflush(stderr) == 0) {
        return;
    }
    // errno is read right after the failed write or flush, before the mutex, map and logger calls
    // that could change it.
    const std::string reason = std::strerror(errno);
    static std::mutex mutex;
    // One logger per category is built on its first failure and reused afterwards; the mutex
    // guards the map across threads.
    static std::map<std::string, AppLogger> loggers;
    std::lock_guard lock(mutex);
    auto found = loggers.find(category);
    if (found == loggers.end()) found = loggers.emplace(category, AppLogger(category)).first;
    found->second.warning("Failed to write profiling log: " + reason);
}

std::vector<float> readFloats(const platform::ml::MultiArray& array, std::int64_t count,
                              const std::string& outputName) {
    if (count < 0 || array.count() < count) {
        throw OfflineDiarizationError::processingFailed(
            outputName + " output of shape " + shapeList(array.shape()) + " holds " +
            std::to_string(array.count()) + " values, expected " + std::to_string(count));
    }
    std::vector<float> out(static_cast<std::size_t>(count));
    // Only contiguous float32 storage takes the block copy; any other layout is read element by
    // element through value(i), which converts from the element type.
    if (array.dataType() == platform::ml::MultiArrayDataType::float32 && array.isContiguous()) {
        std::copy_n(array.dataAs<float>(), out.size(), out.begin());
    } else {
        for (std::int64_t i = 0; i < count; ++i) {
            out[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
        }
    }
    return out;
}

std::string shapeList(const platform::ml::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace sonaveil::offline_detail
