#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

// Writes log lines to standard error. Keeps no state between calls.
class LogConsole {
  public:
    // "[HH:mm:ss.SSS] [LABEL] [Sonaveil.<category>] <message>\n", local time.
    static void write(AppLogger::Level level, std::string_view category, std::string_view message);

    static std::string formatLine(AppLogger::Level level, std::string_view category,
                                  std::string_view message,
                                  std::chrono::system_clock::time_point time);
    static const char* label(AppLogger::Level level) noexcept;
};

}  // namespace sonaveil
