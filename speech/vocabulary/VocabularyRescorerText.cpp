// Text matching of the rescorer: normalisation, similarity, a term's forms, capitalisation and
// the guards that raise the similarity threshold for short words and function words.
#include <algorithm>

#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/vocabulary/VocabularyRescorer.hpp"
#include "vocabulary/CharacterText.hpp"
#include "vocabulary/RescorerFormat.hpp"
#include "foundation/UnicodeText.hpp"

namespace sonaveil {
namespace {

// Supplies the text side of the rescorer. normalizeForMatching reduces text to lowercase runs of
// letters, digits, apostrophes and hyphens separated by single spaces. stringSimilarity scores two
// texts as one minus their character distance over the longer length. normalizedForms and
// vocabularyFormSet build the normalized spellings of terms and aliases from these, counting words
// in the normalized text. spanThreshold picks the similarity bar for a candidate span from the
// short-word guard and two stop-word lists, where stopWords extends spanStopWords.
// matchCapitalization carries an initial capital over to a lowercase replacement.
int wordCountOf(std::string_view text) {
    int count = 0;
    bool inWord = false;
    for (char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

}  // namespace

// Characters other than letters, digits, apostrophe, hyphen, tab, newline and space are dropped
// without splitting the word. So "  Hello,  World!\n" becomes "hello world", and "a.b" becomes
// "ab"; other whitespace such as a carriage return is dropped too.
std::string VocabularyRescorer::normalizeForMatching(std::string_view text) {
    const std::string lowered = vocabulary::lowercasedText(text);
    std::string out;
    out.reserve(lowered.size());
    bool lastWasSpace = true;
    // ASCII text takes a byte loop. Other text is decoded to Unicode scalars so that non-ASCII
    // letters and digits are kept.
    if (vocabulary::isPlainAscii(lowered)) {
        for (char c : lowered) {
            const bool alphanumeric =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (alphanumeric || c == '\'' || c == '-') {
                out.push_back(c);
                lastWasSpace = false;
            } else if (c == '\t' || c == '\n' || c == ' ') {
                // Runs of whitespace collapse to one space, and no space is emitted before the
                // first kept character.
                if (!lastWasSpace && !out.empty()) out.push_back(' ');
                lastWasSpace = true;
            }
        }
    } else {
        for (char32_t c : unicode::scalars(lowered)) {
            if (unicode::isAlphanumeric(c) || c == U'\'' || c == U'-') {
                unicode::appendUtf8(out, c);
                lastWasSpace = false;
            } else if (c == U'\t' || c == U'\n' || c == U' ') {
                if (!lastWasSpace && !out.empty()) out.push_back(' ');
                lastWasSpace = true;
            }
        }
    }
    // Only spaces can be at the ends; the output holds no other whitespace.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Lengths are counted in characters after lowercasing, so case never lowers the score. Two empty
// texts count as identical (1.0), which also avoids dividing by zero.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const std::string lowerA = vocabulary::lowercasedText(a);
    const std::string lowerB = vocabulary::lowercasedText(b);
    const std::size_t longest =
        std::max(vocabulary::characterCount(lowerA), vocabulary::characterCount(lowerB));
    if (longest == 0) return 1.0f;
    const std::size_t distance = vocabulary::characterDistance(lowerA, lowerB);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longest);
}

// The term text comes first, then the aliases of every vocabulary entry whose lowercased text
// equals this term's, then the term's own aliases. Forms that normalize to nothing or repeat an
// earlier form are dropped, so the first occurrence fixes the order and each normalized text
// appears once.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<std::string> collected{term.text()};
    for (const CustomVocabularyTerm& other : vocabulary_.terms) {
        if (other.textLowercased() != term.textLowercased() || !other.aliases()) continue;
        collected.insert(collected.end(), other.aliases()->begin(), other.aliases()->end());
    }
    if (term.aliases()) {
        collected.insert(collected.end(), term.aliases()->begin(), term.aliases()->end());
    }
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    for (const std::string& text : collected) {
        std::string normalized = normalizeForMatching(text);
        if (normalized.empty() || !seen.insert(normalized).second) continue;
        // Normalized text has single spaces and no spaces at its ends, so this is the space count
        // plus one.
        const int words = wordCountOf(normalized);
        forms.push_back({std::move(normalized), words});
    }
    return forms;
}

// This is the union of every term's and alias's normalized text across the vocabulary, without
// empties. The scans use it to recognise spans that already spell some term.
std::unordered_set<std::string> VocabularyRescorer::vocabularyFormSet() const {
    std::unordered_set<std::string> forms;
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        if (std::string n = normalizeForMatching(term.text()); !n.empty()) forms.insert(n);
        if (!term.aliases()) continue;
        for (const std::string& alias : *term.aliases()) {
            if (std::string n = normalizeForMatching(alias); !n.empty()) forms.insert(n);
        }
    }
    return forms;
}

std::string VocabularyRescorer::matchCapitalization(std::string_view original,
                                                    std::string_view replacement) {
    // If either text is empty, the replacement is returned as it is.
    if (original.empty() || replacement.empty()) return std::string(replacement);
    const std::vector<std::string> originalCharacters = StringUtils::graphemeClusters(original);
    const std::vector<std::string> replacementCharacters =
        StringUtils::graphemeClusters(replacement);
    if (originalCharacters.empty() || replacementCharacters.empty()) {
        return std::string(replacement);
    }
    const std::vector<char32_t> first = unicode::scalars(originalCharacters.front());
    const std::vector<char32_t> firstOfReplacement =
        unicode::scalars(replacementCharacters.front());
    // Only an uppercase first character over a lowercase replacement start triggers a change;
    // every other case returns the replacement unchanged. For example, "Data" with "database"
    // gives "Database", while "data" with "Database" stays "Database".
    if (first.empty() || firstOfReplacement.empty() || !unicode::isUppercase(first.front()) ||
        !unicode::isLowercase(firstOfReplacement.front())) {
        return std::string(replacement);
    }
    const std::string& head = replacementCharacters.front();
    // The first grapheme cluster is uppercased as a whole, so a combining mark stays with its
    // base. The rest is kept byte for byte, starting at the cluster's byte size.
    return unicode::uppercased(head) + std::string(replacement.substr(head.size()));
}

// A word that is short next to the term gets its threshold raised to at least
// shortWordMinSimilarity. The word must be below shortWordLengthRatio of the term's length and no
// longer than shortWordMaxLength. An empty term text gives an infinite or NaN ratio, which the
// negated comparison treats as not short.
float VocabularyRescorer::applyLengthGuard(std::string_view word, std::string_view termText,
                                           float similarity, float threshold) const {
    const float ratio = static_cast<float>(vocabulary::characterCount(word)) /
                        static_cast<float>(vocabulary::characterCount(termText));
    if (!(ratio < ContextBiasingConstants::shortWordLengthRatio) ||
        vocabulary::characterCount(word) >
            static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength)) {
        return threshold;
    }
    const float raised = std::max(ContextBiasingConstants::shortWordMinSimilarity, threshold);
    // The raise is logged only when the unraised threshold would have let the match through.
    if (threshold <= similarity) {
        debug("    [LENGTH] '" + std::string(word) + "' too short (ratio=" +
              vocabulary::fixed(ratio) + "), raising threshold to " + vocabulary::fixed(raised));
    }
    return raised;
}

std::string VocabularyRescorer::stopwordSpanMessage(const std::vector<std::string>& spanWords,
                                                    float threshold) {
    std::string joined;
    for (const std::string& w : spanWords) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    return "    [STOPWORD] span '" + joined + "' contains stopword, raising threshold to " +
           vocabulary::fixed(threshold);
}

// If any span word is in the narrower spanStopWords list, the threshold becomes at least
// stopwordMinSimilarity, and the raise is always logged.
float VocabularyRescorer::applySpanStopwordGuard(const std::vector<std::string>& spanWords,
                                                 float threshold) const {
    const auto& stop = spanStopWords();
    const bool hasStopWord = std::any_of(spanWords.begin(), spanWords.end(),
                                         [&](const std::string& w) { return stop.contains(w); });
    if (!hasStopWord) return threshold;
    const float raised = std::max(ContextBiasingConstants::stopwordMinSimilarity, threshold);
    debug(stopwordSpanMessage(spanWords, raised));
    return raised;
}

std::optional<float> VocabularyRescorer::spanThreshold(
    const std::vector<std::string>& normalizedWords, std::size_t first, std::size_t length,
    const CustomVocabularyTerm& term, float similarity, float minSimilarity,
    float multiWordThreshold) const {
    // A single word gets the short-word guard on minSimilarity and is then vetoed outright, with
    // no threshold, if it is in the wider stopWords list.
    if (length == 1) {
        const std::string& w = normalizedWords[first];
        const float threshold = applyLengthGuard(w, term.text(), similarity, minSimilarity);
        if (stopWords().contains(w)) {
            debug("    [STOPWORD] '" + w + "' is a stopword, skipping replacement with '" +
                  term.text() + "'");
            return std::nullopt;
        }
        return threshold;
    }
    // The caller must keep first + length within normalizedWords.
    const std::vector<std::string> spanWords(
        normalizedWords.begin() + static_cast<std::ptrdiff_t>(first),
        normalizedWords.begin() + static_cast<std::ptrdiff_t>(first + length));
    return applySpanStopwordGuard(spanWords, multiWordThreshold);
}

const std::unordered_set<std::string>& VocabularyRescorer::spanStopWords() {
    // This function-local static is built once on first use; C++11 makes that first initialization
    // thread-safe.
    static const std::unordered_set<std::string> words{
        "a",    "an",    "the",   "some",   "any",     "no",    "every", "each", "all",   "and",
        "or",   "but",   "so",    "if",     "then",    "than",  "as",    "in",   "on",    "at",
        "to",   "for",   "of",    "with",   "by",      "from",  "up",    "down", "out",   "about",
        "into", "over",  "after", "before", "between", "under", "is",    "are",  "was",   "were",
        "be",   "been",  "being", "am",     "have",    "has",   "had",   "do",   "does",  "did",
        "will", "would", "can",   "could",  "i",       "you",   "he",    "she",  "it",    "we",
        "they", "me",    "him",   "her",    "us",      "them",  "my",    "your", "his",   "its",
        "our",  "their", "this",  "that",   "these",   "those", "who",   "what", "which", "where",
        "when", "how",   "why"};
    return words;
}

const std::unordered_set<std::string>& VocabularyRescorer::stopWords() {
    // The set starts as a copy of spanStopWords and adds common verbs, adverbs and adjectives. It
    // is used to veto single words and to drop spotter spans made only of such words.
    static const std::unordered_set<std::string> words = [] {
        std::unordered_set<std::string> all = spanStopWords();
        all.insert({"go",    "goes", "went",  "come",    "comes", "came",  "get",  "got",
                    "take",  "took", "make",  "made",    "say",   "said",  "see",  "saw",
                    "know",  "knew", "think", "thought", "just",  "also",  "only", "even",
                    "still", "now",  "here",  "there",   "very",  "well",  "back", "way",
                    "own",   "new",  "old",   "good",    "great", "first", "last"});
        return all;
    }();
    return words;
}

}  // namespace sonaveil
