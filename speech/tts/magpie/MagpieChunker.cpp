/*
 * Breaks text into speech chunks whose estimated code counts stay within maxChunkCodes, and parses
 * pipe-delimited IPA overrides. chunk trims the text, splits it into sentences with the platform
 * splitter, and greedily merges neighbouring sentences. It then hands each merged group to
 * splitGroup, which cuts an over-long group at clause marks, then at the most central conjunction,
 * then at word boundaries, stopping at the first level where nothing exceeds the cap. An estimate
 * is the character count times a per-language rate, rounded up, and makeChunk tags each chunk with
 * a pause chosen from its last character.
 */
#include "sonaveil/tts/magpie/MagpieChunker.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/UnicodeText.hpp"
#include "language/SentenceSplitter.hpp"
#include "MagpieText.hpp"

namespace sonaveil {

namespace {

std::vector<std::string> chunkerCharacters(std::string_view text) {
    return magpietext::characters(text);
}

std::string chunkerJoin(const std::vector<std::string>& characters, std::size_t begin,
                        std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += characters[i];
    return out;
}

bool chunkerIsWhitespace(std::string_view character) {
    return magpietext::isWhitespaceCharacter(character);
}

// Clause marks, including the two dashes, cut a group. The pause lists below leave the dashes out,
// so a chunk ending in a dash gets the default pause.
constexpr std::array<std::string_view, 8> kClauseMarks = {
    ",", ";", ":", "\u2014", "\u2013", "\uFF0C", "\uFF1B", "\uFF1A"};
constexpr std::array<std::string_view, 6> kSentencePunctuation = {"\u3002", "\uFF1F", "\uFF01",
                                                                  ".",      "?",      "!"};
constexpr std::array<std::string_view, 6> kClausePunctuation = {",", ";", ":",
                                                                 "\uFF0C", "\uFF1B", "\uFF1A"};
// The spaces on both sides keep matches to whole words, and they are dropped at the cut.
constexpr std::array<std::string_view, 10> kConjunctions = {
    " and ",   " but ",  " or ",    " because ", " however ",
    " therefore ", " so ", " while ", " although ", " though "};

template <std::size_t N>
bool chunkerIsOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
    for (const std::string_view s : set) {
        if (character == s) return true;
    }
    return false;
}

// The character lower-cased when it is one ASCII letter long after lower-casing; conjunctions
// are ASCII, so any other character cannot match one.
char chunkerLowerAscii(const std::string& character) {
    if (character.size() == 1) {
        const char c = character[0];
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string lower = unicode::lowercased(character);
    return lower.size() == 1 ? lower[0] : '\0';
}

}  // namespace

namespace MagpieChunker {

double codesPerCharacter(MagpieLanguage language) noexcept {
    switch (language) {
        case MagpieLanguage::vietnamese: return 3.0;
        case MagpieLanguage::mandarin:
        case MagpieLanguage::hindi: return 7.0;
        default: return 2.3;
    }
}

// Mandarin asks the sentence splitter for the simplified-Chinese locale; every other language
// passes its raw value as the locale.
std::string_view sentenceLocale(MagpieLanguage language) noexcept {
    return language == MagpieLanguage::mandarin ? std::string_view("zh_Hans")
                                                : toRawValue(language);
}

std::int64_t characterCount(std::string_view text) {
    return static_cast<std::int64_t>(magpietext::characterCount(text));
}

// Rounds up, so any non-empty text costs at least one code: 4 characters at 2.3 give 9.2,
// estimated as 10.
std::int64_t estimate(std::string_view text, double rate) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(characterCount(text)) * rate));
}

// Empty or all-whitespace input, or input in which the splitter finds no sentences, yields no
// chunks.
std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language) {
    const std::string trimmed = unicode::trimmedWhitespace(text);
    if (trimmed.empty()) return {};
    const std::vector<std::string> sentences = splitSentences(trimmed, language);
    if (sentences.empty()) return {};
    std::vector<MagpieTextChunk> chunks;
    for (const std::string& group : mergeSentences(sentences, language)) {
        for (MagpieTextChunk& c : splitGroup(group, language)) chunks.push_back(std::move(c));
    }
    return chunks;
}

std::vector<std::string> splitSentences(std::string_view text, MagpieLanguage language) {
    std::vector<std::string> sentences;
    for (const auto& [begin, end] :
         platform::language::sentenceRanges(text, sentenceLocale(language))) {
        // Each sentence range is trimmed, and ranges that held only whitespace are dropped.
        std::string sentence = unicode::trimmedWhitespace(text.substr(begin, end - begin));
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
    }
    return sentences;
}

// Greedy left-to-right merge. A sentence joins the last group when their estimates sum to at most
// maxChunkCodes and either side is under shortChunkCodes, or the sum stays within longPairCodes.
// The last group is re-estimated after each join, including the joining space, so it keeps
// absorbing later sentences only while the condition holds for its grown size.
std::vector<std::string> mergeSentences(const std::vector<std::string>& sentences,
                                        MagpieLanguage language) {
    const double rate = codesPerCharacter(language);
    std::vector<std::string> groups;
    for (const std::string& s : sentences) {
        const std::int64_t cur = estimate(s, rate);
        if (groups.empty()) {
            groups.push_back(s);
            continue;
        }
        const std::int64_t prev = estimate(groups.back(), rate);
        const std::int64_t sum = prev + cur;
        if (sum <= maxChunkCodes &&
            (prev < shortChunkCodes || cur < shortChunkCodes || sum <= longPairCodes)) {
            groups.back() += " " + s;
        } else {
            groups.push_back(s);
        }
    }
    return groups;
}

std::vector<MagpieTextChunk> splitGroup(std::string_view group, MagpieLanguage language) {
    const double rate = codesPerCharacter(language);
    const auto chunksOf = [&](const std::vector<std::string>& texts) {
        std::vector<MagpieTextChunk> out;
        for (const std::string& t : texts) out.push_back(makeChunk(t, estimate(t, rate)));
        return out;
    };
    const auto anyOver = [&](const std::vector<std::string>& texts) {
        for (const std::string& t : texts) {
            if (estimate(t, rate) > maxChunkCodes) return true;
        }
        return false;
    };
    // A group within the cap becomes one chunk unchanged.
    if (estimate(group, rate) <= maxChunkCodes) {
        return {makeChunk(group, estimate(group, rate))};
    }
    std::vector<std::string> pieces;
    std::string buffer;
    for (const std::string& c : chunkerCharacters(group)) {
        // The mark is added before the cut, so each piece keeps its trailing punctuation and
        // makeChunk can choose the pause from it.
        buffer += c;
        if (chunkerIsOneOf(c, kClauseMarks)) {
            std::string piece = unicode::trimmedWhitespace(buffer);
            if (!piece.empty()) pieces.push_back(std::move(piece));
            buffer.clear();
        }
    }
    if (std::string rest = unicode::trimmedWhitespace(buffer); !rest.empty()) {
        pieces.push_back(std::move(rest));
    }
    if (!anyOver(pieces)) return chunksOf(pieces);

    // Only pieces still over the cap are cut at a conjunction; the others pass through unchanged.
    std::vector<std::string> texts;
    for (const std::string& piece : pieces) {
        if (estimate(piece, rate) > maxChunkCodes) {
            for (std::string& part : splitAtConjunction(piece)) texts.push_back(std::move(part));
        } else {
            texts.push_back(piece);
        }
    }
    if (!anyOver(texts)) return chunksOf(texts);

    // Last level: anything still over the cap is cut at word boundaries, and the result is used
    // without another check.
    std::vector<std::string> words;
    for (const std::string& t : texts) {
        if (estimate(t, rate) > maxChunkCodes) {
            for (std::string& part : splitAtWords(t, rate)) words.push_back(std::move(part));
        } else {
            words.push_back(t);
        }
    }
    return chunksOf(words);
}

// Cuts at the single conjunction occurrence that best balances the characters before and after it.
// lower holds one byte per character, so a position found in it is also an index into characters.
// For "a and b" (7 characters), " and " is at 1, leaving 1 before and 1 after, a score of 0.
// Strict < keeps the first candidate on a tie, in kConjunctions order and then by position. Empty
// sides are dropped, and text without a conjunction comes back whole.
std::vector<std::string> splitAtConjunction(std::string_view text) {
    const std::vector<std::string> characters = chunkerCharacters(text);
    const std::size_t n = characters.size();
    // Compared character by character, so the cut lies in the text's own characters whatever
    // lower-casing does to their lengths.
    std::string lower(n, '\0');
    for (std::size_t i = 0; i < n; ++i) lower[i] = chunkerLowerAscii(characters[i]);
    std::size_t bestAt = 0, bestLength = 0;
    bool found = false;
    std::int64_t bestScore = std::numeric_limits<std::int64_t>::max();
    for (const std::string_view conjunction : kConjunctions) {
        for (std::size_t at = lower.find(conjunction); at != std::string::npos;
             at = lower.find(conjunction, at + conjunction.size())) {
            const auto before = static_cast<std::int64_t>(at);
            const auto after = static_cast<std::int64_t>(n - at - conjunction.size());
            const std::int64_t score = std::llabs(before - after);
            if (score < bestScore) {
                bestScore = score;
                bestAt = at;
                bestLength = conjunction.size();
                found = true;
            }
        }
    }
    if (!found) return {std::string(text)};
    std::vector<std::string> parts;
    for (std::string part : {unicode::trimmedWhitespace(chunkerJoin(characters, 0, bestAt)),
                             unicode::trimmedWhitespace(
                                 chunkerJoin(characters, bestAt + bestLength, n))}) {
        if (!part.empty()) parts.push_back(std::move(part));
    }
    return parts;
}

// Packs whitespace-separated words greedily into parts, rejoined with single spaces. Each word
// costs its characters plus one for the joining space, times rate, rounded up, so 4 characters at
// 3.0 cost 15. A part is closed before a word that would push it over maxChunkCodes, but an empty
// part always takes the next word, so a single word over the cap stays a part of its own. Text
// with no words comes back whole.
std::vector<std::string> splitAtWords(std::string_view text, double rate) {
    std::vector<std::string> words;
    std::string word;
    for (const std::string& c : chunkerCharacters(text)) {
        if (chunkerIsWhitespace(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) return {std::string(text)};

    std::vector<std::string> parts;
    std::string buffer;
    std::int64_t total = 0;
    for (const std::string& w : words) {
        const auto cost = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(characterCount(w) + 1) * rate));
        if (total + cost > maxChunkCodes && !buffer.empty()) {
            parts.push_back(unicode::trimmedWhitespace(buffer));
            buffer.clear();
            total = 0;
        }
        if (!buffer.empty()) buffer += ' ';
        buffer += w;
        total += cost;
    }
    if (std::string rest = unicode::trimmedWhitespace(buffer); !rest.empty()) {
        parts.push_back(std::move(rest));
    }
    // A short final part, under shortChunkCodes, is folded into the part before it when the pair
    // still fits within the cap.
    if (parts.size() >= 2) {
        const std::int64_t last = estimate(parts.back(), rate);
        const std::int64_t prev = estimate(parts[parts.size() - 2], rate);
        if (last <= shortChunkCodes - 1 && last + prev <= maxChunkCodes) {
            parts[parts.size() - 2] += " " + parts.back();
            parts.pop_back();
        }
    }
    return parts;
}

// The pause comes from the last character: sentence punctuation such as '.' gives sentencePauseMs,
// and clause punctuation such as ',' gives clausePauseMs. Any other last character, or empty text,
// keeps defaultPauseMs.
MagpieTextChunk makeChunk(std::string_view text, std::int64_t estimatedCodes) {
    std::int64_t pause = defaultPauseMs;
    if (!text.empty()) {
        const std::vector<std::string> characters = chunkerCharacters(text);
        const std::string& last = characters.back();
        if (chunkerIsOneOf(last, kSentencePunctuation)) {
            pause = sentencePauseMs;
        } else if (chunkerIsOneOf(last, kClausePunctuation)) {
            pause = clausePauseMs;
        }
    }
    return {std::string(text), estimatedCodes, pause};
}

}  // namespace MagpieChunker

// Splits text into plain and IPA segments at '|' characters, which toggle between the two modes.
// Text between a pair becomes an IPA segment of whitespace-separated tokens, and a pair holding
// nothing or only whitespace adds nothing. Plain runs keep their spacing, and an unclosed final
// '|' is put back in front of the rest, which stays plain. For example, "say |h ə| now |x" gives
// plain "say ", ipa [h, ə], plain " now " and plain "|x".
std::vector<MagpieIpaOverride::Segment> MagpieIpaOverride::parse(std::string_view text) {
    std::vector<Segment> segments;
    // Without any '|', the whole text is one plain segment, and empty text gives no segments.
    if (text.find('|') == std::string_view::npos) {
        if (!text.empty()) segments.push_back(Segment::plain(std::string(text)));
        return segments;
    }
    std::string buffer;
    bool inIpa = false;
    const auto tokensOf = [](const std::string& span) {
        std::vector<std::string> tokens;
        std::string token;
        for (const std::string& c : chunkerCharacters(span)) {
            if (chunkerIsWhitespace(c)) {
                if (!token.empty()) tokens.push_back(std::move(token));
                token.clear();
            } else {
                token += c;
            }
        }
        if (!token.empty()) tokens.push_back(std::move(token));
        return tokens;
    };
    for (const std::string& c : chunkerCharacters(text)) {
        if (c != "|") {
            buffer += c;
            continue;
        }
        if (inIpa) {
            std::vector<std::string> tokens = tokensOf(buffer);
            if (!tokens.empty()) segments.push_back(Segment::ipa(std::move(tokens)));
        } else if (!buffer.empty()) {
            segments.push_back(Segment::plain(buffer));
        }
        buffer.clear();
        inIpa = !inIpa;
    }
    if (inIpa) {
        segments.push_back(Segment::plain("|" + buffer));
    } else if (!buffer.empty()) {
        segments.push_back(Segment::plain(std::move(buffer)));
    }
    return segments;
}

}  // namespace sonaveil
