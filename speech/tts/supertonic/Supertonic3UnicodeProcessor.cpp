/*
 * Prepares text for the Supertonic3 model. chunkText splits long input into pieces of at most a
 * given number of grapheme clusters, normalize rewrites a piece into the character set the model
 * reads, and process turns normalized, language-tagged texts into fixed-width index rows plus
 * masks. Chunking descends from paragraphs to sentences, then comma clauses, then words, and goes
 * a level deeper only when one unit alone exceeds the limit. fitToIndexRow re-splits a chunk by
 * words so that its tagged, normalized form fits the row width that process would otherwise
 * truncate to. The regexes are function-local statics shared by the splitters and by the
 * whitespace collapse in normalize.
 */
#include "sonaveil/tts/supertonic/Supertonic3UnicodeProcessor.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "foundation/IcuRegex.hpp"
#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Constants.hpp"

namespace sonaveil {
namespace {

// These are matched as case-sensitive suffixes of the text before a sentence break, so a break
// right after one of them does not end the sentence.
constexpr std::array<std::string_view, 21> kSentenceAbbreviations = {
    "Dr.",  "Mr.",  "Mrs.", "Ms.",  "Prof.", "Sr.", "Jr.",  "St.",  "Ave.", "Rd.", "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// Inclusive scalar ranges that normalize drops after NFKD decomposition.
constexpr std::array<std::pair<char32_t, char32_t>, 4> kEmojiRanges = {{
    {0x1F300, 0x1F64F},
    {0x1F680, 0x1FAFF},
    {0x2600, 0x27BF},
    {0x1F1E6, 0x1F1FF},
}};

// Applied in order, before symbol removal and phrase replacement; brackets, slashes and arrows
// become spaces, which the later whitespace collapse folds into one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kCharacterReplacements = {{
    {"\u2013", "-"},
    {"\u2014", "-"},
    {"_", " "},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
    {"`", "'"},
    {"[", " "},
    {"]", " "},
    {"|", " "},
    {"/", " "},
    {"#", " "},
    {"\u2192", " "},
    {"\u2190", " "},
}};

// Deleted outright, with no space left in their place.
constexpr std::array<std::string_view, 2> kRemovedSymbols = {"\u00A9", "\\"};

// Runs after kCharacterReplacements, and the spaces added around "at" are collapsed later; "e.g."
// and "i.e." are replaced only when a comma follows, so a bare "e.g." stays.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPhraseReplacements = {{
    {"@", " at "},
    {"e.g.,", "for example, "},
    {"i.e.,", "that is, "},
}};

// The apostrophe is among them: the models were trained on text normalised this way, so
// "He said 'hi'" becomes "He said'hi'".
constexpr std::array<std::string_view, 7> kSpaceBeforePunctuation = {" ,", " .", " !", " ?",
                                                                     " ;", " :", " '"};

// If the normalized text ends in none of these scalars, normalize appends a period; closing quotes
// and brackets are included so quoted or bracketed endings get no stray period.
constexpr std::array<char32_t, 24> kEndingPunctuation = {
    U'.',      U'!',      U'?',      U';',      U':',      U',',      U'\'',     U'"',
    U'\u201C', U'\u201D', U'\u2018', U'\u2019', U')',      U']',      U'}',      U'\u2026',
    U'\u3002', U'\u300D', U'\u300F', U'\u3011', U'\u3009', U'\u300B', U'\u203A', U'\u00BB'};

// Paragraphs are separated by a blank line, which may contain whitespace; the pattern is compiled
// once, on first use.
const IcuRegex& paragraphBreak() {
    static const IcuRegex regex("\\n\\s*\\n", false);
    return regex;
}
// The mark is captured so that splitSentences can append it to the candidate; the whitespace after
// it is part of the match.
const IcuRegex& sentenceEnd() {
    static const IcuRegex regex("([.!?])\\s+", false);
    return regex;
}
const IcuRegex& whiteSpaceRun() {
    static const IcuRegex regex("\\s+", false);
    return regex;
}

// Half-open range [begin, end) of bytes in the UTF-8 text.
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Every match of the pattern as byte ranges; none when the pattern failed.
std::vector<ByteRange> matchRanges(const IcuRegex& regex, std::string_view text) {
    std::vector<ByteRange> out;
    if (!regex.valid()) return out;
    // ICU matches on UTF-16, so offsets are mapped back to UTF-8 bytes; a match whose offsets have
    // no byte equivalent is dropped.
    const Utf16Text units(text);
    for (const IcuRegex::Match& match : regex.findAll(units.units()).matches) {
        const auto begin = units.byteOffset(match[0].start);
        const auto end = units.byteOffset(match[0].end);
        if (begin && end) out.push_back({*begin, *end});
    }
    return out;
}

// All chunk lengths are grapheme clusters, so a letter with a combining mark counts as one.
std::size_t count(std::string_view text) { return StringUtils::graphemeClusters(text).size(); }

std::string trim(std::string_view text) { return unicode::trimmedWhitespace(text); }

// Replaces non-overlapping occurrences left to right and never rescans inserted text, so replacing
// "''" by "'" in "''''" gives "''"; an empty pattern returns the text unchanged.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

// Pieces exclude the break itself; with no break, or an invalid pattern, the whole text is one
// paragraph.
std::vector<std::string> splitParagraphs(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (const ByteRange& match : matchRanges(paragraphBreak(), text)) {
        out.emplace_back(text.substr(start, match.begin - start));
        start = match.end;
    }
    if (start < text.size()) out.emplace_back(text.substr(start));
    if (out.empty()) out.emplace_back(text);
    return out;
}

bool endsWithAbbreviation(std::string_view candidate) {
    return std::any_of(kSentenceAbbreviations.begin(), kSentenceAbbreviations.end(),
                       [&](std::string_view a) { return candidate.ends_with(a); });
}

// A break follows ., ! or ? plus whitespace, unless the trimmed text since the last break, plus
// that mark, ends with an abbreviation; then start stays put and the sentence runs on. Example
// "Dr. Smith left. Bye": the first match gives candidate "Dr." and is skipped, the second gives
// "Dr. Smith left." and emits "Dr. Smith left. " with its trailing space, which callers trim.
std::vector<std::string> splitSentences(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (const ByteRange& match : matchRanges(sentenceEnd(), text)) {
        const std::string candidate =
            unicode::trimmedBlanks(text.substr(start, match.begin - start)) + text[match.begin];
        if (endsWithAbbreviation(candidate)) continue;
        out.emplace_back(text.substr(start, match.end - start));
        start = match.end;
    }
    if (start < text.size()) out.emplace_back(text.substr(start));
    if (out.empty()) out.emplace_back(text);
    return out;
}

// Splits on Unicode whitespace; runs of whitespace yield no empty words.
std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (const char32_t c : unicode::scalars(text)) {
        if (unicode::isWhiteSpace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            unicode::appendUtf8(current, c);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Greedy packing: a word joins the current chunk while chunk, word and one space fit, and a single
// word longer than maxLength is still emitted whole. Example with maxLength 10: "alpha" plus
// "beta" needs 5+4+1 = 10 and is kept; adding "gamma" would need 16, so "alpha beta" is flushed
// first.
void appendWordChunks(std::string_view clause, std::size_t maxLength,
                      std::vector<std::string>& chunks) {
    std::string current;
    for (const std::string& word : splitWords(clause)) {
        if (!current.empty() && count(current) + count(word) + 1 > maxLength) {
            chunks.push_back(std::move(current));
            current.clear();
        }
        current = current.empty() ? word : current + " " + word;
    }
    if (std::string last = trim(current); !last.empty()) chunks.push_back(std::move(last));
}

// Same greedy packing over comma-separated clauses, rejoined with ", " and so counting 2 for the
// separator; a clause over the limit flushes what is pending and is then split into words, which
// keeps the order.
void appendClauseChunks(std::string_view sentence, std::size_t maxLength,
                        std::vector<std::string>& chunks) {
    std::string current;
    std::size_t start = 0;
    // A missing comma is treated as one at the end, so start passes size only after the last
    // clause; empty clauses, as from ",," or a trailing comma, are skipped.
    while (start <= sentence.size()) {
        std::size_t comma = sentence.find(',', start);
        if (comma == std::string_view::npos) comma = sentence.size();
        const std::string part = trim(sentence.substr(start, comma - start));
        start = comma + 1;
        if (part.empty()) continue;
        if (count(part) > maxLength) {
            if (std::string flushed = trim(current); !flushed.empty())
                chunks.push_back(std::move(flushed));
            appendWordChunks(part, maxLength, chunks);
            current.clear();
            continue;
        }
        if (!current.empty() && count(current) + count(part) + 2 > maxLength) {
            chunks.push_back(std::move(current));
            current.clear();
        }
        current = current.empty() ? part : current + ", " + part;
    }
    if (std::string last = trim(current); !last.empty()) chunks.push_back(std::move(last));
}

// Packs trimmed sentences joined by one space; a sentence over the limit first flushes the pending
// chunk and then goes to clause splitting, so the output keeps the text's order.
void appendSentenceChunks(std::string_view paragraph, std::size_t maxLength,
                          std::vector<std::string>& chunks) {
    std::string current;
    for (const std::string& raw : splitSentences(paragraph)) {
        const std::string sentence = trim(raw);
        if (sentence.empty()) continue;
        if (count(sentence) > maxLength) {
            if (std::string flushed = trim(current); !flushed.empty())
                chunks.push_back(std::move(flushed));
            appendClauseChunks(sentence, maxLength, chunks);
            current.clear();
            continue;
        }
        if (!current.empty() && count(current) + count(sentence) + 1 > maxLength) {
            chunks.push_back(std::move(current));
            current.clear();
        }
        current = current.empty() ? sentence : current + " " + sentence;
    }
    if (std::string last = trim(current); !last.empty()) chunks.push_back(std::move(last));
}

bool inEmojiRange(char32_t c) {
    return std::any_of(kEmojiRanges.begin(), kEmojiRanges.end(),
                       [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Counts after normalization and tagging, since normalize can lengthen text (an added period, " at
// " for "@") and the tags take room in the row.
std::size_t taggedScalarCount(std::string_view text, std::string_view language) {
    return unicode::scalars(Supertonic3UnicodeProcessor::preprocessText(text, language)).size();
}

}  // namespace

// Paragraphs that fit stay whole and are never combined with neighbours; only longer ones are
// packed by sentence. A negative maxLength acts as 0, which makes every word its own chunk. Blank
// input gives no chunks.
std::vector<std::string> Supertonic3UnicodeProcessor::chunkText(std::string_view text,
                                                                int maxLength) {
    std::vector<std::string> chunks;
    const std::string trimmed = trim(text);
    if (trimmed.empty()) return chunks;
    const auto limit = static_cast<std::size_t>(std::max(maxLength, 0));
    for (const std::string& raw : splitParagraphs(trimmed)) {
        std::string paragraph = trim(raw);
        if (paragraph.empty()) continue;
        if (count(paragraph) <= limit) {
            chunks.push_back(std::move(paragraph));
        } else {
            appendSentenceChunks(paragraph, limit, chunks);
        }
    }
    return chunks;
}

std::string Supertonic3UnicodeProcessor::normalize(std::string_view input) {
    std::string text;
    // NFKD runs first, so compatibility forms are decomposed before emoji filtering and the
    // literal replacements below see only decomposed text.
    for (const char32_t c : unicode::scalars(unicode::nfkd(input))) {
        if (!inEmojiRange(c)) unicode::appendUtf8(text, c);
    }
    for (const auto& [from, to] : kCharacterReplacements) text = replaceAll(std::move(text), from, to);
    for (const auto symbol : kRemovedSymbols) text = replaceAll(std::move(text), symbol, "");
    for (const auto& [from, to] : kPhraseReplacements) text = replaceAll(std::move(text), from, to);
    // Each entry loses its leading space, so "Hi , there" becomes "Hi, there"; the following loops
    // repeat because one pass only halves a run of doubled quotes, "''''" becoming "''" and then
    // "'".
    for (const auto entry : kSpaceBeforePunctuation)
        text = replaceAll(std::move(text), entry, entry.substr(1));
    while (text.find("\"\"") != std::string::npos) text = replaceAll(std::move(text), "\"\"", "\"");
    while (text.find("''") != std::string::npos) text = replaceAll(std::move(text), "''", "'");
    // If the whitespace pattern failed, runs of whitespace stay as they are and no final period is
    // added.
    const bool whiteSpaceRuleWorks = whiteSpaceRun().valid();
    if (whiteSpaceRuleWorks) {
        std::string collapsed;
        std::size_t start = 0;
        for (const ByteRange& match : matchRanges(whiteSpaceRun(), text)) {
            collapsed.append(text, start, match.begin - start);
            collapsed += ' ';
            start = match.end;
        }
        collapsed.append(text, start, std::string::npos);
        text = std::move(collapsed);
    }
    text = trim(text);
    if (whiteSpaceRuleWorks && !text.empty()) {
        // The last Unicode scalar is checked, not the last byte, so multibyte closing marks are
        // recognised.
        const char32_t last = unicode::scalars(text).back();
        if (std::find(kEndingPunctuation.begin(), kEndingPunctuation.end(), last) ==
            kEndingPunctuation.end()) {
            text += '.';
        }
    }
    return text;
}

// Uses the same tag layout that process builds, so fitToIndexRow measures exactly what process
// will index.
std::string Supertonic3UnicodeProcessor::preprocessText(std::string_view text,
                                                        std::string_view language) {
    const std::string tag(language);
    return "<" + tag + ">" + normalize(text) + "</" + tag + ">";
}

// Greedy word packing measured in tagged, normalized scalars; a word too long even alone is
// emitted as its own piece and sets cutWord, since process will truncate its row. Pieces are raw
// words joined by single spaces, not normalized text.
Supertonic3UnicodeProcessor::FittedPieces Supertonic3UnicodeProcessor::fitToIndexRow(
    std::string_view chunk, std::string_view language) {
    const auto limit = static_cast<std::size_t>(Supertonic3Constants::maxTextLength);
    FittedPieces out;
    if (taggedScalarCount(chunk, language) <= limit) {
        out.pieces.emplace_back(chunk);
        return out;
    }
    std::string current;
    for (const std::string& word : splitWords(chunk)) {
        const std::string candidate = current.empty() ? word : current + " " + word;
        if (taggedScalarCount(candidate, language) <= limit) {
            current = candidate;
            continue;
        }
        if (!current.empty()) out.pieces.push_back(std::move(current));
        current.clear();
        if (taggedScalarCount(word, language) <= limit) {
            current = word;
        } else {
            out.pieces.push_back(word);
            out.cutWord = true;
        }
    }
    if (!current.empty()) out.pieces.push_back(std::move(current));
    return out;
}

// Throws before building any row if the counts differ, a language is unavailable or a text
// normalizes to nothing. Each row has maxTextLength entries: the indexer_ value of each scalar of
// the tagged text, -1 for scalars past the end of indexer_, and 0 as padding; longer text is
// truncated and its length capped, so the mask matches the row.
Supertonic3UnicodeProcessor::Indexed Supertonic3UnicodeProcessor::process(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
    if (texts.size() != languages.size()) {
        throw std::invalid_argument("Supertonic3 needs one language per text");
    }
    std::vector<std::string> tagged;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!Supertonic3Constants::isAvailableLanguage(languages[i])) {
            throw Supertonic3Error::unsupportedLanguage(languages[i]);
        }
        const std::string normalized = normalize(texts[i]);
        if (normalized.empty()) throw Supertonic3Error::emptyText();
        tagged.push_back("<" + languages[i] + ">" + normalized + "</" + languages[i] + ">");
    }
    constexpr int kLength = Supertonic3Constants::maxTextLength;
    Indexed out;
    std::vector<std::int64_t> lengths;
    for (const std::string& text : tagged) {
        const std::vector<char32_t> scalars = unicode::scalars(text);
        const auto length = std::min<std::size_t>(scalars.size(), kLength);
        std::vector<std::int64_t> row(kLength, 0);
        for (std::size_t k = 0; k < length; ++k) {
            const auto v = static_cast<std::size_t>(scalars[k]);
            row[k] = v < indexer_.size() ? indexer_[v] : -1;
        }
        out.rows.push_back(std::move(row));
        lengths.push_back(static_cast<std::int64_t>(length));
    }
    out.masks = makeMasks(lengths, kLength);
    return out;
}

// Each length gets its own group holding one row; the first min(length, width) entries are 1 and
// the rest 0, so length 3 with width 5 gives {1,1,1,0,0}. A negative length gives all zeros and a
// negative maxLength empty rows.
std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::makeMasks(
    const std::vector<std::int64_t>& lengths, int maxLength) {
    std::vector<std::vector<std::vector<float>>> groups;
    const auto width = static_cast<std::size_t>(std::max(maxLength, 0));
    for (const std::int64_t length : lengths) {
        std::vector<float> row(width, 0.0f);
        const auto ones = static_cast<std::size_t>(
            std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(width)));
        std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(ones), 1.0f);
        groups.push_back({std::move(row)});
    }
    return groups;
}

}  // namespace sonaveil
