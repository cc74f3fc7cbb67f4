/*
 * Builds a LogSink that maps each sink level to the matching debug log level and hands the line to
 * the process-wide DebugLogger.
 */
#include "logging/LogSink.hpp"

#include "logging/DebugLogger.hpp"

namespace parlowen {

LogSink debugLogSink() {
    return [](LogSinkLevel level, const std::string& category, const std::string& message) {
        // info is the value kept if a level outside the four listed cases reaches the switch.
        DebugLogLevel mapped = DebugLogLevel::info;
        switch (level) {
            case LogSinkLevel::debug: mapped = DebugLogLevel::debug; break;
            case LogSinkLevel::info: mapped = DebugLogLevel::info; break;
            case LogSinkLevel::warning: mapped = DebugLogLevel::warning; break;
            case LogSinkLevel::error: mapped = DebugLogLevel::error; break;
        }
        DebugLogger::shared().log(mapped, category, message);
    };
}

}  // namespace parlowen
