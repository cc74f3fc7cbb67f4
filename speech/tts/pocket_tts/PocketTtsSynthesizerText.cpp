/*
 * Cleans text and cuts it into chunks that fit a token budget for speech synthesis, then turns
 * token ids into embedding rows. chunkText is the entry point for cutting. If the whole trimmed
 * text fits, it stays one chunk. Otherwise splitSentences cuts it into sentences, and any sentence
 * still over budget goes through splitLongSentence, which packs the clauses from splitClauses and
 * falls back to splitByWords. A last pass joins neighbouring chunks that share the isMidSentence
 * flag while they still fit. Every budget check counts the ids from tokenIds, which returns none
 * for empty text. prepareText finishes one chunk's punctuation and picks its frames-after-end
 * value.
 */
#include <algorithm>
#include <unordered_set>

#include "foundation/IcuRegex.hpp"
#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"

namespace sonaveil::PocketTtsSynthesizer {

namespace {

// Built once on first call and shared by all logging in the file.
const AppLogger& synthesizerTextLogger() {
    static const AppLogger logger("PocketTtsSynthesizer");
    return logger;
}

// Only french24L gets the French set, and every other language gets the English one. Entries are
// lowercase and have no dot, because splitSentences looks up the lowercased word before a full
// stop.
const std::unordered_set<std::string>& abbreviations(PocketTtsLanguage language) {
    static const std::unordered_set<std::string> english = {
        "dr",  "mr",   "mrs",  "ms",  "prof", "sr",   "jr",     "st",  "vs",
        "etc", "inc",  "ltd",  "co",  "corp", "dept", "univ",   "govt", "approx",
        "avg", "est",  "gen",  "gov", "hon",  "sgt",  "cpl",    "pvt", "capt",
        "lt",  "col",  "maj",  "cmdr", "adm", "rev",  "sen",    "rep"};
    static const std::unordered_set<std::string> french = {
        "m",   "mm",   "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",   "drs",
        "pr",  "prs",  "me",  "mes",  "st",   "ste",   "sts",  "stes",  "etc",  "cf",
        "ibid", "op",  "cit", "ndlr", "nb",   "p",     "pp",   "vol",   "chap", "tome",
        "fig", "av",   "bd",  "bld",  "rte",  "no",    "nos"};
    return language == PocketTtsLanguage::french24L ? french : english;
}

// An empty cluster gives U'\0'.
char32_t firstScalar(std::string_view cluster) {
    const auto scalars = unicode::scalars(cluster);
    return scalars.empty() ? U'\0' : scalars.front();
}

bool isNumeric(std::string_view cluster) { return unicode::isNumber(firstScalar(cluster)); }

// The next search starts past the inserted text, so a replacement that contains `from` is not
// scanned again: replacing "a" with "aa" in "a" gives "aa" once.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Curly single and double quotes become ASCII in every language. For French, guillemets also
// become straight double quotes, and the no-break spaces U+00A0 and U+202F become plain spaces.
std::string normalizeQuotes(std::string text, PocketTtsLanguage language) {
    text = replaceAll(std::move(text), "\u2018", "'");
    text = replaceAll(std::move(text), "\u2019", "'");
    text = replaceAll(std::move(text), "\u201C", "\"");
    text = replaceAll(std::move(text), "\u201D", "\"");
    if (language == PocketTtsLanguage::french24L) {
        text = replaceAll(std::move(text), "\u00AB", "\"");
        text = replaceAll(std::move(text), "\u00BB", "\"");
        text = replaceAll(std::move(text), "\u00A0", " ");
        text = replaceAll(std::move(text), "\u202F", " ");
    }
    return text;
}

// Splits only on the ASCII space and drops empty runs, so "a  b" gives ["a", "b"]. Tabs and
// newlines stay inside words. The `<=` lets the last word, which has no space after it, be taken.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The inverse of words: pieces joined by single spaces.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += ' ';
        out += pieces[i];
    }
    return out;
}

// Encodes the text in full just to count it, so every budget check costs one tokenizer run.
std::int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    return static_cast<std::int64_t>(tokenIds(text, tokenizer).size());
}

// Every run of white space (spaces, tabs, newlines) as one space.
std::string collapseWhitespace(const std::string& text) {
    // Compiled once. Matches are found in UTF-16 units and mapped back to byte offsets in the
    // UTF-8 text.
    static const IcuRegex whitespace("\\s+", false);
    const Utf16Text utf16(text);
    std::string out;
    std::size_t copied = 0;
    for (const IcuRegex::Match& match : whitespace.findAll(utf16.units()).matches) {
        const auto from = utf16.byteOffset(match[0].start);
        const auto to = utf16.byteOffset(match[0].end);
        // A match whose offsets do not map to byte positions is skipped, and its white space is
        // copied unchanged with the next stretch.
        if (!from || !to) continue;
        out.append(text, copied, *from - copied);
        out += ' ';
        copied = *to;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

// Cuts after every "!" or "?". A "." also cuts unless the word before it is a known abbreviation,
// a single uppercase letter such as the initial in "J. Smith", or the next cluster is a digit. For
// example, "Dr. Smith paid 3.5 dollars. Done" gives "Dr. Smith paid 3.5 dollars." and "Done". Text
// after the last cut becomes the final sentence, and sentences that are empty after trimming are
// dropped.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    const std::vector<std::string> characters = StringUtils::graphemeClusters(text);
    std::vector<std::string> sentences;
    std::string accumulator;
    const auto endSentence = [&] {
        std::string sentence = unicode::trimmedBlanks(accumulator);
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        accumulator.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& ch = characters[i];
        accumulator += ch;
        if (ch == "!" || ch == "?") {
            endSentence();
        } else if (ch == ".") {
            std::string w = unicode::trimmedBlanks(accumulator);
            // The accumulator ends with the "." cluster, which is not a blank, so after trimming
            // the last byte of w is that full stop.
            w.pop_back();  // the full stop
            const std::vector<std::string> wordsBefore = words(w);
            // With no space-separated word, as for a lone ".", lastWord is the whole of w.
            const std::string lastWord = wordsBefore.empty() ? w : wordsBefore.back();
            const std::vector<std::string> lastWordCharacters = StringUtils::graphemeClusters(lastWord);
            if (abbreviations(language).contains(unicode::lowercased(lastWord))) continue;
            if (lastWordCharacters.size() == 1 && unicode::isUppercase(firstScalar(lastWord))) continue;
            // Keeps decimals such as "3.5" whole.
            if (i + 1 < characters.size() && isNumeric(characters[i + 1])) continue;
            endSentence();
        }
    }
    // Flushes whatever follows the last cut.
    endSentence();
    return sentences;
}

// Cuts after each ",", ";" and ":", and the mark stays at the end of its clause. A comma with a
// digit on both sides is not cut, so "1,000" stays whole.
std::vector<std::string> splitClauses(std::string_view text) {
    const std::vector<std::string> characters = StringUtils::graphemeClusters(text);
    std::vector<std::string> clauses;
    std::string accumulator;
    const auto cut = [&] {
        std::string clause = unicode::trimmedBlanks(accumulator);
        if (!clause.empty()) clauses.push_back(std::move(clause));
        accumulator.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& ch = characters[i];
        accumulator += ch;
        if (ch != "," && ch != ";" && ch != ":") continue;
        const bool thousands = ch == "," && i > 0 && i + 1 < characters.size() &&
                               isNumeric(characters[i - 1]) && isNumeric(characters[i + 1]);
        if (!thousands) cut();
    }
    cut();
    return clauses;
}

// Greedily adds words while the joined group stays within maxTokens. A single word over the budget
// still forms its own group, because a group is closed only when it is non-empty. Text with fewer
// than two words is returned unchanged.
std::vector<std::string> splitByWords(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                      std::int64_t maxTokens) {
    const std::vector<std::string> all = words(text);
    if (all.size() < 2) return {std::string(text)};
    std::vector<std::vector<std::string>> pieces;
    std::vector<std::string> group;
    for (const std::string& word : all) {
        std::vector<std::string> candidate = group;
        candidate.push_back(word);
        if (tokenCount(joined(candidate), tokenizer) > maxTokens && !group.empty()) {
            pieces.push_back(std::move(group));
            group = {word};
        } else {
            group = std::move(candidate);
        }
    }
    if (!group.empty()) pieces.push_back(std::move(group));
    // A lone last word takes the last word of the piece before it.
    if (pieces.size() > 1 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() > 1) {
        std::vector<std::string>& before = pieces[pieces.size() - 2];
        pieces.back().insert(pieces.back().begin(), before.back());
        before.pop_back();
    }
    std::vector<std::string> out;
    for (const auto& piece : pieces) out.push_back(joined(piece));
    return out;
}

// Packs whole clauses greedily under maxTokens. A clause too long on its own is cut by words, and
// its pieces go straight into the result without joining the clauses around them.
std::vector<std::string> splitLongSentence(std::string_view sentence,
                                           const SentencePieceTokenizer& tokenizer,
                                           std::int64_t maxTokens) {
    std::vector<std::string> result;
    std::string current;
    for (const std::string& clause : splitClauses(sentence)) {
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (tokenCount(candidate, tokenizer) <= maxTokens) {
            current = candidate;
            continue;
        }
        if (!current.empty()) result.push_back(current);
        if (tokenCount(clause, tokenizer) > maxTokens) {
            for (std::string& piece : splitByWords(clause, tokenizer, maxTokens)) {
                result.push_back(std::move(piece));
            }
            current.clear();
        } else {
            current = clause;
        }
    }
    if (!current.empty()) result.push_back(current);
    // Happens when splitClauses finds nothing, as for blank text.
    if (result.empty()) return {std::string(sentence)};
    return result;
}

std::vector<TextChunk> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                 std::int64_t maxTokens, PocketTtsLanguage language) {
    // Quotes are normalised before counting, so the counts match the text that is emitted.
    const std::string t = normalizeQuotes(unicode::trimmedWhitespace(text), language);
    // Empty text counts zero tokens and returns one empty chunk.
    if (tokenCount(t, tokenizer) <= maxTokens) return {TextChunk{t, false}};
    std::vector<TextChunk> chunks;
    for (const std::string& sentence : splitSentences(t, language)) {
        if (tokenCount(sentence, tokenizer) <= maxTokens) {
            chunks.push_back({sentence, false});
            continue;
        }
        bool first = true;
        for (std::string& piece : splitLongSentence(sentence, tokenizer, maxTokens)) {
            // The pieces after the first are flagged as mid-sentence, because they continue a
            // sentence that was cut.
            chunks.push_back({std::move(piece), !first});
            first = false;
        }
    }
    // Reached when the text has no non-blank sentence.
    if (chunks.empty()) return {TextChunk{t, false}};

    std::vector<TextChunk> merged;
    TextChunk current = chunks.front();
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const TextChunk& next = chunks[i];
        // A chunk joins only a neighbour with the same flag, and only while the joined text fits
        // maxTokens. The order of the text is kept.
        if (next.isMidSentence != current.isMidSentence) {
            merged.push_back(std::move(current));
            current = next;
            continue;
        }
        std::string candidate = current.text + " " + next.text;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            merged.push_back(std::move(current));
            current = next;
        } else {
            current.text = std::move(candidate);
        }
    }
    merged.push_back(std::move(current));
    return merged;
}

// Collapses white space. A chunk that starts a sentence also loses trailing ",", ";" and ":", gets
// an uppercase first letter and ends with ".", unless it already ends in ".", "!" or "?".
std::pair<std::string, std::int64_t> prepareText(std::string_view text, bool isMidSentence,
                                                 PocketTtsLanguage language) {
    std::string prepared =
        collapseWhitespace(normalizeQuotes(unicode::trimmedWhitespace(text), language));
    if (!isMidSentence) {
        while (!prepared.empty() &&
               (prepared.back() == ',' || prepared.back() == ';' || prepared.back() == ':')) {
            prepared.pop_back();
        }
        prepared = unicode::trimmedBlanks(prepared);
        const std::vector<std::string> characters = StringUtils::graphemeClusters(prepared);
        // Only the first grapheme cluster is uppercased. The rest is cut by that cluster's
        // original byte size, since uppercasing may change the length.
        if (!characters.empty() && unicode::isLetter(firstScalar(characters.front()))) {
            prepared = unicode::uppercased(characters.front()) +
                       prepared.substr(characters.front().size());
        }
        // Empty text stays empty and gets no full stop.
        if (!prepared.empty() && prepared.back() != '.' && prepared.back() != '!' &&
            prepared.back() != '?') {
            prepared += '.';
        }
    }
    // Mid-sentence chunks and chunks of more than four words keep the default. Shorter ones are
    // prefixed with eight spaces and get the short-text value: "hello there" becomes "
    // Hello there.".
    if (isMidSentence || words(prepared).size() > 4) {
        return {prepared, PocketTtsConstants::defaultFramesAfterEos};
    }
    return {"        " + prepared, PocketTtsConstants::shortTextFramesAfterEos};
}

std::vector<std::int64_t> tokenIds(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    // Empty text yields no ids without calling the tokenizer.
    if (text.empty()) return {};
    return tokenizer.encode(text);
}

// The table is row-major with embeddingDim values per row, and rows is its size divided by the
// width, rounded down. Id 5 takes the values [5·width, 6·width).
std::vector<std::vector<float>> textEmbeddings(const std::vector<std::int64_t>& ids,
                                               const std::vector<float>& table) {
    constexpr auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
    const auto rows = static_cast<std::int64_t>(table.size() / width);
    std::vector<std::vector<float>> out;
    out.reserve(ids.size());
    for (const std::int64_t id : ids) {
        std::int64_t row = id;
        // Out-of-range ids are logged and clamped to the first or last row instead of failing.
        if (id < 0 || id >= rows) {
            synthesizerTextLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " +
                                            std::to_string(rows) + "), clamping");
            row = std::clamp<std::int64_t>(id, 0, rows - 1);
        }
        const auto begin = table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * width);
        out.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return out;
}

// Counts words as runs of non-white-space scalars and allows 12.5 frames per word plus two words.
std::int64_t maxFrames(std::string_view text) {
    // Words are split at any white space, so that words on separate lines count too.
    std::int64_t count = 0;
    bool inWord = false;
    for (const char32_t c : unicode::scalars(text)) {
        const bool space = unicode::isWhiteSpace(c);
        if (!space && !inWord) ++count;
        inWord = !space;
    }
    // For example, 3 words give (3 + 2) × 12.5 = 62.5, which is truncated to 62.
    return static_cast<std::int64_t>((static_cast<double>(count) + 2.0) * 12.5);
}

}  // namespace sonaveil::PocketTtsSynthesizer
