/*
 * Passes the core library's log records on to the application. A record is dropped unless the
 * debug logger is enabled. Otherwise it is printed under a lock to the given stream, then handed
 * to the logger with a mapped level and a "Core/" category prefix.
 */
#include "logging/CoreLogReceiver.hpp"

#include <iostream>
#include <mutex>

#include "logging/DebugLogger.hpp"

namespace parlowen {

using quorvale::core::LogLevel;

CoreLogReceiver::CoreLogReceiver() : CoreLogReceiver(DebugLogger::shared(), std::cout) {}

CoreLogReceiver::CoreLogReceiver(DebugLogger& logger, std::ostream& out)
    : logger_(logger), out_(out) {}

void CoreLogReceiver::log(LogLevel level, std::string target, std::string message) {
    if (!logger_.isEnabled()) return;
    std::string_view mark;
    // Trace has no counterpart among the four application levels, so it is logged as debug.
    DebugLogLevel mapped = DebugLogLevel::debug;
    switch (level) {
        case LogLevel::Error:
            mark = "🔴 ERROR";
            mapped = DebugLogLevel::error;
            break;
        case LogLevel::Warn:
            mark = "🟡 WARN";
            mapped = DebugLogLevel::warning;
            break;
        case LogLevel::Info:
            mark = "🔵 INFO";
            mapped = DebugLogLevel::info;
            break;
        case LogLevel::Debug:
            mark = "⚪ DEBUG";
            mapped = DebugLogLevel::debug;
            break;
        case LogLevel::Trace:
            mark = "⚫ TRACE";
            mapped = DebugLogLevel::debug;
            break;
    }
    {
        // Records arrive from several core threads at once: keep printed lines whole.
        static std::mutex printMutex;
        std::lock_guard lock(printMutex);
        out_ << "[Core " << mark << "] " << target << ": " << message << '\n';
        // Flushing while the lock is held puts each line out whole before another thread writes.
        out_.flush();
    }
    // This runs outside the print lock. The logger only queues the line to its worker, so no core
    // thread waits on file I/O.
    logger_.log(mapped, "Core/" + target, message);
}

}  // namespace parlowen
