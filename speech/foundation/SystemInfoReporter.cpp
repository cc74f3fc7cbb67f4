#include "sonaveil/foundation/SystemInfoReporter.hpp"

#include "sonaveil/foundation/SystemInfo.hpp"

namespace sonaveil {

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter instance;
    return instance;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
    {
        std::lock_guard lock(mutex_);
        if (didLog_) return;
        didLog_ = true;
    }
    // Logged outside the lock: the logger may block on its sinks.
    logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace sonaveil
