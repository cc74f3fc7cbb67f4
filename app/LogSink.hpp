#pragma once
// Where services write their log lines: a level, a category and the message. The
// application connects it to its debug log; left empty, nothing is logged.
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
