/*
 * Implements the Unicode helpers by converting between UTF-8 and ICU's UTF-16 strings and calling
 * ICU's case mapping, normalisation and character-property functions. The scalar and trimming
 * helpers decode bytes with ICU's lenient UTF-8 macro, which turns ill-formed sequences into
 * U+FFFD, while isValidUtf8 uses the strict macro that reports them. foldDiacritics chains NFD,
 * the removal of non-spacing marks, and NFC. An unavailable normaliser, a failed normalisation or
 * over-long input throws.
 */
#include "foundation/UnicodeText.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonaveil::unicode {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    // ICU string lengths are int32_t, so larger input cannot be represented.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long");
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

using Instance = const icu::Normalizer2* (*)(UErrorCode&);

// Instance lets nfc, nfkc and nfkd share one path. A missing normaliser throws instead of
// returning unnormalised text.
std::string normalize(std::string_view text, Instance instance) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status) || normalizer == nullptr)
        throw std::runtime_error("Unicode normalisation is unavailable");
    const icu::UnicodeString result = normalizer->normalize(fromUtf8(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return toUtf8(result);
}

// The text without the scalars `drop` accepts at either end.
std::string trimmed(std::string_view text, UBool (*drop)(UChar32)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    // begin starts past the end and end at 0. If every scalar is dropped, or the text is empty,
    // begin >= end and the result is empty.
    int64_t begin = length;
    int64_t end = 0;
    for (int64_t i = 0; i < length;) {
        const int64_t at = i;
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        // Dropped scalars move neither bound, so only the leading and trailing runs are cut. For
        // example, "  a b " gives begin 2 and end 5, which is "a b".
        if (drop(c)) continue;
        begin = std::min(begin, at);
        // end is the byte after the last kept scalar, so multi-byte scalars stay whole and the
        // original bytes are returned unchanged.
        end = i;
    }
    if (begin >= end) return {};
    return std::string(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode = fromUtf8(text);
    // Root-locale full mapping avoids language-specific rules and may change the length, for
    // example "ß" uppercases to "SS".
    unicode.toLower(icu::Locale::getRoot());
    return toUtf8(unicode);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString unicode = fromUtf8(text);
    unicode.toUpper(icu::Locale::getRoot());
    return toUtf8(unicode);
}

std::string nfc(std::string_view text) { return normalize(text, icu::Normalizer2::getNFCInstance); }

std::string nfkc(std::string_view text) {
    return normalize(text, icu::Normalizer2::getNFKCInstance);
}

std::string nfkd(std::string_view text) {
    return normalize(text, icu::Normalizer2::getNFKDInstance);
}

std::string foldDiacritics(std::string_view text) {
    const std::string decomposed = normalize(text, icu::Normalizer2::getNFDInstance);
    icu::UnicodeString kept;
    for (char32_t c : scalars(decomposed)) {
        // Only Mn is dropped, so spacing (Mc) and enclosing (Me) marks stay. For example, "é"
        // becomes "e" plus U+0301, and then "e".
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK)
            kept.append(static_cast<UChar32>(c));
    }
    // Recomposing turns any remaining letter-and-mark pairs back into precomposed characters.
    return nfc(toUtf8(kept));
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    // The byte count is an upper bound on the scalar count, because each scalar takes at least one
    // byte.
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// The byte count is chosen by range: one byte below 0x80, two below 0x800, three below 0x10000,
// otherwise four. For example, U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// White_Space includes line breaks, so newlines are cut as well.
std::string trimmedWhitespace(std::string_view text) { return trimmed(text, u_isUWhiteSpace); }

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < length;) {
        UChar32 c = 0;
        // U8_NEXT sets c negative for an overlong, truncated or surrogate sequence.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool isControlOrFormat(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isDecimalDigit(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool isLetterOrMark(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool isSpaceSeparator(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isAlphanumeric(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isUppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

bool isLowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

bool isNewline(char32_t c) {
    // This covers LF, VT, FF, CR, NEL, LS and PS. A CR LF pair counts as two scalars.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) { return u_isblank(static_cast<UChar32>(c)); }

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool isNumber(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

bool isPunctuation(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool isEmoji(char32_t c) {
    // The Emoji property also covers the ASCII digits, '#' and '*', so those return true.
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI) ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}

// u_isblank accepts only horizontal space, so line breaks survive this trim.
std::string trimmedBlanks(std::string_view text) { return trimmed(text, u_isblank); }

std::optional<std::int64_t> wholeNumberValue(char32_t c) {
    const double value = u_getNumericValue(static_cast<UChar32>(c));
    // Values with no numeric value and fractional values such as ½ are refused. The 9e15 cap keeps
    // the value inside the range where doubles hold integers exactly before the int64 cast. For
    // example, 百 gives 100.
    if (value == U_NO_NUMERIC_VALUE || value != std::floor(value) || std::fabs(value) > 9.0e15)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace sonaveil::unicode
