#pragma once
// The entries of one read of the application log, packed: the texts of all entries lie in one
// buffer and each entry is a small record of where. A log of tens of thousands of lines is then
// a few allocations rather than a few per line, and two reads compare without touching the heap.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "logging/DebugLogLevel.hpp"
#include "logging/LogEntry.hpp"

namespace parlowen {

class LogLines {
  public:
    LogLines() = default;
    explicit LogLines(const std::vector<LogEntry>& entries);

    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }

    std::string_view id(std::size_t index) const {
        return text(lines_[index].id, lines_[index].idLength);
    }
    std::string_view category(std::size_t index) const {
        return text(lines_[index].category, lines_[index].categoryLength);
    }
    std::string_view message(std::size_t index) const {
        return text(lines_[index].message, lines_[index].messageLength);
    }
    std::chrono::system_clock::time_point timestamp(std::size_t index) const {
        return lines_[index].timestamp;
    }
    DebugLogLevel level(std::size_t index) const { return lines_[index].level; }

    LogEntry entry(std::size_t index) const;
    std::vector<LogEntry> entries() const;

    void reserve(std::size_t lines, std::size_t textBytes);
    void append(const LogEntry& entry);
    // One line read from a log file: its id is the four texts joined by "|", and the category
    // and the message are kept inside the id rather than a second time.
    void appendParsed(std::string_view stamp, std::string_view levelText, std::string_view category,
                      std::string_view message, DebugLogLevel level,
                      std::chrono::system_clock::time_point timestamp);
    // Appends every entry of `other`, in order.
    void append(LogLines&& other);

    // Entry by entry, every field, as vectors of LogEntry compare.
    bool operator==(const LogLines& other) const;

  private:
    struct Line {
        std::chrono::system_clock::time_point timestamp;
        std::size_t id = 0;
        std::size_t category = 0;
        std::size_t message = 0;
        std::size_t idLength = 0;
        std::size_t categoryLength = 0;
        std::size_t messageLength = 0;
        DebugLogLevel level = DebugLogLevel::debug;
    };

    std::string_view text(std::size_t start, std::size_t length) const {
        return std::string_view(text_).substr(start, length);
    }

    std::string text_;
    std::vector<Line> lines_;
};

}  // namespace parlowen
