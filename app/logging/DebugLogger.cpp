/*
 * Writes the application log from one worker thread and reads it back as entries. log formats
 * "[stamp] [LEVEL] [category] message" and sanitizes the category and message so that no line
 * terminator remains, then queues the line. The worker moves debug.log to debug.log.1 once it
 * passes maxFileSize, then appends. readLines, clear and flush go through the same queue with
 * runSync and wait, so they see every line queued before them. Reading splits the text at line
 * terminators, splits each line into fields, and keeps only lines whose level and timestamp parse.
 */
#include "logging/DebugLogger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/SupportPaths.hpp"
#include "settings/UserDefaults.hpp"

namespace parlowen {

namespace fs = std::filesystem;

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    // Bytes are compared as unsigned so that values such as 0xC2 compare as intended.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t len = 0;
    // The second byte is narrowed for some lead bytes. E0 needs A0 or more and F0 needs 90 or
    // more, which rejects overlong forms. ED stops at 9F, which rejects surrogates, and F4 stops
    // at 8F, which rejects anything above U+10FFFF. Example: E2 80 A8 gives length 3.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5–FF and a stray continuation byte cannot begin a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, which also keeps byte() inside
    // the view.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return len;
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Log text is mostly ASCII: pass eight such bytes at a time.
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            // The mask tests the top bit of all eight bytes at once. If any is set, the code falls
            // through to a per-sequence check at i, which may still step over leading ASCII bytes
            // one at a time.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const size_t len = utf8SequenceLength(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> readUtf8File(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    std::error_code ec;
    // If the size cannot be read, the chunked loop below reads the whole file instead.
    const auto size = fs::file_size(path, ec);
    if (!ec && size > 0) {
        // Straight into place; a file that has grown since is read on below.
        text.resize(static_cast<size_t>(size));
        in.read(text.data(), static_cast<std::streamsize>(size));
        // The file may have shrunk since its size was taken, so the text is cut back to what was
        // actually read.
        text.resize(static_cast<size_t>(in.gcount()));
    }
    char chunk[1 << 16];
    // A short final read sets failbit but leaves gcount above zero, so the last partial chunk is
    // still appended.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    // One invalid byte drops the whole file. readLines then skips it and shows no entries from it.
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

// Calls `visit` with every line, split at every line terminator a multi-line regular
// expression anchors at.
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t terminator = 0;
        // Splits at the same sequences that sanitize escapes: \n, \v, \f, \r, \r\n taken as one
        // terminator, NEL (C2 85), and LS/PS (E2 80 A8/A9). Example: "a\r\nb\n" visits "a" and
        // "b". Two terminators in a row visit an empty line.
        if (c == '\n' || c == '\v' || c == '\f') {
            terminator = 1;
        } else if (c == '\r') {
            terminator = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x85) {
            terminator = 2;
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            terminator = 3;
        }
        if (terminator > 0) {
            visit(text.substr(start, i - start));
            i += terminator;
            start = i;
        } else {
            ++i;
        }
    }
    // A last line with no terminator is still visited. A trailing terminator adds no empty line.
    if (start < text.size()) visit(text.substr(start));
}

// Letters, digits and '_' in the "C" locale.
bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ok is only ever set to false, never back to true. A caller can make several calls and check
// once. A bad call returns 0.
int parseDigits(std::string_view s, size_t pos, size_t count, bool& ok) {
    int value = 0;
    if (pos + count > s.size()) {
        ok = false;
        return 0;
    }
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            ok = false;
            return 0;
        }
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

}  // namespace

DebugLogger::DebugLogger(fs::path folder,
                         std::shared_ptr<platform::settings::UserDefaults> defaults, Clock clock)
    : folder_(std::move(folder)),
      logFileURL_(folder_ / "debug.log"),
      rotatedFileURL_(folder_ / "debug.log.1"),
      defaults_(std::move(defaults)),
      clock_(std::move(clock)) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // The log may hold dictated text: keep the folder to its owner.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Both files are removed at every start, so each run begins with an empty log.
    fs::remove(rotatedFileURL_, ec);
    fs::remove(logFileURL_, ec);
    // The worker starts last, once every member it uses has been initialized.
    worker_ = std::jthread([this](std::stop_token token) { workerLoop(token); });
}

DebugLogger::~DebugLogger() {
    // Requesting a stop ends the token-aware wait in workerLoop. Lines still queued are run before
    // the loop returns, so join waits until they are written.
    worker_.request_stop();
    queueCv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// A function-local static, so it is built once, on the first call.
DebugLogger& DebugLogger::shared() {
    static DebugLogger instance(applicationSupportDirectory(),
                                platform::settings::UserDefaults::standard());
    return instance;
}

bool DebugLogger::isEnabled() const {
    // The setting is read on every call, so switching it takes effect from the next record.
    return defaults_ != nullptr && defaults_->boolForKey(kEnabledKey);
}

void DebugLogger::log(DebugLogLevel level, std::string_view category, std::string_view message) {
    if (!isEnabled()) return;
    // The stamp is taken on the calling thread, so it records when the line was logged rather than
    // when it was written.
    std::string line = fmt::format("[{}] [{}] [{}] {}\n", formatTimestamp(clock_()),
                                   toRawValue(level), sanitize(category), sanitize(message));
    // The size is checked before every append. The file can pass maxFileSize by one line, and the
    // next line rotates it; the previous debug.log.1 is lost.
    enqueue([this, line = std::move(line)] {
        rotateIfNeeded();
        append(line);
    });
}

std::vector<LogEntry> DebugLogger::readEntries() { return readLines().entries(); }

LogLines DebugLogger::readLines() {
    LogLines lines;
    runSync([&] {
        // The rotated file is read first, so entries come out oldest first.
        for (const auto& file : {rotatedFileURL_, logFileURL_}) {
            if (auto text = readUtf8File(file)) lines.append(parseLines(*text));
        }
    });
    return lines;
}

void DebugLogger::clear() {
    runSync([this] {
        std::error_code ec;
        fs::remove(logFileURL_, ec);
        fs::remove(rotatedFileURL_, ec);
    });
}

void DebugLogger::flush() {
    runSync([] {});
}

void DebugLogger::enqueue(std::function<void()> work) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(work));
    }
    queueCv_.notify_one();
}

void DebugLogger::runSync(const std::function<void()>& work) {
    // Waiting for its own queue from the worker thread would never finish, so the work runs inline
    // there.
    if (std::this_thread::get_id() == worker_.get_id()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // The references stay valid because this thread blocks until set_value.
    enqueue([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

void DebugLogger::workerLoop(std::stop_token token) {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, token, [this] { return !queue_.empty(); });
            // The wait returns with an empty queue only once a stop is requested.
            if (queue_.empty()) return;  // stopping, and everything is written
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

void DebugLogger::rotateIfNeeded() {
    std::error_code ec;
    const auto size = fs::file_size(logFileURL_, ec);
    // A missing file, or one of exactly maxFileSize bytes, is not rotated.
    if (ec || size <= maxFileSize) return;
    fs::remove(rotatedFileURL_, ec);
    fs::rename(logFileURL_, rotatedFileURL_, ec);
}

void DebugLogger::append(const std::string& line) {
    // O_APPEND keeps each write whole at the end; the file is the owner's alone.
    const int fd = ::open(logFileURL_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0) {
            // Short writes loop until done. EINTR retries; any other error drops the rest of the
            // line.
            if (errno == EINTR) continue;
            break;
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string DebugLogger::formatTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, unlike a cast, rounds times before the epoch downward, so the day and the time of day
    // stay consistent.
    const auto ms = floor<milliseconds>(time);
    const auto days = floor<std::chrono::days>(ms);
    const year_month_day ymd{days};
    const hh_mm_ss hms{ms - days};
    // Written in UTC with milliseconds and a Z suffix, the form parseTimestamp reads back.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::optional<std::chrono::system_clock::time_point> DebugLogger::parseTimestamp(
    std::string_view s) {
    using namespace std::chrono;
    // yyyy-MM-ddTHH:mm:ss.fff followed by Z or ±HH:MM.
    bool ok = true;
    // Fields are read at fixed offsets, and ok stays false if any one fails. The separators and a
    // minimum length of 21 are checked after all six calls.
    const int y = parseDigits(s, 0, 4, ok);
    const int mo = parseDigits(s, 5, 2, ok);
    const int d = parseDigits(s, 8, 2, ok);
    const int h = parseDigits(s, 11, 2, ok);
    const int mi = parseDigits(s, 14, 2, ok);
    const int se = parseDigits(s, 17, 2, ok);
    if (!ok || s.size() < 21 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != '.')
        return std::nullopt;
    size_t pos = 20;
    double fraction = 0;
    double scale = 0.1;
    const size_t fractionStart = pos;
    // Any number of fraction digits is accepted: ".5" and ".500" both give 0.5 seconds.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        fraction += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
    }
    // At least one fraction digit, and then a suffix, must follow.
    if (pos == fractionStart || pos >= s.size()) return std::nullopt;
    int offsetMinutes = 0;
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
        offsetMinutes = 0;
    } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
        const int oh = parseDigits(s, pos + 1, 2, ok);
        const int om = parseDigits(s, pos + 4, 2, ok);
        if (!ok || oh > 23 || om > 59) return std::nullopt;
        // Example: "+02:00" gives 120, which is subtracted below to reach UTC.
        offsetMinutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    // ymd.ok() rejects days past the end of the month, and a seconds value of 60 is refused.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    const auto base = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offsetMinutes};
    const auto frac = duration_cast<system_clock::duration>(duration<double>(fraction));
    return time_point_cast<system_clock::duration>(base) + frac;
}

std::optional<DebugLogger::LineFields> DebugLogger::splitLine(std::string_view line) {
    // Any byte but '\n' and '\r' may stand in a field. The stamp is the shortest text whose end
    // "] [" is followed by a level and "] ["; the category is then the shortest whose end "] "
    // leaves a message.
    if (line.size() < 2 || line[0] != '[' || line.find('\n') != std::string_view::npos ||
        line.find('\r') != std::string_view::npos)
        return std::nullopt;
    constexpr std::string_view kOpen = "] [";
    for (size_t stampEnd = line.find(kOpen, 2); stampEnd != std::string_view::npos;
         stampEnd = line.find(kOpen, stampEnd + 1)) {
        const size_t levelStart = stampEnd + kOpen.size();
        size_t levelEnd = levelStart;
        while (levelEnd < line.size() && isWordChar(line[levelEnd])) ++levelEnd;
        // A candidate whose next word is not followed by "] [" is skipped, and the search moves to
        // the next "] [" inside the stamp. Whether the level is a known one is checked later, in
        // forEachEntryLine.
        if (levelEnd == levelStart || line.compare(levelEnd, kOpen.size(), kOpen) != 0) continue;
        const size_t categoryStart = levelEnd + kOpen.size();
        if (categoryStart >= line.size()) continue;
        // Searching from categoryStart + 1 keeps the category at least one byte long. The check
        // below requires a non-empty message.
        const size_t categoryEnd = line.find("] ", categoryStart + 1);
        if (categoryEnd == std::string_view::npos || categoryEnd + 2 >= line.size()) continue;
        return LineFields{
            line.substr(1, stampEnd - 1), line.substr(levelStart, levelEnd - levelStart),
            line.substr(categoryStart, categoryEnd - categoryStart), line.substr(categoryEnd + 2)};
    }
    return std::nullopt;
}

namespace {

// Calls `visit(fields, level, time)` with every line that reads back as an entry, in order.
template <typename Visit>
void forEachEntryLine(std::string_view text, Visit&& visit) {
    forEachLine(text, [&](std::string_view line) {
        const auto fields = DebugLogger::splitLine(line);
        if (!fields) return;
        const auto level = debugLogLevelFromRawValue(fields->level);
        if (!level) return;
        const auto time = DebugLogger::parseTimestamp(fields->stamp);
        if (!time) return;
        visit(*fields, *level, *time);
    });
}

}  // namespace

std::vector<LogEntry> DebugLogger::parse(std::string_view text) {
    std::vector<LogEntry> entries;
    forEachEntryLine(text, [&](const LineFields& fields, DebugLogLevel level,
                               std::chrono::system_clock::time_point time) {
        LogEntry& entry = entries.emplace_back();
        // The id joins the four fields with three '|' separators. Two identical lines therefore
        // share an id.
        entry.id.reserve(fields.stamp.size() + fields.level.size() + fields.category.size() +
                         fields.message.size() + 3);
        entry.id.append(fields.stamp)
            .append("|")
            .append(fields.level)
            .append("|")
            .append(fields.category)
            .append("|")
            .append(fields.message);
        entry.timestamp = time;
        entry.level = level;
        entry.category = fields.category;
        entry.message = fields.message;
    });
    return entries;
}

LogLines DebugLogger::parseLines(std::string_view text) {
    LogLines lines;
    // An entry's packed texts are never longer than its line; a typical line is over 80 bytes.
    lines.reserve(text.size() / 64, text.size());
    forEachEntryLine(text, [&](const LineFields& fields, DebugLogLevel level,
                               std::chrono::system_clock::time_point time) {
        lines.appendParsed(fields.stamp, fields.level, fields.category, fields.message, level,
                           time);
    });
    return lines;
}

std::string DebugLogger::sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8SequenceLength(text, i);
        // The bad byte is replaced and only that one byte is skipped, so decoding picks up again
        // at the next byte. Example: C3 '(' gives U+FFFD, then "(".
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD: one stray byte must not make the file unreadable
            ++i;
            continue;
        }
        const std::string_view seq = text.substr(i, len);
        // Each terminator that forEachLine splits at is written as an escape, so one record always
        // reads back as one line.
        if (seq == "\n") {
            out += "\\n";
        } else if (seq == "\r") {
            out += "\\r";
        } else if (seq == "\v") {
            out += "\\u{b}";
        } else if (seq == "\f") {
            out += "\\u{c}";
        } else if (seq == "\xC2\x85") {
            out += "\\u{85}";
        } else if (seq == "\xE2\x80\xA8") {
            out += "\\u{2028}";
        } else if (seq == "\xE2\x80\xA9") {
            out += "\\u{2029}";
        } else {
            out += seq;
        }
        i += len;
    }
    return out;
}

}  // namespace parlowen
