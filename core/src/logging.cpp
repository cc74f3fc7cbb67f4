#include "quorvale/core/logging.hpp"

#include <mutex>

#include "call.hpp"
#include "quorvale/core/error.hpp"

namespace quorvale::core {

namespace logging {
std::atomic<int> g_ceiling{-1};
}

namespace {
constexpr std::string_view kTarget = "quorvale_core::logging";

struct Forwarder {
    LogLevel minLevel;
    std::shared_ptr<LogCallback> callback;
};

// The once-only cell: written at most once, then read without locking.
std::atomic<const Forwarder*> g_forwarder{nullptr};
std::mutex g_installMutex;
}  // namespace

void init_logging(std::shared_ptr<LogCallback> callback, LogLevel min_level) {
    detail::runOperation(kTarget, "init_logging", [&] {
        // Arguments that cannot be decoded: the callback is released on the way out.
        if (!callback) throw InternalFailure("callback: missing LogCallback");
        const int level = static_cast<int>(min_level);
        if (level < static_cast<int>(LogLevel::Error) ||
            level > static_cast<int>(LogLevel::Trace)) {
            callback.reset();
            throw InternalFailure(fmt::format("min_level: unknown log level {}", level));
        }
        std::lock_guard<std::mutex> lock(g_installMutex);
        if (g_forwarder.load() != nullptr) {
            callback.reset();  // the earlier forwarder stays in force
            throw CoreError::internalError("Logging already initialized");
        }
        // Lives for the rest of the process, as does the callback it holds.
        auto* forwarder = new Forwarder{min_level, std::move(callback)};
        g_forwarder.store(forwarder);
        logging::g_ceiling.store(static_cast<int>(min_level));
    });
}

bool is_logging_initialized() {
    return detail::runOperation(kTarget, "is_logging_initialized",
                                [] { return g_forwarder.load() != nullptr; });
}

namespace logging {
void emitRecord(LogLevel level, std::string_view target, std::string message) {
    const Forwarder* f = g_forwarder.load();
    if (f == nullptr || static_cast<int>(level) > static_cast<int>(f->minLevel)) return;
    f->callback->log(level, std::string(target), std::move(message));
}
}  // namespace logging

}  // namespace quorvale::core
