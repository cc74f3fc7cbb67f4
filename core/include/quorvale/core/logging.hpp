#pragma once
// Log forwarding: one process-wide facade whose records reach the application's LogCallback
// once init_logging has installed the forwarder. Before that, no record is even formatted.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvale::core {

// Most severe first.
enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

class LogCallback {
  public:
    virtual ~LogCallback() = default;
    // May be called from any thread at the same time.
    virtual void log(LogLevel level, std::string target, std::string message) = 0;
};

// Installs the forwarder once per process; a second call fails with
// InternalError "Logging already initialized".
void init_logging(std::shared_ptr<LogCallback> callback, LogLevel min_level);
bool is_logging_initialized();

namespace logging {

// Ceiling: the least severe level that is created at all; -1 while logging is not installed.
extern std::atomic<int> g_ceiling;

inline bool enabled(LogLevel level) noexcept {
    return static_cast<int>(level) <= g_ceiling.load(std::memory_order_relaxed);
}

// Forwards one already formatted record to the installed callback.
void emitRecord(LogLevel level, std::string_view target, std::string message);

template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
    if (!enabled(level)) return;
    emitRecord(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
}  // namespace quorvale::core

// Message formatting happens only when the level passes the ceiling.
#define QC_LOG(level, target, ...) ::quorvale::core::logging::log((level), (target), __VA_ARGS__)
#define QC_ERROR(target, ...) QC_LOG(::quorvale::core::LogLevel::Error, target, __VA_ARGS__)
#define QC_WARN(target, ...) QC_LOG(::quorvale::core::LogLevel::Warn, target, __VA_ARGS__)
#define QC_INFO(target, ...) QC_LOG(::quorvale::core::LogLevel::Info, target, __VA_ARGS__)
#define QC_DEBUG(target, ...) QC_LOG(::quorvale::core::LogLevel::Debug, target, __VA_ARGS__)
#define QC_TRACE(target, ...) QC_LOG(::quorvale::core::LogLevel::Trace, target, __VA_ARGS__)
