#pragma once
// The application log: one line per record in "debug.log" inside the application-support
// folder, rotated to "debug.log.1" past 5 MiB, written on one serial worker thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/DebugLogLevel.hpp"
#include "logging/LogEntry.hpp"
#include "logging/LogLines.hpp"

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class DebugLogger {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view kEnabledKey = "com.quorvale.debugLoggingEnabled";
    static constexpr std::uint64_t maxFileSize = 5'242'880;

    // Creates the folder (private to the user) and deletes both log files: every run starts
    // with an empty log.
    DebugLogger(std::filesystem::path folder,
                std::shared_ptr<platform::settings::UserDefaults> defaults,
                Clock clock = &std::chrono::system_clock::now);
    ~DebugLogger();
    DebugLogger(const DebugLogger&) = delete;
    DebugLogger& operator=(const DebugLogger&) = delete;

    // The process-wide log in the application-support folder.
    static DebugLogger& shared();

    bool isEnabled() const;

    // Any thread; returns at once. Lines from one thread reach the file in call order.
    void log(DebugLogLevel level, std::string_view category, std::string_view message);

    // Both files' entries, rotated file first. Runs on the log's worker and waits for it, so
    // it sees every record logged before the call.
    std::vector<LogEntry> readEntries();
    // The same entries packed, for readers of long logs.
    LogLines readLines();
    // Deletes both files (on the worker, after every earlier record).
    void clear();
    // Waits until every record logged before the call is written.
    void flush();

    const std::filesystem::path& logFileURL() const { return logFileURL_; }
    const std::filesystem::path& rotatedFileURL() const { return rotatedFileURL_; }

    // Line helpers, exposed for the log page and tests.
    static std::string formatTimestamp(std::chrono::system_clock::time_point time);
    static std::optional<std::chrono::system_clock::time_point> parseTimestamp(
        std::string_view text);
    static std::vector<LogEntry> parse(std::string_view text);
    static LogLines parseLines(std::string_view text);
    // The four fields of one line "[stamp] [LEVEL] [category] message", as views into it. The
    // stamp and the category are the shortest texts that let the rest of the line fit; the
    // level is letters, digits and '_'. Checks only the shape, not the stamp or level values.
    struct LineFields {
        std::string_view stamp;
        std::string_view level;
        std::string_view category;
        std::string_view message;
    };
    static std::optional<LineFields> splitLine(std::string_view line);
    // Makes a message or category safe for one line: line breaks become visible escapes and
    // invalid UTF-8 becomes U+FFFD.
    static std::string sanitize(std::string_view text);

  private:
    void enqueue(std::function<void()> work);
    void runSync(const std::function<void()>& work);
    void workerLoop(std::stop_token token);
    void rotateIfNeeded();
    void append(const std::string& line);

    std::filesystem::path folder_;
    std::filesystem::path logFileURL_;
    std::filesystem::path rotatedFileURL_;
    std::shared_ptr<platform::settings::UserDefaults> defaults_;
    Clock clock_;

    std::mutex queueMutex_;
    std::condition_variable_any queueCv_;
    std::deque<std::function<void()>> queue_;
    std::jthread worker_;  // last: starts after everything it uses exists
};

}  // namespace parlowen
