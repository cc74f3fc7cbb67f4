#pragma once

#include <memory>
#include <string_view>

namespace sonaveil {

// Message types of the system log, from least to most severe.
enum class SystemLogType { debug, info, defaultType, error, fault };

// Where AppLogger sends its messages. The process-wide instance is syslog (which the journal
// collects); tests install a recording double.
class SystemLog {
  public:
    virtual ~SystemLog() = default;
    virtual bool isEnabled(SystemLogType type) const = 0;
    virtual void write(std::string_view subsystem, std::string_view category, SystemLogType type,
                      std::string_view message) = 0;

    // The instance new loggers are made with. Safe to call from any thread.
    static std::shared_ptr<SystemLog> current();
    // Replaces the instance for loggers made from now on; returns the previous one.
    static std::shared_ptr<SystemLog> install(std::shared_ptr<SystemLog> log);
    // The syslog-backed instance.
    static std::shared_ptr<SystemLog> syslog();
};

}  // namespace sonaveil
