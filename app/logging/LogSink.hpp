#pragma once
// Where services write their log lines: a level, a category and the message. The
// application connects it to its debug log; left empty, nothing is logged.
//
// A sink is only ever called on the GUI thread (the thread of the QCoreApplication, or the
// calling thread while there is none), so it need not be thread-safe: a service that has a
// line to write on another thread posts it to the GUI thread first. A sink is never called
// while the service holds one of its own locks, so it may call back into the service.
#include <functional>
#include <string>

namespace parlowen {

enum class LogSinkLevel { debug, info, warning, error };

using LogSink = std::function<void(LogSinkLevel level, const std::string& category,
                                   const std::string& message)>;

}  // namespace parlowen

namespace parlowen {

// A sink that writes into the application's debug log (DebugLogger::shared()).
LogSink debugLogSink();

}  // namespace parlowen
