#pragma once
// Receives the core library's log records: echoes them to standard output and writes them to
// the application log under "Core/<target>", both only while logging is on.
#include <iosfwd>

#include "quorvale/core/logging.hpp"

namespace parlowen {

class DebugLogger;

class CoreLogReceiver final : public quorvale::core::LogCallback {
  public:
    CoreLogReceiver();  // the shared log, standard output
    CoreLogReceiver(DebugLogger& logger, std::ostream& out);

    void log(quorvale::core::LogLevel level, std::string target, std::string message) override;

  private:
    DebugLogger& logger_;
    std::ostream& out_;
};

}  // namespace parlowen
