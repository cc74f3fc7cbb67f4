/*
 * Turns say-as content into spoken English words for the kinds characters, cardinal, ordinal,
 * digits, date, time, telephone and fraction. interpret lowercases and trims the kind, trims the
 * content, and sends it to one converter per kind. Number words come from a single shared ICU
 * spell-out formatter for en_US_POSIX, guarded by a mutex; when it is unavailable, plain digits
 * are used instead. Most converters walk grapheme clusters, and those that cannot read their input
 * return it unchanged. The regexes for dates and durations are compiled once into a function-local
 * static.
 */
#include "sonaveil/tts/frontend/SayAsInterpreter.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/IcuRegex.hpp"
#include "foundation/NumberText.hpp"
#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/StringUtils.hpp"

namespace sonaveil::SayAsInterpreter {
namespace {

// Indexed by n - 1 for 1 through 19; larger ordinals are built from the spell-out words.
constexpr std::array<std::string_view, 19> kOrdinals{
    "first",     "second",    "third",       "fourth",     "fifth",     "sixth",      "seventh",
    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth", "fourteenth",
    "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
constexpr std::array<std::string_view, 10> kDigits{"zero", "one", "two",   "three", "four",
                                                   "five", "six", "seven", "eight", "nine"};
constexpr std::array<std::string_view, 12> kMonths{"January",   "February", "March",    "April",
                                                   "May",       "June",     "July",     "August",
                                                   "September", "October",  "November", "December"};

// Passed to every IcuRegex below as its search limit.
constexpr std::int32_t kTimeLimit = 1000;

const AppLogger& sayAsLogger() {
    static const AppLogger logger("SayAsInterpreter");
    return logger;
}

// The number patterns, compiled once; one that fails to compile is logged and finds nothing.
struct Patterns {
    // digits matches runs of digits, minutes matches digits before an apostrophe, and seconds
    // matches digits before a double quote; group 1 holds the number.
    IcuRegex digits{"\\d+", false, kTimeLimit};
    IcuRegex minutes{"(\\d+)'", false, kTimeLimit};
    IcuRegex seconds{"(\\d+)\\\"", false, kTimeLimit};

    Patterns() {
        for (const IcuRegex* pattern : {&digits, &minutes, &seconds}) {
            if (!pattern->valid()) sayAsLogger().error("Pattern failed: " + pattern->error());
        }
    }
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// ICU's spell-out rules, shared; a formatter is not meant to be used by two threads at once.
class SpellOut {
  public:
    // Built on first use; a construction failure is logged once and never retried.
    static SpellOut& shared() {
        static SpellOut instance;
        return instance;
    }
    // formatter_ is set only in the constructor, so it can be checked before taking the lock; each
    // call to the formatter runs under mutex_.
    std::optional<std::string> format(std::int64_t value) {
        if (!formatter_) return std::nullopt;
        std::lock_guard lock(mutex_);
        icu::UnicodeString text;
        formatter_->format(static_cast<int64_t>(value), text);
        // Empty output is treated as failure, so callers fall back to digits.
        if (text.isEmpty()) return std::nullopt;
        std::string out;
        text.toUTF8String(out);
        return out;
    }

  private:
    // If ICU reports an error, formatter_ stays null and every later format call returns nullopt.
    SpellOut() {
        UErrorCode status = U_ZERO_ERROR;
        auto formatter = std::make_unique<icu::RuleBasedNumberFormat>(
            icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) {
            sayAsLogger().error(std::string("Spell-out formatter unavailable: ") +
                                u_errorName(status));
            return;
        }
        // Allows no fraction digits and rounds down, so only whole-number words are produced.
        formatter->setMaximumFractionDigits(0);
        formatter->setRoundingMode(icu::NumberFormat::kRoundDown);
        formatter_ = std::move(formatter);
    }
    std::mutex mutex_;
    std::unique_ptr<icu::RuleBasedNumberFormat> formatter_;
};

std::optional<std::int64_t> parseInteger(std::string_view text) {
    return detail::parseDecimal<std::int64_t>(text);
}

// Spell(n), falling back to the digits.
std::string spell(std::int64_t n) {
    // For example, with no formatter, 42 gives "42".
    if (auto words = SpellOut::shared().format(n)) return *words;
    return std::to_string(n);
}

bool endsWith(const std::string& text, std::string_view ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool replaceEnding(std::string& text, std::string_view ending, std::string_view by) {
    if (!endsWith(text, ending)) return false;
    text.replace(text.size() - ending.size(), ending.size(), by);
    return true;
}

// For n above 19 the spelled form's last word is rewritten. If spell-out gives "twenty-one", the
// last digit 1 turns it into "twenty-first"; 40 ("forty") gives "fortieth"; 100 ("one hundred")
// ends in no listed word and gives "one hundredth". If spell-out fails, the result is digits plus
// "th".
std::string ordinalWords(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(kOrdinals[static_cast<std::size_t>(n - 1)]);
    auto spelled = SpellOut::shared().format(n);
    if (!spelled) return std::to_string(n) + "th";
    std::string w = *spelled;
    // Holds the last two digits. The teens 11 to 13 must be handled before the last-digit switch,
    // or 111 would become "one hundred elevenfirst"-style output.
    const std::int64_t hundreds = n % 100;
    if ((hundreds == 11 && replaceEnding(w, "eleven", "eleventh")) ||
        (hundreds == 12 && replaceEnding(w, "twelve", "twelfth")) ||
        (hundreds == 13 && replaceEnding(w, "thirteen", "thirteenth")))
        return w;
    // Digits 4, 6 and 7 need only "th", which the default path adds after the switch.
    switch (n % 10) {
        case 0:
            // Tens words end in "y": "forty" becomes "fortieth".
            if (replaceEnding(w, "y", "ieth")) return w;
            break;
        case 1:
            if (replaceEnding(w, "one", "first")) return w;
            break;
        case 2:
            if (replaceEnding(w, "two", "second")) return w;
            break;
        case 3:
            if (replaceEnding(w, "three", "third")) return w;
            break;
        case 5:
            if (replaceEnding(w, "five", "fifth")) return w;
            break;
        case 8:
            if (replaceEnding(w, "eight", "eighth")) return w;
            break;
        case 9:
            if (replaceEnding(w, "nine", "ninth")) return w;
            break;
        default:
            break;
    }
    // Reached when no ending was rewritten, such as for 104 ("one hundred four") or 0 ("zero"),
    // which give "one hundred fourth" and "zeroth".
    return w + "th";
}

// Four-digit years are read in two halves: 1984 gives "nineteen eighty-four", 1900 gives "nineteen
// hundred", 1905 gives "nineteen oh five", and 2010 gives "twenty ten". Years outside 1000 to 9999
// are spelled as plain numbers.
std::string yearWords(std::int64_t y) {
    if (y < 1000 || y > 9999) return spell(y);
    if (y == 2000) return "two thousand";
    // 2001 to 2009 read as "two thousand five" rather than "twenty oh five".
    if (y >= 2001 && y <= 2009) return "two thousand " + spell(y % 100);
    const std::int64_t hi = y / 100;
    const std::int64_t lo = y % 100;
    if (lo == 0) return spell(hi) + " hundred";
    if (lo <= 9) return spell(hi) + " oh " + spell(lo);
    return spell(hi) + " " + spell(lo);
}

// Requires m in 1 to 12; every caller in date checks isMonth first.
std::string monthName(std::int64_t m) {
    return std::string(kMonths[static_cast<std::size_t>(m - 1)]);
}

bool isMonth(std::int64_t m) { return m >= 1 && m <= 12; }

// The characters (grapheme clusters) whose first scalar `keep` accepts, joined.
template <typename Keep>
std::string keptCharacters(std::string_view text, Keep keep) {
    // The predicate gets both the first scalar and the whole cluster, so a cluster is kept or
    // dropped as a unit.
    std::string out;
    for (const std::string& character : StringUtils::graphemeClusters(text)) {
        const auto scalars = unicode::scalars(character);
        if (!scalars.empty() && keep(scalars.front(), character)) out += character;
    }
    return out;
}

// Puts a space between grapheme clusters, so "ab" gives "a b" and combining marks stay with their
// base.
std::string characters(std::string_view text) {
    std::string out;
    for (const std::string& character : StringUtils::graphemeClusters(text)) {
        if (!out.empty()) out += ' ';
        out += character;
    }
    return out;
}

// Keeps number characters and "-", so "1,234" becomes "1234" before parsing. If nothing is kept or
// the result does not parse, the content is returned as written.
std::string cardinal(const std::string& text) {
    const std::string kept = keptCharacters(
        text, [](char32_t c, const std::string& ch) { return unicode::isNumber(c) || ch == "-"; });
    if (kept.empty()) return text;
    const auto value = parseInteger(kept);
    if (!value) return text;
    return spell(*value);
}

// Drops everything but number characters, including any minus sign. For example, "21st" becomes 21
// and then "twenty-first".
std::string ordinal(const std::string& text) {
    const std::string kept =
        keptCharacters(text, [](char32_t c, const std::string&) { return unicode::isNumber(c); });
    if (kept.empty()) return text;
    const auto value = parseInteger(kept);
    if (!value) return text;
    return ordinalWords(*value);
}

// Only single-byte ASCII digits are read and anything else is skipped, so "4-2" gives "four two"
// and text with no digits gives "".
std::string digits(std::string_view text) {
    std::string out;
    for (const std::string& character : StringUtils::graphemeClusters(text)) {
        // Checking the cluster size rejects multi-byte clusters, whose first byte could otherwise
        // fall in the '0' to '9' range.
        if (character.size() != 1 || character[0] < '0' || character[0] > '9') continue;
        if (!out.empty()) out += ' ';
        out += kDigits[static_cast<std::size_t>(character[0] - '0')];
    }
    return out;
}

// Number characters are filtered first and then read digit by digit, so "+1 (20) 3" gives "one two
// zero three".
std::string telephone(const std::string& text) {
    return digits(
        keptCharacters(text, [](char32_t c, const std::string&) { return unicode::isNumber(c); }));
}

// The text of each whole match (or of its first group) of a pattern, in text order.
std::vector<std::string> matchedTexts(const IcuRegex& pattern, const std::string& text,
                                      std::size_t group, bool firstOnly) {
    // Matches whose group is missing or unmappable are skipped; with firstOnly set, the first
    // usable match ends the search.
    const Utf16Text subject(text);
    std::vector<std::string> out;
    const auto found = pattern.findAll(subject.units());
    for (const IcuRegex::Match& match : found.matches) {
        if (match.size() <= group || !match[group].matched()) continue;
        const auto begin = subject.byteOffset(match[group].start);
        const auto end = subject.byteOffset(match[group].end);
        if (!begin || !end) continue;
        out.push_back(text.substr(*begin, *end - *begin));
        if (firstOnly) break;
    }
    return out;
}

// For example, "12/25/2024" with no format gives numbers [12, 25, 2024] in mdy order, which reads
// "December twenty-fifth twenty twenty-four". Any extra numbers are ignored.
std::string date(const std::string& text, const std::optional<std::string>& format) {
    std::vector<std::int64_t> numbers;
    for (const std::string& run : matchedTexts(patterns().digits, text, 0, false)) {
        if (const auto value = parseInteger(run)) numbers.push_back(*value);
    }
    if (numbers.empty()) return text;
    // The format is lowercased but not trimmed, so a padded value fails the lookup below.
    std::string order = format ? unicode::lowercased(*format) : "mdy";
    static const std::array<std::string_view, 8> kOrders{"mdy", "dmy", "ymd", "md",
                                                         "dm",  "y",   "m",   "d"};
    // An unknown order falls back to month-day-year.
    if (std::find(kOrders.begin(), kOrders.end(), order) == kOrders.end()) order = "mdy";
    const auto n = numbers.size();
    std::vector<std::string> parts;
    // Each order needs enough numbers and a month in its slot. The y and d orders check no range,
    // and any order that does not fit leaves parts empty.
    if (order == "mdy" && n >= 3 && isMonth(numbers[0])) {
        parts = {monthName(numbers[0]), ordinalWords(numbers[1]), yearWords(numbers[2])};
    } else if (order == "dmy" && n >= 3 && isMonth(numbers[1])) {
        parts = {ordinalWords(numbers[0]), monthName(numbers[1]), yearWords(numbers[2])};
    } else if (order == "ymd" && n >= 3 && isMonth(numbers[1])) {
        parts = {yearWords(numbers[0]), monthName(numbers[1]), ordinalWords(numbers[2])};
    } else if (order == "md" && n >= 2 && isMonth(numbers[0])) {
        parts = {monthName(numbers[0]), ordinalWords(numbers[1])};
    } else if (order == "dm" && n >= 2 && isMonth(numbers[1])) {
        parts = {ordinalWords(numbers[0]), monthName(numbers[1])};
    } else if (order == "y") {
        parts = {yearWords(numbers[0])};
    } else if (order == "m" && isMonth(numbers[0])) {
        parts = {monthName(numbers[0])};
    } else if (order == "d") {
        parts = {ordinalWords(numbers[0])};
    }
    // When no order fits, such as a month of 13, the content is returned as written.
    if (parts.empty()) return text;
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

// Uses the first match only; no match or an unparseable number counts as 0.
std::int64_t durationPart(const IcuRegex& pattern, const std::string& text) {
    const auto found = matchedTexts(pattern, text, 1, true);
    if (found.empty()) return 0;
    return parseInteger(found.front()).value_or(0);
}

// Reads either a duration or a clock time. For example, 2'30" gives "two minutes thirty seconds",
// "7:00" gives "seven o'clock", "7:05" gives "seven oh five", and "14:30" gives "fourteen thirty".
std::string time(const std::string& text) {
    // Any apostrophe or double quote selects the duration form. If neither part is at least 1, the
    // content is returned as written.
    if (text.find('\'') != std::string::npos || text.find('"') != std::string::npos) {
        const std::int64_t minutes = durationPart(patterns().minutes, text);
        const std::int64_t seconds = durationPart(patterns().seconds, text);
        std::string out;
        if (minutes >= 1) out = spell(minutes) + (minutes == 1 ? " minute" : " minutes");
        if (seconds >= 1) {
            if (!out.empty()) out += ' ';
            out += spell(seconds) + (seconds == 1 ? " second" : " seconds");
        }
        return out.empty() ? text : out;
    }
    // Pieces between colons are trimmed and parsed. Empty or unparseable pieces are dropped, so
    // "7::05" gives [7, 5].
    if (text.find(':') == std::string::npos) return text;
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto colon = text.find(':', start);
        if (colon == std::string::npos) colon = text.size();
        if (colon > start) {
            if (const auto value = parseInteger(
                    unicode::trimmedBlanks(std::string_view(text).substr(start, colon - start))))
                numbers.push_back(*value);
        }
        start = colon + 1;
    }
    // Only the first two numbers are spoken, so seconds in "7:05:30" are not read. Hours are not
    // range-checked.
    if (numbers.size() < 2) return text;
    const std::int64_t h = numbers[0];
    const std::int64_t m = numbers[1];
    if (m == 0) return spell(h) + " o'clock";
    if (m >= 1 && m <= 9) return spell(h) + " oh " + spell(m);
    return spell(h) + " " + spell(m);
}

// Pieces between separators, empty ones dropped.
std::vector<std::string> split(std::string_view text, char separator) {
    // The <= bound takes the piece after the last separator; a trailing separator then ends the
    // loop.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto at = text.find(separator, start);
        if (at == std::string_view::npos) at = text.size();
        if (at > start) out.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

// Needs exactly two non-empty pieces around '/', each parsing after trimming, so "3/4" and " 3 / 4
// " give (3, 4) and "1/2/3" gives none.
std::optional<std::pair<std::int64_t, std::int64_t>> simpleFraction(std::string_view text) {
    const auto pieces = split(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto a = parseInteger(unicode::trimmedBlanks(pieces[0]));
    const auto b = parseInteger(unicode::trimmedBlanks(pieces[1]));
    // A zero or negative denominator is rejected; a negative numerator is allowed.
    if (!a || !b || *b <= 0) return std::nullopt;
    return std::pair{*a, *b};
}

// Halves and quarters have their own words. Other denominators use the ordinal, made plural unless
// the numerator is 1: 2/3 gives "two thirds" and 1/3 gives "one third".
std::string fractionWords(std::int64_t a, std::int64_t b) {
    if (b == 2) return a == 1 ? "one half" : spell(a) + " halves";
    if (b == 4) return a == 1 ? "one quarter" : spell(a) + " quarters";
    return spell(a) + " " + ordinalWords(b) + (a == 1 ? "" : "s");
}

// Tries a mixed number first and then a bare fraction: "1+1/2" and "1 1/2" give "one and one
// half", while "3/4" gives "three quarters".
std::string fraction(const std::string& text) {
    std::string spaced = text;
    for (char& c : spaced) {
        // Treating '+' as a space lets "1+1/2" split into its whole and fractional parts.
        if (c == '+') c = ' ';
    }
    const auto pieces = split(spaced, ' ');
    // The pieces are not trimmed, but splitting on spaces already drops empty ones.
    if (pieces.size() == 2) {
        const auto whole = parseInteger(pieces[0]);
        const auto part = simpleFraction(pieces[1]);
        if (whole && part)
            return spell(*whole) + " and " + fractionWords(part->first, part->second);
    }
    // Uses the unmodified text, so "1 / 2", which splits into three pieces above, still reads as
    // "one half".
    if (const auto part = simpleFraction(text)) return fractionWords(part->first, part->second);
    return text;
}

}  // namespace

// Dispatches on the normalized kind. Every converter gets the trimmed content, and output is
// always English words.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format) {
    // Lowercasing and trimming let "  Cardinal " select the same converter as "cardinal".
    const std::string kind = unicode::trimmedBlanks(unicode::lowercased(interpretAs));
    const std::string text = unicode::trimmedBlanks(content);
    if (kind == "characters" || kind == "spell-out") return characters(text);
    if (kind == "cardinal" || kind == "number") return cardinal(text);
    if (kind == "ordinal") return ordinal(text);
    if (kind == "digits") return digits(text);
    if (kind == "date") return date(text, format);
    if (kind == "time") return time(text);
    if (kind == "telephone") return telephone(text);
    if (kind == "fraction") return fraction(text);
    // An unrecognised kind returns the content untrimmed, exactly as given.
    return std::string(content);
}

}  // namespace sonaveil::SayAsInterpreter
