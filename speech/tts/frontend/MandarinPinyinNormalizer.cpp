/*
 * Turns one pinyin syllable into a base spelling and a tone number, taken either from tone-marked
 * vowels or from a trailing digit. parseToneMarked looks each multibyte character up in
 * kToneMarks. parseNumbered accepts only ASCII letters and ü before a digit from 1 to 5, and both
 * functions write ü as v.
 */
#include "sonaveil/tts/frontend/MandarinPinyinNormalizer.hpp"

#include <array>

#include "foundation/UnicodeText.hpp"
#include "tts/frontend/MandarinCharacters.hpp"

namespace sonaveil::MandarinPinyinNormalizer {
namespace {

struct ToneMark {
    char32_t marked;
    char letter;
    int tone;  // 0: the character carries no tone
};

constexpr std::array<ToneMark, 29> kToneMarks{{
    {U'ā', 'a', 1}, {U'á', 'a', 2}, {U'ǎ', 'a', 3}, {U'à', 'a', 4}, {U'ē', 'e', 1}, {U'é', 'e', 2},
    {U'ě', 'e', 3}, {U'è', 'e', 4}, {U'ī', 'i', 1}, {U'í', 'i', 2}, {U'ǐ', 'i', 3}, {U'ì', 'i', 4},
    {U'ō', 'o', 1}, {U'ó', 'o', 2}, {U'ǒ', 'o', 3}, {U'ò', 'o', 4}, {U'ū', 'u', 1}, {U'ú', 'u', 2},
    {U'ǔ', 'u', 3}, {U'ù', 'u', 4}, {U'ǖ', 'v', 1}, {U'ǘ', 'v', 2}, {U'ǚ', 'v', 3}, {U'ǜ', 'v', 4},
    {U'ń', 'n', 2}, {U'ň', 'n', 3}, {U'ǹ', 'n', 4}, {U'ḿ', 'm', 2}, {U'ü', 'v', 0},
}};

const ToneMark* toneMark(std::string_view character) {
    // The character goes through mandarin::composed and must come out as exactly one scalar to be
    // looked up; otherwise it gets nullptr and is kept as written.
    const std::vector<char32_t> scalars = unicode::scalars(mandarin::composed(character));
    if (scalars.size() != 1) return nullptr;
    for (const ToneMark& mark : kToneMarks) {
        if (mark.marked == scalars.front()) return &mark;
    }
    return nullptr;
}

}  // namespace

Syllable parseToneMarked(std::string_view text) {
    Syllable syllable;
    for (const std::string& character : mandarin::characters(text)) {
        // Single-byte characters are plain ASCII and skip the lookup. For hǎo the ǎ gives base hao
        // and tone 3, while a bare ü adds v but leaves the tone as it was.
        const ToneMark* mark = character.size() > 1 ? toneMark(character) : nullptr;
        if (mark == nullptr) {
            syllable.base += character;
            continue;
        }
        syllable.base.push_back(mark->letter);
        // When several marks appear, the last toned one sets the tone.
        if (mark->tone != 0) syllable.tone = mark->tone;
    }
    return syllable;
}

std::optional<Syllable> parseNumbered(std::string_view text) {
    const std::vector<std::string> all = mandarin::characters(text);
    if (all.empty()) return std::nullopt;
    const std::string& last = all.back();
    // The digit must be the final character and a single byte, so Lv4 passes while ma or ma6 give
    // none.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    // Dropping one byte removes just the digit, and lowercasing lets Lv4 become base lv with tone
    // 4. A bare 3 leaves nothing and gives none.
    const std::string rest = unicode::lowercased(text.substr(0, text.size() - 1));
    if (rest.empty()) return std::nullopt;
    Syllable syllable;
    syllable.tone = last[0] - '0';
    for (const std::string& character : mandarin::characters(rest)) {
        if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            syllable.base += character;
        } else if (mandarin::composed(character) == "ü") {
            syllable.base.push_back('v');
        } else {
            return std::nullopt;
        }
    }
    return syllable;
}

}  // namespace sonaveil::MandarinPinyinNormalizer
