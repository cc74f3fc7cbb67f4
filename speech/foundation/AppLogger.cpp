/*
 * Sends log messages to the platform system log and, from warning upward, also to LogConsole.
 * Loggers built with only a category take the process-wide default subsystem. That value is held
 * under a mutex so any thread can read or replace it, and a change affects only loggers
 * constructed afterwards.
 */
#include "sonaveil/foundation/AppLogger.hpp"

#include <mutex>

#include "sonaveil/foundation/LogConsole.hpp"

namespace sonaveil {
namespace {

struct DefaultSubsystem {
    std::mutex mutex;
    std::string value = "com.veltrion";
};

DefaultSubsystem& defaultSubsystemState() {
    static DefaultSubsystem state;
    return state;
}

SystemLogType systemTypeOf(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug:
            return SystemLogType::debug;
        case AppLogger::Level::info:
            return SystemLogType::info;
        case AppLogger::Level::notice:
            return SystemLogType::defaultType;
        case AppLogger::Level::warning:
        // Warning and error both map to the system error type, so the system log does not tell
        // them apart.
        case AppLogger::Level::error:
            return SystemLogType::error;
        case AppLogger::Level::fault:
            return SystemLogType::fault;
    }
    return SystemLogType::defaultType;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
    // Only raw values 0 through 5 are cast to Level; anything else yields an empty result.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

std::string AppLogger::defaultSubsystem() {
    auto& state = defaultSubsystemState();
    std::lock_guard lock(state.mutex);
    return state.value;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    auto& state = defaultSubsystemState();
    std::lock_guard lock(state.mutex);
    state.value = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      systemLog_(SystemLog::current()) {}

void AppLogger::log(Level level, std::string_view message) const {
    const SystemLogType type = systemTypeOf(level);
    // A missing system log or a disabled type skips only that sink; the console write below still
    // happens.
    if (systemLog_ && systemLog_->isEnabled(type)) {
        systemLog_->write(subsystem_, category_, type, message);
    }
    if (level >= Level::warning) LogConsole::write(level, category_, message);
}

}  // namespace sonaveil
