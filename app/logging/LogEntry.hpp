#pragma once
// One line of the application log, read back for display.
#include <chrono>
#include <string>

#include "logging/DebugLogLevel.hpp"

namespace parlowen {

struct LogEntry {
    // Timestamp text, level text, category and message joined with "|": equal lines share it.
    std::string id;
    std::chrono::system_clock::time_point timestamp;
    DebugLogLevel level = DebugLogLevel::debug;
    std::string category;
    std::string message;

    bool operator==(const LogEntry&) const = default;

    // The time of day as the log page shows and copies it: "HH:mm:ss.SSS", local time.
    static std::string displayTime(std::chrono::system_clock::time_point timestamp);
};

}  // namespace parlowen
