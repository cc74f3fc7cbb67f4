#pragma once
// The Qwen3 recogniser's loggers (subsystem "Sonaveil", one category per component) and the
// fixed-point numbers of its log lines.
#include <chrono>
#include <string>

#include "foundation/NumberText.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil::qwen3 {

inline const AppLogger& modelsLogger() {
    static const AppLogger instance("Sonaveil", "Qwen3AsrModels");
    return instance;
}
inline const AppLogger& managerLogger() {
    static const AppLogger instance("Sonaveil", "Qwen3AsrManager");
    return instance;
}
inline const AppLogger& streamingLogger() {
    static const AppLogger instance("Sonaveil", "Qwen3StreamingManager");
    return instance;
}

// The value with `decimals` digits after the point ("%.2f").
using detail::fixed;

// Seconds on the monotonic clock, for the timings of the log.
inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace sonaveil::qwen3
