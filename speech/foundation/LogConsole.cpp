/*
 * Formats log lines as "[HH:MM:SS.mmm] [LEVEL] [Sonaveil.category] message" in local time. It
 * writes each line to standard error with raw write calls, outside stdio's buffering, and retries
 * until every byte is written or an error other than EINTR stops it.
 */
#include "sonaveil/foundation/LogConsole.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sonaveil {

const char* LogConsole::label(AppLogger::Level level) noexcept {
    switch (level) {
        case AppLogger::Level::debug:
            return "DEBUG";
        case AppLogger::Level::info:
            return "INFO";
        case AppLogger::Level::notice:
            return "NOTICE";
        case AppLogger::Level::warning:
            return "WARN";
        case AppLogger::Level::error:
            return "ERROR";
        case AppLogger::Level::fault:
            return "FAULT";
    }
    // Reached only for a level value outside the listed enumerators.
    return "INFO";
}

std::string LogConsole::formatLine(AppLogger::Level level, std::string_view category,
                                   std::string_view message,
                                   std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const std::time_t whole = system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&whole, &local);
    const auto sinceEpoch = time.time_since_epoch();
    // The milliseconds are what remains after whole seconds: 12.345 s after the epoch gives 345.
    auto millis =
        duration_cast<milliseconds>(sinceEpoch - duration_cast<seconds>(sinceEpoch)).count();
    if (millis < 0) millis += 1000;  // times before 1970 round toward the earlier second
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));

    std::string line;
    // The 40 bytes cover the brackets, the time stamp, the longest label, the "Sonaveil." prefix
    // and the newline.
    line.reserve(40 + category.size() + message.size());
    line += '[';
    line += stamp;
    line += "] [";
    line += label(level);
    line += "] [Sonaveil.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void LogConsole::write(AppLogger::Level level, std::string_view category,
                       std::string_view message) {
    const std::string line = formatLine(level, category, message, std::chrono::system_clock::now());
    const char* data = line.data();
    std::size_t left = line.size();
    // write may take fewer bytes than asked, so the loop moves past what was written and sends the
    // rest.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            // The failure is reported on stdout because stderr itself failed, and the rest of the
            // line is dropped.
            std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
            std::fflush(stdout);
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace sonaveil
