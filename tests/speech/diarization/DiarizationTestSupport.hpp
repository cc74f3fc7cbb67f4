#pragma once
// Shared fixtures of the speaker-database tests: 256-value embeddings built from orthogonal axes
// (so cosine distances are known) and a system log that records every line.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sonaveil/diarization/online/Speaker.hpp"
#include "sonaveil/foundation/SystemLog.hpp"

namespace sonaveil::testing {

constexpr std::size_t embeddingLength = 256;

// A fixed instant that history timestamps are counted from.
inline const SpeakerDate base = SpeakerDate{} + std::chrono::seconds(1'700'000'000);

// Seconds after `base` of each history entry, in history order.
inline std::vector<int> secondsOf(const std::vector<RawEmbedding>& history) {
    std::vector<int> out;
    for (const auto& e : history) {
        out.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(e.timestamp() - base).count()));
    }
    return out;
}

// The unit vector along `axis`, scaled.
inline std::vector<float> axis(std::size_t index, float scale = 1.0f,
                               std::size_t length = embeddingLength) {
    std::vector<float> v(length, 0.0f);
    v[index] = scale;
    return v;
}

// cos(angle) along `from` plus sin(angle) along `to`: at cosine distance 1 - cos(angle) from
// the `from` axis.
inline std::vector<float> between(std::size_t from, std::size_t to, double angle,
                                  std::size_t length = embeddingLength) {
    std::vector<float> v(length, 0.0f);
    v[from] = static_cast<float>(std::cos(angle));
    v[to] = static_cast<float>(std::sin(angle));
    return v;
}

// A vector at exactly the given cosine distance from the `from` axis.
inline std::vector<float> atDistance(std::size_t from, std::size_t to, double distance,
                                     std::size_t length = embeddingLength) {
    return between(from, to, std::acos(1.0 - distance), length);
}

struct LogLine {
    SystemLogType type;
    std::string category;
    std::string message;
};

class RecordingSystemLog : public SystemLog {
  public:
    bool isEnabled(SystemLogType) const override { return true; }
    void write(std::string_view, std::string_view category, SystemLogType type,
               std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({type, std::string(category), std::string(message)});
    }
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Installs a recording log for the lifetime of the guard; loggers made meanwhile write to it.
class RecordedLog {
  public:
    RecordedLog() : previous_(SystemLog::install(log_)) {}
    ~RecordedLog() { SystemLog::install(previous_); }
    RecordedLog(const RecordedLog&) = delete;
    RecordedLog& operator=(const RecordedLog&) = delete;

    RecordingSystemLog& operator*() { return *log_; }
    RecordingSystemLog* operator->() { return log_.get(); }

  private:
    std::shared_ptr<RecordingSystemLog> log_ = std::make_shared<RecordingSystemLog>();
    std::shared_ptr<SystemLog> previous_;
};

}  // namespace sonaveil::testing
