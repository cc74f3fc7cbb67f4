#include "sonaveil/vocabulary/ctc/ARPALanguageModel.hpp"

#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "files/RegularFile.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "foundation/UnicodeText.hpp"

namespace sonaveil {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// White space and line breaks, as trimmed from both ends of a line.
bool isTrimmed(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The whole field as a C-locale floating-point literal (decimal, hexadecimal, inf, nan).
std::optional<float> parseNumber(std::string_view field) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (field.empty() || isTrimmed(static_cast<unsigned char>(field.front()))) return std::nullopt;
    const std::string text(field);
    char* end = nullptr;
    const float value = strtof_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size() || end == text.c_str()) return std::nullopt;
    return value;
}

// Reads lines in 64 KiB chunks, keeping only the unread remainder in memory.
class ARPALineReader {
  public:
    enum class Status { line, overlong, notUtf8, end };

    explicit ARPALineReader(platform::files::RegularFile file) : file_(std::move(file)) {}
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    // The next line, trimmed. A line of more than maxLineBytes bytes (before its line feed) is
    // skipped without being buffered whole and reported as overlong with its beginning; a line
    // that is not UTF-8 is reported as notUtf8 with its bytes made readable.
    Status readLine(std::string& line) {
        bool overlong = false;
        for (;;) {
            const std::size_t feed = buffer_.find('\n', std::max(start_, scanned_));
            if (feed != std::string::npos) {
                const std::size_t begin = start_;
                start_ = feed + 1;
                scanned_ = start_;
                if (overlong) return Status::overlong;
                // The limit holds wherever the line lies in the chunks read so far.
                if (feed - begin > ARPALanguageModel::maxLineBytes) {
                    line = beginningOf(std::string_view(buffer_).substr(begin, feed - begin));
                    return Status::overlong;
                }
                line.assign(buffer_, begin, feed - begin);
                return finish(line);
            }
            scanned_ = buffer_.size();
            if (buffer_.size() - start_ > ARPALanguageModel::maxLineBytes) {
                if (!overlong) line = beginningOf(std::string_view(buffer_).substr(start_));
                overlong = true;
                buffer_.clear();
                start_ = scanned_ = 0;
            }
            if (eof_) break;
            fill();
        }
        if (overlong) return Status::overlong;
        if (start_ >= buffer_.size()) return Status::end;
        line.assign(buffer_, start_);
        buffer_.clear();
        start_ = scanned_ = 0;
        return finish(line);
    }

  private:
    static Status finish(std::string& line) {
        if (!unicode::isValidUtf8(line)) {
            // Shown with each invalid sequence as U+FFFD, so the warning itself is valid text.
            std::string shown;
            for (const char32_t c : unicode::scalars(trim(line)))
                unicode::appendUtf8(shown, c);
            line = std::move(shown);
            return Status::notUtf8;
        }
        const std::string_view trimmed = trim(line);
        line = std::string(trimmed);
        return Status::line;
    }

    void fill() {
        char chunk[chunkSize];
        std::size_t got = 0;
        try {
            got = file_.read(chunk);
        } catch (const std::system_error&) {
            // A read error ends the file like its end does: the tables read so far stand.
        }
        if (got == 0) {
            eof_ = true;
            return;
        }
        // Lines already returned are dropped before the buffer grows.
        buffer_.erase(0, start_);
        scanned_ -= std::min(scanned_, start_);
        start_ = 0;
        buffer_.append(chunk, got);
    }

    // The first bytes of an overlong line for the log, cut at a character boundary.
    static std::string beginningOf(std::string_view text) {
        std::size_t n = std::min<std::size_t>(text.size(), 80);
        while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        return std::string(text.substr(0, n));
    }

    static constexpr std::size_t chunkSize = 65536;
    platform::files::RegularFile file_;
    std::string buffer_;
    std::size_t start_ = 0;    // first byte not yet returned
    std::size_t scanned_ = 0;  // bytes before this hold no line feed
    bool eof_ = false;
};

std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(
            start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

// The two words of a bigram field written with a space between them ("hello there"): exactly
// one space with a word on either side.
std::optional<std::pair<std::string_view, std::string_view>> twoWords(std::string_view field) {
    const std::size_t space = field.find(' ');
    if (space == 0 || space == std::string_view::npos || space + 1 == field.size()) {
        return std::nullopt;
    }
    if (field.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
    return std::pair{field.substr(0, space), field.substr(space + 1)};
}

}  // namespace

ARPAError::ARPAError(std::filesystem::path path)
    : std::runtime_error("Cannot open ARPA file: " + path.string()), path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(std::filesystem::path path) { return ARPAError(std::move(path)); }

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
    // Only a regular file is read: a folder would read as an empty model, and a FIFO or device
    // could keep the load waiting for ever.
    std::optional<platform::files::RegularFile> file;
    try {
        file.emplace(path);
    } catch (const std::system_error&) {
        throw ARPAError::cannotOpen(path);
    }
    ARPALineReader reader(std::move(*file));

    ARPALanguageModel model;
    std::string section;
    std::string line;
    for (;;) {
        const auto status = reader.readLine(line);
        if (status == ARPALineReader::Status::end) break;
        if (status == ARPALineReader::Status::overlong) {
            logger().warning("Skipping malformed ARPA line: " + line + "\u2026");
            continue;
        }
        if (status == ARPALineReader::Status::notUtf8) {
            logger().warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.starts_with("\\")) {
            section = line;
            continue;
        }
        if (line.starts_with("ngram ")) continue;

        const auto fields = splitTabs(line);
        const auto value = parseNumber(fields[0]);
        if (!value) {
            logger().warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        const float logProb = *value * ln10;
        auto backoffAt = [&](std::size_t i) {
            if (i >= fields.size()) return 0.0f;
            const auto b = parseNumber(fields[i]);
            return b ? *b * ln10 : 0.0f;
        };
        if (section == "\\1-grams:" && fields.size() >= 2) {
            model.unigrams.insert_or_assign(std::string(fields[1]), Entry{logProb, backoffAt(2)});
        } else if (section == "\\2-grams:" && fields.size() >= 2) {
            // The layout common tools write puts a space between the two words, and the back-off
            // in the field after them; a tab between the words reads field by field.
            if (const auto words = twoWords(fields[1])) {
                auto& inner = model.bigrams[std::string(words->first)];
                inner.insert_or_assign(std::string(words->second), Entry{logProb, backoffAt(2)});
            } else if (fields.size() >= 3) {
                auto& inner = model.bigrams[std::string(fields[1])];
                inner.insert_or_assign(std::string(fields[2]), Entry{logProb, backoffAt(3)});
            }
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word,
                               std::optional<std::string_view> previous) const {
    float backoff = 0.0f;
    if (previous) {
        if (const auto outer = bigrams.find(*previous); outer != bigrams.end()) {
            if (const auto hit = outer->second.find(word); hit != outer->second.end()) {
                return hit->second.logProb;
            }
        }
        if (const auto prev = unigrams.find(*previous); prev != unigrams.end()) {
            backoff = prev->second.backoff;
        }
    }
    const auto unigram = unigrams.find(word);
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unknownWordLogProb);
}

}  // namespace sonaveil
