#include "audio/whisper_log.hpp"

#include <ggml.h>
#include <whisper.h>

#include <mutex>
#include <string>
#include <string_view>

#include "quorvale/core/logging.hpp"

namespace quorvale::core::detail {

namespace {

constexpr const char* kWhisperTarget = "whisper_cpp";
constexpr const char* kGgmlTarget = "ggml";

// The libraries send a line in pieces (a lead, then continuations, then the line end); a
// record is one whole line, at the level of its first piece.
struct PendingLine {
    std::string text;
    LogLevel level = LogLevel::Info;
    const char* target = kWhisperTarget;
};
thread_local PendingLine t_pending;

LogLevel levelOf(ggml_log_level level) {
    switch (level) {
        case GGML_LOG_LEVEL_ERROR:
            return LogLevel::Error;
        case GGML_LOG_LEVEL_WARN:
            return LogLevel::Warn;
        case GGML_LOG_LEVEL_DEBUG:
            return LogLevel::Debug;
        default:
            return LogLevel::Info;
    }
}

void emitLine(const PendingLine& line, std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty()) return;
    QC_LOG(line.level, line.target, "{}", text);
}

void flushPending() {
    if (!t_pending.text.empty()) emitLine(t_pending, t_pending.text);
    t_pending.text.clear();
}

void onLibraryLog(ggml_log_level level, const char* text, void* target) {
    if (level != GGML_LOG_LEVEL_CONT) {
        // A new record: a piece still waiting for its line end is complete as it is.
        flushPending();
        t_pending.level = levelOf(level);
        t_pending.target = static_cast<const char*>(target);
    }
    if (text == nullptr) return;
    t_pending.text += text;
    std::size_t end;
    while ((end = t_pending.text.find('\n')) != std::string::npos) {
        emitLine(t_pending, std::string_view(t_pending.text).substr(0, end));
        t_pending.text.erase(0, end + 1);
    }
}

}  // namespace

void routeWhisperLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        // whisper.cpp hands its callback on to ggml as well: ggml's own goes second.
        whisper_log_set(&onLibraryLog, const_cast<char*>(kWhisperTarget));
        ggml_log_set(&onLibraryLog, const_cast<char*>(kGgmlTarget));
    });
}

}  // namespace quorvale::core::detail
