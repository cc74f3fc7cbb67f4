#include "DebugLogRows.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

namespace parlowen {

namespace {

// Lines that repeat share their stamp and their length, and usually differ near the end when
// they differ at all: hashing both ends is enough to spread them, and comparing settles the rest.
std::size_t idHash(std::string_view id) {
    constexpr std::size_t kEnd = 32;
    const std::hash<std::string_view> hash;
    if (id.size() <= 2 * kEnd) return hash(id);
    return hash(id.substr(0, kEnd)) ^ (hash(id.substr(id.size() - kEnd)) * 31) ^ id.size();
}

// UTF-16 units of UTF-8 text: one per sequence, two for a four-byte one. Also tells whether
// the text is plain ASCII.
std::size_t utf16Length(std::string_view utf8, bool& ascii) {
    std::size_t i = 0;
    // Log text is mostly ASCII: pass eight such bytes at a time.
    for (std::uint64_t word; i + 8 <= utf8.size(); i += 8) {
        std::memcpy(&word, utf8.data() + i, sizeof word);
        if (word & 0x8080808080808080ULL) break;
    }
    std::size_t units = i;
    for (; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        units += static_cast<std::size_t>((byte & 0xC0) != 0x80) + (byte >= 0xF0);
        if (byte >= 0x80) ascii = false;
    }
    return units;
}

}  // namespace

DebugLogRows::DebugLogRows(LogLines lines) : lines_(std::move(lines)) {
    const std::size_t count = lines_.size();
    if (count == 0) return;
    facts_.resize(count);
    // An open-addressed table of the latest row with each id: one allocation for the whole log.
    constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    std::vector<std::size_t> latest(capacity, kEmpty);
    for (std::size_t i = 0; i < count; ++i) {
        Facts& facts = facts_[i];
        const std::string_view id = lines_.id(i);
        for (std::size_t slot = idHash(id) & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
            std::size_t& seen = latest[slot];
            if (seen == kEmpty) {
                seen = i;
                break;
            }
            if (lines_.id(seen) == id) {
                facts.occurrence = facts_[seen].occurrence + 1;
                seen = i;
                break;
            }
        }
        facts.categoryLength = utf16Length(lines_.category(i), facts.ascii);
        facts.messageLength = utf16Length(lines_.message(i), facts.ascii);
    }
}

void DebugLogRows::idInto(std::size_t index, std::string& out) const {
    out.assign(lines_.id(index));
    const std::size_t occurrence = facts_[index].occurrence;
    if (occurrence < 2) return;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, occurrence).ptr;
    out.append("|#").append(digits, end);
}

QString DebugLogRows::id(std::size_t index) const {
    QString id = QString::fromUtf8(lines_.id(index));
    const std::size_t occurrence = facts_[index].occurrence;
    if (occurrence > 1) id += QStringLiteral("|#") + QString::number(occurrence);
    return id;
}

LogRow DebugLogRows::row(std::size_t index) const {
    LogRow row;
    row.id = id(index);
    row.timestamp = lines_.timestamp(index);
    row.time = QString::fromStdString(LogEntry::displayTime(row.timestamp));
    row.level = lines_.level(index);
    row.category = QString::fromUtf8(lines_.category(index));
    row.message = QString::fromUtf8(lines_.message(index));
    return row;
}

}  // namespace parlowen
