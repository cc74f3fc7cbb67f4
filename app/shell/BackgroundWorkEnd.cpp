#include "shell/BackgroundWorkEnd.hpp"

#include <unistd.h>

#include <QThreadPool>

#include <cstdio>
#include <string>

#include "logging/DebugLogger.hpp"
#include "logging/LogSink.hpp"
#include "settings/UserDefaults.hpp"
#include "threads/WorkLeftAtEnd.hpp"

namespace parlowen {

namespace {

// Ends the process at once, with what must outlast it written: the statics' destructors do not
// run, as work still under way may use them.
[[noreturn]] void endWithout(int status, const std::string& line) {
    debugLogSink()(LogSinkLevel::warning, "Lifecycle", line);
    std::fprintf(stderr, "Parlowen: %s.\n", line.c_str());
    DebugLogger::shared().flush();
    platform::settings::UserDefaults::standard()->sync();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

void waitForBackgroundWork(int status, std::chrono::milliseconds limit) {
    if (!QThreadPool::globalInstance()->waitForDone(static_cast<int>(limit.count()))) {
        endWithout(
            status,
            "Background work did not end within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s; ending without it");
    }
    if (workLeftAtEnd())
        endWithout(status, "A model load left by the quit is still under way; ending without it");
}

}  // namespace parlowen
