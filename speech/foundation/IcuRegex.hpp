#pragma once
// A regular expression compiled once and shared by every thread (each search makes its own
// matcher), matched over UTF-16 text with ICU's time limit, so that a pattern that backtracks
// badly on some input gives up instead of stalling its caller. Offsets are UTF-16 units.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaveil {

// UTF-8 text seen as UTF-16, with the way back from unit offsets to byte offsets.
class Utf16Text {
  public:
    // Invalid UTF-8 sequences read as U+FFFD.
    explicit Utf16Text(std::string_view utf8);
    const std::u16string& units() const noexcept { return units_; }
    // The byte offset of a unit offset, none inside a surrogate pair or outside the text.
    std::optional<std::size_t> byteOffset(std::int32_t unit) const;

  private:
    std::u16string units_;
    std::vector<std::int64_t> byteOffsets_;  // per unit offset, -1 inside a surrogate pair
};

class IcuRegex {
  public:
    // One capture group of a match: [start, end) in UTF-16 units; start -1 when the group did
    // not take part.
    struct Group {
        std::int32_t start = -1;
        std::int32_t end = -1;
        bool matched() const noexcept { return start >= 0; }
    };
    using Match = std::vector<Group>;  // group 0 is the whole match

    struct Matches {
        std::vector<Match> matches;
        // The search stopped early (time limit, stack limit or another engine failure); the
        // matches found before it are kept.
        bool stopped = false;
    };

    // timeLimit counts the engine's steps (about a millisecond each), 0 for none. A pattern
    // that does not compile makes an invalid regex whose searches find nothing.
    IcuRegex(std::string_view pattern, bool caseInsensitive, std::int32_t timeLimit = 0);
    ~IcuRegex();
    IcuRegex(const IcuRegex&) = delete;
    IcuRegex& operator=(const IcuRegex&) = delete;

    bool valid() const noexcept { return pattern_ != nullptr; }
    // Why the pattern did not compile; empty when valid.
    const std::string& error() const noexcept { return error_; }

    // Every non-overlapping match in text order.
    Matches findAll(const std::u16string& text) const;
    // The first match, if any (and none when the search stopped before one).
    std::optional<Match> firstMatch(const std::u16string& text) const;

  private:
    Matches search(const std::u16string& text, bool firstOnly) const;

    struct Pattern;
    std::unique_ptr<Pattern> pattern_;
    std::string error_;
    std::int32_t timeLimit_ = 0;
};

}  // namespace sonaveil
