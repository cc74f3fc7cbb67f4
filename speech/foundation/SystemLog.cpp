/*
 * Sends log lines to a replaceable SystemLog sink, which defaults to syslog. Syslog maps the five
 * SystemLogType levels to syslog priorities and writes "subsystem [category] message" under
 * LOG_USER. The installed sink sits behind a mutex: current returns it, and install swaps in a new
 * one and returns the previous sink. Installing null restores syslog.
 */
#include "sonaveil/foundation/SystemLog.hpp"

#include <syslog.h>

#include <mutex>
#include <string>

namespace sonaveil {
namespace {

int priorityOf(SystemLogType type) {
    switch (type) {
        case SystemLogType::debug:
            return LOG_DEBUG;
        case SystemLogType::info:
            return LOG_INFO;
        case SystemLogType::defaultType:
            return LOG_NOTICE;
        case SystemLogType::error:
            return LOG_ERR;
        case SystemLogType::fault:
            return LOG_CRIT;
    }
    // This is reached only for enum values outside the listed cases.
    return LOG_NOTICE;
}

class Syslog final : public SystemLog {
  public:
    bool isEnabled(SystemLogType type) const override {
        // setlogmask(0) reads the mask without changing it.
        return (::setlogmask(0) & LOG_MASK(priorityOf(type))) != 0;
    }
    void write(std::string_view subsystem, std::string_view category, SystemLogType type,
              std::string_view message) override {
        const std::string text =
            std::string(subsystem) + " [" + std::string(category) + "] " + std::string(message);
        ::syslog(LOG_USER | priorityOf(type), "%s", text.c_str());
    }
};

struct Installed {
    std::mutex mutex;
    // This initializer runs when the function-local static is first built, so the first current()
    // or install() call creates the syslog sink.
    std::shared_ptr<SystemLog> log = SystemLog::syslog();
};

Installed& installed() {
    static Installed instance;
    return instance;
}

}  // namespace

std::shared_ptr<SystemLog> SystemLog::syslog() {
    // There is one Syslog object per process, so install(nullptr) always puts back this same
    // instance.
    static const std::shared_ptr<SystemLog> instance = std::make_shared<Syslog>();
    return instance;
}

std::shared_ptr<SystemLog> SystemLog::current() {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    // Returning a shared_ptr copy keeps the sink alive for the caller even if another thread
    // installs a replacement.
    return state.log;
}

std::shared_ptr<SystemLog> SystemLog::install(std::shared_ptr<SystemLog> log) {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    if (!log) log = syslog();
    // After the swap, log holds the previous sink, which is handed back so the caller can restore
    // it.
    state.log.swap(log);
    return log;
}

}  // namespace sonaveil
