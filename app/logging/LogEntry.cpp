/*
 * Formats a log timestamp as the local time of day with milliseconds, the form the log page shows.
 */
#include "logging/LogEntry.hpp"

#include <ctime>

#include <fmt/format.h>

namespace parlowen {

std::string LogEntry::displayTime(std::chrono::system_clock::time_point timestamp) {
    using namespace std::chrono;
    const auto ms = time_point_cast<milliseconds>(timestamp);
    auto secs = time_point_cast<seconds>(ms);
    // time_point_cast truncates toward zero, so before 1970 secs can land after ms. For example,
    // -300 ms gives secs 0; stepping back makes secs -1 s and millis 700, keeping millis within
    // 0..999.
    if (secs > ms) secs -= seconds(1);  // floor for times before 1970
    const auto millis = (ms - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm local{};
    localtime_r(&t, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                       millis);
}

}  // namespace parlowen
