/*
 * Turns text carrying SSML phoneme, sub and say-as tags into plain text to speak, and records each
 * phoneme tag as a phonetic override tied to a word position. process copies the input and asks
 * SSMLTagParser for the tags, ordered from the last start to the first. It then splices each tag's
 * byte range in place: sub becomes its alias, say-as becomes SayAsInterpreter's words, and phoneme
 * becomes its inner content. The overrides are sorted by word position at the end.
 */
#include "sonaveil/tts/frontend/SSMLProcessor.hpp"

#include <algorithm>
#include <variant>

#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/SSMLTagParser.hpp"
#include "sonaveil/tts/frontend/SayAsInterpreter.hpp"

namespace sonaveil::SSMLProcessor {
namespace {

// Letters, numbers, apostrophe-like marks (not the typographic U+2019) and emoji, by the
// character's first scalar (emoji by any scalar).
bool isWordCharacter(const std::string& character) {
    const auto scalars = unicode::scalars(character);
    if (scalars.empty()) return false;
    const char32_t first = scalars.front();
    if (unicode::isLetter(first) || unicode::isNumber(first)) return true;
    if (first == U'\'' || first == U'\u02BC' || first == U'\u201B' || first == U'\u2035' ||
        first == U'\u2032')
        return true;
    return std::any_of(scalars.begin(), scalars.end(), unicode::isEmoji);
}

// The words completed before the end of `prefix`; a word still open there does not count.
int wordIndex(std::string_view prefix) {
    int words = 0;
    bool inWord = false;
    for (const std::string& character : StringUtils::graphemeClusters(prefix)) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            // A word is counted only when a non-word character closes it. For example, "hello
            // world " gives 2 and "hello wor" gives 1.
            ++words;
            inWord = false;
        }
    }
    return words;
}

// Splits the trimmed pronunciation on single spaces and drops empty pieces, so "a  b" gives {"a",
// "b"}. With no space at all it returns the trimmed string as the one token, which is "" when ph
// is blank.
std::vector<std::string> phonemeTokens(const std::string& ph) {
    const std::string trimmed = unicode::trimmedBlanks(ph);
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // Using <= lets the piece after the last space be taken; setting start past the end then stops
    // the loop.
    while (start <= trimmed.size()) {
        auto space = trimmed.find(' ', start);
        if (space == std::string::npos) space = trimmed.size();
        if (space > start) tokens.push_back(trimmed.substr(start, space - start));
        start = space + 1;
    }
    return tokens;
}

// Gives one UTF-8 string per Unicode scalar of the untrimmed ph, so spaces and combining marks
// become tokens of their own.
std::vector<std::string> scalarTokens(const std::string& ph) {
    std::vector<std::string> out;
    for (const char32_t c : unicode::scalars(ph)) {
        std::string one;
        unicode::appendUtf8(one, c);
        out.push_back(std::move(one));
    }
    return out;
}

}  // namespace

SSMLProcessingResult process(std::string_view text) {
    SSMLProcessingResult result{std::string(text), {}};
    // Without a '<' no tag pattern can match, so the copy is returned unchanged with no overrides.
    if (text.find('<') == std::string_view::npos) return result;
    std::string& current = result.text;
    // Last tag first, so each replacement leaves the ranges of the tags before it valid.
    for (const SSMLParsedTag& tag : SSMLTagParser::parse(text)) {
        const std::size_t length = tag.range.end - tag.range.begin;
        // Each variant alternative is tried in turn; a tag of any other type leaves the text as it
        // is.
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            current.replace(tag.range.begin, length, sub->alias);
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            current.replace(
                tag.range.begin, length,
                SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format));
        } else if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            // Counts the words in the current text before the tag's start. Splicing only changes
            // bytes from that start onward, so this prefix is the same before or after the
            // replace.
            const int index = wordIndex(std::string_view(current).substr(0, tag.range.begin));
            current.replace(tag.range.begin, length, phoneme->content);
            // Stores the word position, the space-split tokens, the per-scalar tokens, the raw ph
            // value and the trimmed spoken content.
            result.phoneticOverrides.push_back({index, phonemeTokens(phoneme->ph),
                                                scalarTokens(phoneme->ph), phoneme->ph,
                                                unicode::trimmedBlanks(phoneme->content)});
        }
    }
    // Overrides were pushed from the last tag to the first, so this restores text order by word
    // position. The stable sort keeps overrides with equal positions in the order they were
    // pushed.
    std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) {
                         return a.wordIndex < b.wordIndex;
                     });
    return result;
}

}  // namespace sonaveil::SSMLProcessor
