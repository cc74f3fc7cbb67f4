/*
 * Converts UTF-8 text to UTF-16 with a table back to byte offsets, and runs compiled ICU patterns
 * over UTF-16 text. The constructor compiles the pattern once and keeps the error text when that
 * fails. findAll and firstMatch both go through search, which builds a new matcher for each call
 * over a read-only view of the caller's string. The caller can then turn the unit offsets of a
 * match into bytes with Utf16Text::byteOffset.
 */
#include "foundation/IcuRegex.hpp"

#include <unicode/regex.h>
#include <unicode/utf8.h>

namespace sonaveil {

Utf16Text::Utf16Text(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int64_t>(utf8.size());
    units_.reserve(utf8.size());
    byteOffsets_.reserve(utf8.size() + 1);
    // Each code point adds one offset entry per UTF-16 unit: "é😀" (2 + 4 bytes) gives three units
    // and offsets [0, 2, -1], then 6 for the end.
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t at = i;
        UChar32 c = 0;
        // The macro moves i past the sequence, at least one byte even on bad input, so the loop
        // always ends.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        byteOffsets_.push_back(at);
        if (c > 0xFFFF) {
            units_.push_back(static_cast<char16_t>(U16_LEAD(c)));
            units_.push_back(static_cast<char16_t>(U16_TRAIL(c)));
            byteOffsets_.push_back(-1);
        } else {
            units_.push_back(static_cast<char16_t>(c));
        }
    }
    // The last entry maps the offset just past the last unit to the byte length, so a match's end
    // offset converts too.
    byteOffsets_.push_back(length);
}

std::optional<std::size_t> Utf16Text::byteOffset(std::int32_t unit) const {
    if (unit < 0 || static_cast<std::size_t>(unit) >= byteOffsets_.size()) return std::nullopt;
    const std::int64_t offset = byteOffsets_[static_cast<std::size_t>(unit)];
    if (offset < 0) return std::nullopt;
    return static_cast<std::size_t>(offset);
}

struct IcuRegex::Pattern {
    std::unique_ptr<icu::RegexPattern> compiled;
};

IcuRegex::IcuRegex(std::string_view pattern, bool caseInsensitive, std::int32_t timeLimit)
    : timeLimit_(timeLimit) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size())));
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        text, caseInsensitive ? static_cast<std::uint32_t>(UREGEX_CASE_INSENSITIVE) : 0u, where,
        status));
    // pattern_ then stays null, so valid() is false and search returns an empty result that is not
    // marked stopped.
    if (U_FAILURE(status) || !compiled) {
        error_ = std::string(u_errorName(status)) + " at offset " + std::to_string(where.offset);
        return;
    }
    pattern_ = std::make_unique<Pattern>(Pattern{std::move(compiled)});
}

IcuRegex::~IcuRegex() = default;

IcuRegex::Matches IcuRegex::search(const std::u16string& text, bool firstOnly) const {
    Matches out;
    if (!pattern_) return out;
    // A read-only alias: the text is not copied.
    const icu::UnicodeString subject(false, text.data(), static_cast<std::int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->compiled->matcher(subject, status));
    if (U_FAILURE(status) || !matcher) {
        out.stopped = true;
        return out;
    }
    // Without a positive limit the matcher runs until the search finishes.
    if (timeLimit_ > 0) matcher->setTimeLimit(timeLimit_, status);
    const std::int32_t groups = matcher->groupCount();
    while (true) {
        // The status is reset every round because ICU calls do nothing when they are handed a
        // failing status.
        status = U_ZERO_ERROR;
        const bool found = matcher->find(status);
        if (U_FAILURE(status)) {
            out.stopped = true;
            break;
        }
        if (!found) break;
        Match match;
        // Groups run from 0 to groupCount inclusive; ICU gives -1 as start and end for a group
        // that did not take part in the match.
        for (std::int32_t g = 0; g <= groups; ++g) {
            Group group;
            group.start = matcher->start(g, status);
            group.end = matcher->end(g, status);
            match.push_back(group);
        }
        out.matches.push_back(std::move(match));
        if (firstOnly) break;
    }
    return out;
}

IcuRegex::Matches IcuRegex::findAll(const std::u16string& text) const {
    return search(text, false);
}

std::optional<IcuRegex::Match> IcuRegex::firstMatch(const std::u16string& text) const {
    Matches found = search(text, true);
    if (found.matches.empty()) return std::nullopt;
    return std::move(found.matches.front());
}

}  // namespace sonaveil
