/*
 * Rewrites Arabic numerals in Mandarin text as Chinese number words for speech. normalize runs
 * fourteen ICU regex rules in a fixed order over one UTF-16 copy of the text, and each rule
 * rewrites what the earlier ones left. Patterns are compiled once per process, and each thread
 * keeps its own matcher per rule. The reading helpers split integers into groups of four digits
 * under 万, 亿 and 兆, and read years and fraction digits one by one. When the text is not an ASCII
 * integer that fits 64 bits, they return it as written or read it digit by digit.
 */
#include "sonaveil/tts/frontend/MandarinNumberNormalizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "tts/frontend/MandarinCharacters.hpp"

namespace sonaveil::MandarinNumberNormalizer {
namespace {

// The index is the digit's value, so kDigitWords[7] reads 7.
constexpr std::array<std::string_view, 10> kDigitWords{"零", "一", "二", "三", "四",
                                                       "五", "六", "七", "八", "九"};
// Unit of the i-th group of four digits counted from the right: none, then 10^4, 10^8 and 10^12.
constexpr std::array<std::string_view, 4> kGroupUnits{"", "万", "亿", "兆"};

const AppLogger& numberLogger() {
    static const AppLogger logger("MandarinNumberNormalizer");
    return logger;
}

// ICU takes an int32_t length, so longer input throws length_error instead of being cut short.
icu::UnicodeString numberUtf16(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string numberUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The pattern compiled with no options, or nothing (logged) when it does not compile.
std::unique_ptr<icu::RegexPattern> compileRule(std::string_view pattern) {
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(numberUtf16(pattern), 0, where, status));
    if (U_FAILURE(status) || !compiled) {
        numberLogger().error("MandarinNumberNormalizer: invalid regex " + std::string(pattern) +
                             " (" + u_errorName(status) + ")");
        return nullptr;
    }
    return compiled;
}

// Replaces the matches in `text`; false (text untouched) when nothing matched.
bool replaceMatches(icu::RegexMatcher& matcher, icu::UnicodeString& text, const Replace& replace) {
    UErrorCode status = U_ZERO_ERROR;
    matcher.reset(text);
    icu::UnicodeString out;
    int32_t copied = 0;
    bool matched = false;
    Groups groups;
    while (matcher.find(status) && U_SUCCESS(status)) {
        matched = true;
        const int32_t start = matcher.start(status);
        const int32_t end = matcher.end(status);
        const int32_t count = matcher.groupCount();
        // Group 0 is the whole match, so the vector has one slot more than the pattern has groups.
        groups.assign(static_cast<std::size_t>(count) + 1, std::nullopt);
        for (int32_t g = 0; g <= count; ++g) {
            if (matcher.start(g, status) >= 0)
                groups[static_cast<std::size_t>(g)] = numberUtf8(matcher.group(g, status));
        }
        // copied is the UTF-16 offset just after the previous match, so this appends the gap
        // before the current match.
        out.append(text, copied, start - copied);
        out.append(numberUtf16(replace(groups)));
        copied = end;
    }
    // The matcher outlives this call (one per thread): it must not keep pointing at the text.
    static const icu::UnicodeString kNoText;
    matcher.reset(kNoText);
    if (!matched || U_FAILURE(status)) return false;
    out.append(text, copied, text.length() - copied);
    text = std::move(out);
    return true;
}

// An unmatched or absent group reads as an empty string, which readIntegerText returns unchanged.
const std::string& groupText(const Groups& groups, std::size_t index) {
    static const std::string none;
    return index < groups.size() && groups[index] ? *groups[index] : none;
}

struct NumberRule {
    std::string_view pattern;
    std::string (*replace)(const Groups&);
};

// Reads the year digit by digit and the month and day as numbers: "2024年3月5日" gives 二零二四年三月五日.
std::string dateWords(const Groups& g) {
    return readDigits(groupText(g, 1)) + "年" + readIntegerText(groupText(g, 2)) + "月" +
           readIntegerText(groupText(g, 3)) + "日";
}

// Order matters, because a later rule only sees what earlier rules left. Full dates come before
// year-month and bare years, hh:mm:ss before hh:mm, currency and percent before the decimal rule,
// and the slash date before the fraction. The bare integer comes last, since it would otherwise
// consume the digits of all the others.
const std::array<NumberRule, 14> kNumberRules{{
    {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", dateWords},
    {R"((\d{4})年(\d{1,2})月)",
     [](const Groups& g) {
         return readDigits(groupText(g, 1)) + "年" + readIntegerText(groupText(g, 2)) + "月";
     }},
    {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", dateWords},
    {R"((\d{4})年)", [](const Groups& g) { return readDigits(groupText(g, 1)) + "年"; }},
    {R"((\d{1,2}):(\d{2}):(\d{2}))",
     [](const Groups& g) {
         return readIntegerText(groupText(g, 1)) + "点" + readIntegerText(groupText(g, 2)) + "分" +
                readIntegerText(groupText(g, 3)) + "秒";
     }},
    {R"((\d{1,2}):(\d{2}))",
     [](const Groups& g) {
         return readIntegerText(groupText(g, 1)) + "点" + readIntegerText(groupText(g, 2)) + "分";
     }},
    {R"([¥￥](\d+(?:\.\d+)?))",
     [](const Groups& g) { return readDecimal(groupText(g, 1)) + "元"; }},
    {R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return readDecimal(groupText(g, 1)) + "美元"; }},
    {R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return readDecimal(groupText(g, 1)) + "欧元"; }},
    {R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return readDecimal(groupText(g, 1)) + "英镑"; }},
    {R"((\d+(?:\.\d+)?)%)",
     [](const Groups& g) { return "百分之" + readDecimal(groupText(g, 1)); }},
    {R"((\d+)/(\d+))",
     [](const Groups& g) {
         // The denominator is read first: "3/4" gives 四分之三.
         return readIntegerText(groupText(g, 2)) + "分之" + readIntegerText(groupText(g, 1));
     }},
    {R"(\d+\.\d+)", [](const Groups& g) { return readDecimal(groupText(g, 0)); }},
    {R"(\d+)", [](const Groups& g) { return readIntegerText(groupText(g, 0)); }},
}};

// The rules' patterns, compiled once per process; a pattern that failed is null and its rule
// is skipped.
const std::array<std::unique_ptr<icu::RegexPattern>, 14>& compiledRules() {
    // A function-local static is initialized once even when threads race on it, so every thread
    // sees the same compiled array.
    static const auto patterns = [] {
        std::array<std::unique_ptr<icu::RegexPattern>, 14> all;
        for (std::size_t k = 0; k < kNumberRules.size(); ++k)
            all[k] = compileRule(kNumberRules[k].pattern);
        return all;
    }();
    return patterns;
}

// A matcher holds its own match state, so each thread keeps one per rule.
icu::RegexMatcher* ruleMatcher(std::size_t rule) {
    // A matcher is created lazily on a thread's first use of a rule. A rule whose pattern failed
    // to compile stays null and returns null on every call.
    thread_local std::array<std::unique_ptr<icu::RegexMatcher>, 14> matchers;
    if (!matchers[rule]) {
        const auto& pattern = compiledRules()[rule];
        if (!pattern) return nullptr;
        UErrorCode status = U_ZERO_ERROR;
        matchers[rule].reset(pattern->matcher(status));
        // A matcher that failed to build is dropped, so a later call tries again.
        if (U_FAILURE(status)) matchers[rule].reset();
    }
    return matchers[rule].get();
}

// Reads one group of four digits, 0 to 9999; 0 gives an empty string. leading drops the 一 before 十
// only at the very start of a number, so 15 reads 十五 there but 一十五 inside a larger number.
// Examples: 1010 gives 一千零一十, and 1005 gives 一千零五.
std::string readGroup(int g, bool leading) {
    const int d = g / 1000;
    const int h = g / 100 % 10;
    const int t = g / 10 % 10;
    const int o = g % 10;
    std::string out;
    const auto ones = [&] {
        if (o > 0) out += kDigitWords[o];
    };
    if (d > 0) {
        out += kDigitWords[d];
        out += "千";
        if (h == 0 && t > 0) {
            out += "零";
            out += kDigitWords[t];
            out += "十";
            ones();
            return out;
        }
    }
    if (h > 0) {
        out += kDigitWords[h];
        out += "百";
        if (t > 0) {
            out += kDigitWords[t];
            out += "十";
            ones();
            return out;
        }
    }
    // Only groups from 10 to 99 get here, because every larger group with nonzero tens has already
    // returned above.
    if (h == 0 && t > 0) {
        if (!(leading && t == 1)) out += kDigitWords[t];
        out += "十";
        ones();
        return out;
    }
    // The tens are zero here, so a hundreds or thousands digit in front needs 零: 105 gives 一百零五.
    if (o > 0) {
        if (d > 0 || h > 0) out += "零";
        out += kDigitWords[o];
    }
    return out;
}

// The reading of a magnitude; unsigned, so the most negative value has one too.
std::string readMagnitude(std::uint64_t value) {
    if (value == 0) return std::string(kDigitWords[0]);
    std::array<int, 5> groups{};
    std::size_t count = 0;
    // Splits the value into groups of four digits from the right; groups[0] holds the units.
    for (std::uint64_t rest = value; rest != 0 && count < groups.size(); rest /= 10000)
        groups[count++] = static_cast<int>(rest % 10000);
    // From 10^16 on, kGroupUnits has no unit left for the top group, so the number is read digit
    // by digit instead.
    if (value >= 10'000'000'000'000'000ULL) return readDigits(std::to_string(value));
    std::string out;
    bool anyRead = false;
    for (std::size_t i = count; i-- > 0;) {
        if (groups[i] == 0) continue;
        // A group below 1000 that follows a nonzero higher group starts with zeros, read as one 零:
        // 100005 gives 十万零五. All-zero groups are skipped, so 100000005 gives 一亿零五.
        if (anyRead && groups[i] < 1000) out += "零";
        // Only the highest group counts as leading, so 100000 gives 十万.
        out += readGroup(groups[i], !anyRead);
        out += kGroupUnits[i];
        anyRead = true;
    }
    return out;
}

// ASCII digits with an optional sign that fit 64 bits.
std::optional<std::int64_t> parseAsciiInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // A negative number may reach one more than the largest positive, which is the magnitude of
    // INT64_MIN.
    const std::uint64_t limit =
        negative ? 9'223'372'036'854'775'808ULL : 9'223'372'036'854'775'807ULL;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects a digit before magnitude * 10 + digit could pass the limit, so overflow gives
        // nullopt instead of wrapping.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // Negating magnitude - 1 and then subtracting 1 reaches INT64_MIN without ever forming +2^63
    // as a signed value. "-0" gives 0.
    if (negative) return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Compiles the pattern on every call without caching it. The text comes back unchanged when the
// pattern does not compile, the matcher cannot be made, or nothing matches.
std::string applyRule(std::string_view pattern, std::string_view text, const Replace& replace) {
    const std::unique_ptr<icu::RegexPattern> compiled = compileRule(pattern);
    if (!compiled) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString unicode = numberUtf16(text);
    if (!replaceMatches(*matcher, unicode, replace)) return std::string(text);
    return numberUtf8(unicode);
}

// When no rule matches, the input is returned as given, without a UTF-8 round trip.
std::string normalize(std::string_view text) {
    icu::UnicodeString unicode = numberUtf16(text);
    bool changed = false;
    for (std::size_t k = 0; k < kNumberRules.size(); ++k) {
        icu::RegexMatcher* matcher = ruleMatcher(k);
        if (matcher == nullptr) continue;
        changed |= replaceMatches(*matcher, unicode, kNumberRules[k].replace);
    }
    return changed ? numberUtf8(unicode) : std::string(text);
}

// Reads the text character by character: a minus sign as 负, a point as 点, and any single scalar
// whose whole-number value is 0 to 9 as its digit word. Any other character is dropped, so "-3.14"
// gives 负三点一四.
std::string readDigits(std::string_view text) {
    std::string out;
    for (const std::string& character : mandarin::characters(text)) {
        if (character == "-") {
            out += "负";
        } else if (character == ".") {
            out += "点";
        } else if (const auto scalars = unicode::scalars(character); scalars.size() == 1) {
            const auto value = unicode::wholeNumberValue(scalars.front());
            if (value && *value >= 0 && *value <= 9)
                out += kDigitWords[static_cast<std::size_t>(*value)];
        }
    }
    return out;
}

std::string readInteger(std::int64_t value) {
    if (value < 0) {
        // Negated in unsigned arithmetic: the most negative value has no positive counterpart.
        return "负" + readMagnitude(0 - static_cast<std::uint64_t>(value));
    }
    return readMagnitude(static_cast<std::uint64_t>(value));
}

// Text that is not an optionally signed ASCII integer fitting 64 bits is returned unchanged.
std::string readIntegerText(std::string_view text) {
    if (const auto value = parseAsciiInteger(text)) return readInteger(*value);
    return std::string(text);
}

// Examples: "3.50" trims the fraction to "5" and gives 三点五; "3.0" and "3.00" both give 三; ".5"
// gives 点五.
std::string readDecimal(std::string_view text) {
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) {
        if (const auto value = parseAsciiInteger(text)) return readInteger(*value);
        // Integer-looking text too large for 64 bits is read digit by digit instead.
        return readDigits(text);
    }
    const std::string_view whole = text.substr(0, point);
    std::string_view fraction = text.substr(point + 1);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.remove_suffix(1);
    std::string out;
    if (!whole.empty()) {
        const auto value = parseAsciiInteger(whole);
        out = value ? readInteger(*value) : readDigits(whole);
    }
    if (!fraction.empty() && fraction != "0") out += "点" + readDigits(fraction);
    return out;
}

}  // namespace sonaveil::MandarinNumberNormalizer
