/*
 * Records each line sent through the sink it hands out, in arrival order, so tests can later ask
 * whether a level and message were logged. The sink captures this, so the recorder must outlive
 * every copy of the sink. has() ignores the category.
 */
#pragma once
// Collects log lines written through a LogSink, for assertions.
#include <algorithm>
#include <string>
#include <vector>

#include "logging/LogSink.hpp"

namespace parlowen::testing {

struct LogRecorder {
    struct Line {
        LogSinkLevel level;
        std::string category;
        std::string message;
    };
    std::vector<Line> lines;

    LogSink sink() {
        return [this](LogSinkLevel level, const std::string& category, const std::string& message) {
            lines.push_back({level, category, message});
        };
    }
    bool has(LogSinkLevel level, const std::string& message) const {
        return std::any_of(lines.begin(), lines.end(), [&](const Line& line) {
            return line.level == level && line.message == message;
        });
    }
};

}  // namespace parlowen::testing
