/*
 * Packs log entries into one shared text buffer plus a record per line holding offsets and
 * lengths, and unpacks them back into LogEntry values. append(const LogEntry&) copies an entry's
 * three texts end to end. appendParsed builds the id from the parsed fields and keeps the category
 * and message as slices inside it. append(LogLines&&) splices another pack in by shifting its
 * offsets. The accessors slice text_ by those offsets, so every offset must stay relative to the
 * start of text_.
 */
#include "logging/LogLines.hpp"

namespace parlowen {

LogLines::LogLines(const std::vector<LogEntry>& entries) {
    // Summing the text sizes first lets reserve make one allocation for the buffer and one for the
    // records, whatever the entry count.
    std::size_t bytes = 0;
    for (const auto& entry : entries)
        bytes += entry.id.size() + entry.category.size() + entry.message.size();
    reserve(entries.size(), bytes);
    for (const auto& entry : entries) append(entry);
}

LogEntry LogLines::entry(std::size_t index) const {
    LogEntry entry;
    entry.id = id(index);
    entry.timestamp = timestamp(index);
    entry.level = level(index);
    entry.category = category(index);
    entry.message = message(index);
    return entry;
}

std::vector<LogEntry> LogLines::entries() const {
    std::vector<LogEntry> entries;
    entries.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) entries.push_back(entry(i));
    return entries;
}

void LogLines::reserve(std::size_t lines, std::size_t textBytes) {
    lines_.reserve(lines);
    text_.reserve(textBytes);
}

void LogLines::append(const LogEntry& entry) {
    Line& line = lines_.emplace_back();
    line.timestamp = entry.timestamp;
    line.level = entry.level;
    // Each offset is taken just before its text is added, so it points at the first byte of that
    // text.
    line.id = text_.size();
    line.idLength = entry.id.size();
    text_ += entry.id;
    line.category = text_.size();
    line.categoryLength = entry.category.size();
    text_ += entry.category;
    line.message = text_.size();
    line.messageLength = entry.message.size();
    text_ += entry.message;
}

void LogLines::appendParsed(std::string_view stamp, std::string_view levelText,
                            std::string_view category, std::string_view message,
                            DebugLogLevel level, std::chrono::system_clock::time_point timestamp) {
    Line& line = lines_.emplace_back();
    line.timestamp = timestamp;
    line.level = level;
    line.id = text_.size();
    // For example, stamp "S", level "INFO", category "C" and message "M" give "S|INFO|C|M". The
    // category then starts 7 bytes past the id and the message 9 bytes past it.
    text_.append(stamp).append("|").append(levelText).append("|");
    line.category = text_.size();
    line.categoryLength = category.size();
    text_.append(category).append("|");
    line.message = text_.size();
    line.messageLength = message.size();
    text_.append(message);
    // The id length is set last because the id spans the whole joined text, including the category
    // and message slices. Here "S|INFO|C|M" gives 10.
    line.idLength = text_.size() - line.id;
}

void LogLines::append(LogLines&& other) {
    // An empty pack takes over other's buffer and records whole, with no copy and no offset shift.
    if (empty()) {
        *this = std::move(other);
        return;
    }
    // Other's offsets are relative to its own buffer; adding the old buffer size re-bases them
    // onto the joined one.
    const std::size_t shift = text_.size();
    text_ += other.text_;
    lines_.reserve(lines_.size() + other.lines_.size());
    for (Line line : other.lines_) {
        line.id += shift;
        line.category += shift;
        line.message += shift;
        lines_.push_back(line);
    }
    other = LogLines();
}

bool LogLines::operator==(const LogLines& other) const {
    // Compares field texts and values, not buffer layout, so a pack built by append and one built
    // by appendParsed with equal fields compare equal.
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i) {
        if (timestamp(i) != other.timestamp(i) || level(i) != other.level(i) ||
            id(i) != other.id(i) || category(i) != other.category(i) ||
            message(i) != other.message(i))
            return false;
    }
    return true;
}

}  // namespace parlowen
