#pragma once
// The entries the Debug Log page holds: the packed lines of one read of the log, with what the
// list needs of each worked out once per read. No entry becomes Qt text until the list paints
// it, a search looks beyond ASCII in it, or it is copied, so a refresh of a long log costs a few
// allocations, not several per line.
#include <QString>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "logging/DebugLogLevel.hpp"
#include "logging/LogLines.hpp"

namespace parlowen {

// One entry's texts as the list shows and copies them.
struct LogRow {
    QString id;
    QString time;  // "HH:mm:ss.SSS", local time
    DebugLogLevel level = DebugLogLevel::debug;
    QString category;
    QString message;
    std::chrono::system_clock::time_point timestamp;
};

class DebugLogRows {
  public:
    DebugLogRows() = default;
    // Identical lines (same millisecond, level, category and message) share an id; the second
    // and later ones get their occurrence number appended ("|#2"), so each row stays selectable.
    explicit DebugLogRows(LogLines lines);

    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    const LogLines& lines() const { return lines_; }

    // The row's id in UTF-8, written over `out` (reused from call to call).
    void idInto(std::size_t index, std::string& out) const;
    QString id(std::size_t index) const;
    LogRow row(std::size_t index) const;

    // Lengths in UTF-16 code units, as Qt counts them.
    std::size_t categoryLength(std::size_t index) const { return facts_[index].categoryLength; }
    std::size_t messageLength(std::size_t index) const { return facts_[index].messageLength; }
    // Category and message are plain ASCII.
    bool isAscii(std::size_t index) const { return facts_[index].ascii; }

    // The occurrence numbers follow from the lines.
    bool operator==(const DebugLogRows& other) const { return lines_ == other.lines_; }

  private:
    struct Facts {
        std::size_t occurrence = 1;
        std::size_t categoryLength = 0;
        std::size_t messageLength = 0;
        bool ascii = true;
    };

    LogLines lines_;
    std::vector<Facts> facts_;
};

}  // namespace parlowen
