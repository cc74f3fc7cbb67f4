#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sonaveil/foundation/SystemLog.hpp"

namespace sonaveil {

// The logger every component of the library uses. A plain value, cheap to copy and usable from any
// thread. Messages go to the system log under the logger's subsystem and category; warnings and
// worse are also written as one line to standard error (see LogConsole).
class AppLogger {
  public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static std::optional<Level> levelFromRawValue(int raw);

    // The subsystem of loggers made with a category only; read when such a logger is made.
    // Safe to read and change from any thread.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    void log(Level level, std::string_view message) const;
    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

  private:
    std::string subsystem_;
    std::string category_;
    // The system log the logger was made with.
    std::shared_ptr<SystemLog> systemLog_;
};

constexpr int toRawValue(AppLogger::Level level) noexcept { return static_cast<int>(level); }

}  // namespace sonaveil
