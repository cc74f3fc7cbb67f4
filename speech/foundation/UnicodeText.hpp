#pragma once
// The Unicode operations the speech library shares, over ICU: case mapping without a locale,
// normalisation forms, diacritic folding and scalar classification. Text is UTF-8; invalid
// sequences read as U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaveil::unicode {

// Full Unicode lowercase mapping of the root locale.
std::string lowercased(std::string_view text);
// Full Unicode uppercase mapping of the root locale (one character may become several).
std::string uppercased(std::string_view text);
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
// Diacritics removed: canonical decomposition, non-spacing marks dropped, recomposed.
std::string foldDiacritics(std::string_view text);

// The text's Unicode scalars.
std::vector<char32_t> scalars(std::string_view text);
// Appends one scalar as UTF-8.
void appendUtf8(std::string& out, char32_t c);
// The text without Unicode whitespace (newlines included) at either end.
std::string trimmedWhitespace(std::string_view text);
// Whether every byte sequence of the text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

bool isControlOrFormat(char32_t c);  // general categories Cc and Cf
bool isWhiteSpace(char32_t c);       // the White_Space property
bool isDecimalDigit(char32_t c);     // general category Nd
bool isLetterOrMark(char32_t c);     // general categories L and M
bool isSpaceSeparator(char32_t c);   // general category Zs
bool isAlphanumeric(char32_t c);     // general categories L, M and N
bool isUppercase(char32_t c);        // the Uppercase property
bool isLowercase(char32_t c);        // the Lowercase property
bool isNewline(char32_t c);          // U+000A..U+000D, U+0085, U+2028, U+2029

// Used by the synthesis front ends.
bool isBlank(char32_t c);   // space separators (Zs) and the tab: u_isblank
bool isLetter(char32_t c);  // general category L
bool isNumber(char32_t c);  // general category N
bool isPunctuation(char32_t c);  // general category P
bool isEmoji(char32_t c);   // the Emoji or the Emoji_Presentation property
// The whole number the scalar stands for (ASCII, full-width and other decimal digits, numeral
// characters such as 三 or 百), or nothing when it has no numeric value or a fractional one.
std::optional<std::int64_t> wholeNumberValue(char32_t c);
// The text without blanks (isBlank) at either end; line breaks stay.
std::string trimmedBlanks(std::string_view text);

}  // namespace sonaveil::unicode
