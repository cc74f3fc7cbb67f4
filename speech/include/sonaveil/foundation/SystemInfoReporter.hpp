#pragma once

#include <mutex>

#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

// Logs the host description once per process, however many models load.
class SystemInfoReporter {
  public:
    static SystemInfoReporter& shared();

    // The first call logs "Host environment: " and the host summary at info level through the
    // logger; later calls do nothing. Concurrent calls log exactly once.
    void logOnce(const AppLogger& logger);

    SystemInfoReporter() = default;
    SystemInfoReporter(const SystemInfoReporter&) = delete;
    SystemInfoReporter& operator=(const SystemInfoReporter&) = delete;

  private:
    std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace sonaveil
