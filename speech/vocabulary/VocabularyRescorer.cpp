// The rescorer's construction, entry, word grouping and the final application of replacements.
#include "sonaveil/vocabulary/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>

#include "sonaveil/foundation/StringUtils.hpp"
#include "vocabulary/RescorerFormat.hpp"
#include "foundation/UnicodeText.hpp"

namespace sonaveil {

// A value-initialized Config, shared as the default settings.
const VocabularyRescorer::Config VocabularyRescorer::Config::defaultConfig{};

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter,
                                       CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer,
                                       bool debugMode, bool useBKTree, std::optional<BKTree> bkTree,
                                       int bkTreeMaxDistance, Config config)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      debugMode_(debugMode),
      useBKTree_(useBKTree),
      bkTree_(std::move(bkTree)),
      bkTreeMaxDistance_(bkTreeMaxDistance),
      config_(config) {}

// Loads the tokenizer from the given folder, or from the default model directory, and lets its
// errors propagate. It then builds a rescorer with debug off, the BK tree disabled and a maximum
// distance of 3, so ctcTokenRescore takes the term-centric path.
VocabularyRescorer VocabularyRescorer::create(
    CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
    std::optional<std::filesystem::path> ctcModelDirectory) {
    const std::filesystem::path folder =
        ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultModelDirectory();
    std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load(folder);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer),
                              false, false, std::nullopt, 3, config);
}

void VocabularyRescorer::debug(const std::string& message) const {
    if (debugMode_) logger_.log(AppLogger::Level::debug, message);
}

void VocabularyRescorer::logPassHeader(const char* title, const std::vector<WordTiming>& words,
                                       const Matrix& logProbs, double frameDuration, float cbw,
                                       double marginSeconds, float minSimilarity,
                                       bool withVocabulary) const {
    // Returning early avoids building the formatted strings when debug output is off.
    if (!debugMode_) return;
    debug(title);
    std::string counts =
        "Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size());
    if (withVocabulary) counts += ", Vocab: " + std::to_string(vocabulary_.terms.size());
    debug(counts);
    debug("Frame duration: " + vocabulary::fixed(frameDuration, 4) + "s");
    debug("CBW: " + vocabulary::shortest(cbw) + ", Margin: " + vocabulary::shortest(marginSeconds) +
          "s, MinSimilarity: " + vocabulary::shortest(minSimilarity));
}

// Groups the token timings into words first; useBKTree_ selects word-centric rescoring, and
// otherwise the term-centric path runs.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
    const Matrix& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
    if (useBKTree_) {
        return rescoreWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                  minSimilarity);
    }
    return rescoreTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                              minSimilarity);
}

namespace {

bool beginsWord(const std::string& token) {
    // U+2581 is the SentencePiece word marker; a leading ASCII space is accepted as a boundary
    // too.
    return token.starts_with("\u2581") || token.starts_with(' ');
}

// Trims spaces and tabs (not line breaks) from both ends.
std::string trimSpacesAndTabs(const std::string& text) {
    const std::vector<char32_t> scalars = unicode::scalars(text);
    auto isBlank = [](char32_t c) { return c == U'\t' || unicode::isSpaceSeparator(c); };
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && isBlank(scalars[begin])) ++begin;
    while (end > begin && isBlank(scalars[end - 1])) --end;
    // Input with nothing to trim is returned as is; otherwise the kept scalars are re-encoded as
    // UTF-8.
    if (begin == 0 && end == scalars.size()) return text;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) unicode::appendUtf8(out, scalars[i]);
    return out;
}

}  // namespace

// Merges subword tokens into words. A boundary token starts a word and later tokens append to it,
// and the word spans from its first token's start to its last token's end. E.g. "▁hel" 0.0–0.2,
// "lo" 0.2–0.3 and "▁world" 0.4–0.7 give "hello" 0.0–0.3 and "world" 0.4–0.7.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0;
    double end = 0;
    auto close = [&] {
        std::string trimmed = trimSpacesAndTabs(current);
        // A word made only of spaces and tabs is discarded.
        if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
    };
    for (const TokenTiming& timing : tokenTimings) {
        const std::string& token = timing.token;
        // Blank, pad and empty tokens are skipped without closing the current word.
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        const bool newWord = beginsWord(token);
        // A continuation token with no open word, such as the first token or one after a bare
        // marker token, starts a word of its own.
        if (!newWord && !current.empty()) {
            current += token;
            end = timing.endTime;
            continue;
        }
        close();
        // The first grapheme cluster of a boundary token is the marker or space and is dropped; a
        // bare marker leaves the word empty.
        current =
            newWord ? token.substr(StringUtils::graphemeClusters(token).front().size()) : token;
        start = timing.startTime;
        end = timing.endTime;
    }
    close();
    return words;
}

// Accepts the pending replacements greedily in priority order, each only if none of its word
// indices is already taken. It then joins the remaining words with single spaces.
VocabularyRescorer::RescoreOutput VocabularyRescorer::applyReplacements(
    std::vector<PendingReplacement> pending, std::vector<WordTiming> words,
    std::unordered_set<int> usedIndices, std::vector<RescoringResult> results) const {
    // Buckets of 0.05 similarity, halves rounded away from zero; compared as floats so that no
    // value needs converting to an integer.
    auto bucket = [](float similarity) { return std::round(similarity / 0.05f); };
    // Priority order is: higher similarity bucket first, then shorter span, then higher raw
    // similarity; stable_sort keeps input order for exact ties. E.g. 0.92 and 0.88 both round to
    // bucket 18, so a one-word span at 0.88 precedes a two-word span at 0.92.
    std::stable_sort(pending.begin(), pending.end(),
                     [&](const PendingReplacement& a, const PendingReplacement& b) {
                         const float bucketA = bucket(a.similarity);
                         const float bucketB = bucket(b.similarity);
                         if (bucketA != bucketB) return bucketA > bucketB;
                         if (a.candidate.spanLength != b.candidate.spanLength) {
                             return a.candidate.spanLength < b.candidate.spanLength;
                         }
                         return a.similarity > b.similarity;
                     });
    const int wordCount = static_cast<int>(words.size());
    for (const PendingReplacement& p : pending) {
        const std::vector<int>& indices = p.candidate.spanIndices;
        // A span is skipped if it is empty, overlaps an earlier accepted span, or points outside
        // the word list.
        const bool usable =
            !indices.empty() && std::none_of(indices.begin(), indices.end(), [&](int i) {
                return usedIndices.contains(i) || i < 0 || i >= wordCount;
            });
        if (!usable) continue;
        // The span collapses into its first word; the other words are cleared and left out of the
        // joined text.
        words[static_cast<std::size_t>(indices.front())].word = p.result.replacement;
        for (std::size_t k = 1; k < indices.size(); ++k) {
            words[static_cast<std::size_t>(indices[k])].word.clear();
        }
        usedIndices.insert(indices.begin(), indices.end());
        results.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                           p.result.boostedVocabScore, true, p.result.reason});
    }
    std::string text;
    for (const WordTiming& w : words) {
        if (w.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += w.word;
    }
    debug("Final: " + text);
    debug("Replacements: " + std::to_string(results.size()));
    debug(std::string(43, '='));
    // modified is true whenever results is non-empty, which includes any results the caller passed
    // in.
    const bool modified = !results.empty();
    return {std::move(text), std::move(results), modified};
}

}  // namespace sonaveil
