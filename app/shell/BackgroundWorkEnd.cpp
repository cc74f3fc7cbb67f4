#include "shell/BackgroundWorkEnd.hpp"

#include <unistd.h>

#include <QThreadPool>

#include <cstdio>
#include <string>

#include "logging/DebugLogger.hpp"
#include "logging/LogSink.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {

void waitForBackgroundWork(int status, std::chrono::milliseconds limit) {
    if (QThreadPool::globalInstance()->waitForDone(static_cast<int>(limit.count()))) return;
    const std::string line =
        "Background work did not end within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
        " s; ending without it";
    debugLogSink()(LogSinkLevel::warning, "Lifecycle", line);
    std::fprintf(stderr, "Parlowen: %s.\n", line.c_str());
    DebugLogger::shared().flush();
    platform::settings::UserDefaults::standard()->sync();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace parlowen
