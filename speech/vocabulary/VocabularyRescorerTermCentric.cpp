// The term-centric pass: each term looked for across the whole transcript (phrases for its
// multi-word forms, single words and words run together for its one-word forms), and the rescue
// that maps keyword detections onto transcript words for small vocabularies.
#include <algorithm>

#include "sonaveil/vocabulary/VocabularyRescorer.hpp"
#include "vocabulary/CharacterText.hpp"
#include "vocabulary/RescorerFormat.hpp"

namespace sonaveil {
namespace {

using WordTiming = VocabularyRescorer::WordTiming;

// Proposes vocabulary replacements by walking each term over the whole transcript. Its multi-word
// forms are compared with every window of 2 to 4 words. Its one-word forms are compared with each
// word, and with that word run together with the next one or two. Every span that clears the
// thresholds goes through proposeSpan into one pending list. For small vocabularies, CTC keyword
// detections are then mapped back to word indices by time and proposed the same way.
// applyReplacements resolves the list only after every proposal is in.
std::string joinWords(const std::vector<WordTiming>& words, std::size_t first, std::size_t count) {
    std::string out;
    for (std::size_t i = first; i < first + count; ++i) {
        if (i > first) out += ' ';
        out += words[i].word;
    }
    return out;
}

// True when one of the term's own forms, from its text or an alias, has exactly this normalized
// text. This is how a span that spells this term is told apart from one that spells a different
// term.
bool contains(const std::vector<VocabularyRescorer::NormalizedForm>& forms,
              const std::string& text) {
    return std::any_of(forms.begin(), forms.end(),
                       [&](const auto& f) { return f.normalized == text; });
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(
    std::string_view transcript, const std::vector<WordTiming>& words, const Matrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    // With no words or no frames there is nothing to align, so the transcript comes back unchanged
    // and nothing is proposed.
    if (words.empty() || logProbs.empty()) return {std::string(transcript), {}, false};
    logPassHeader("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", words, logProbs,
                  frameDuration, cbw, marginSeconds, minSimilarity, false);

    // This set holds the normalized text and aliases of every term and is built once per pass. It
    // is used only to skip spans that already read as some term.
    const std::unordered_set<std::string> vocabularyForms = vocabularyFormSet();
    // Phrase windows need at least 0.55 whatever the caller asks. For example, minSimilarity 0.4
    // gives 0.55, and 0.7 gives 0.7.
    const float multiWordThreshold = std::max(0.55f, minSimilarity);
    std::vector<PendingReplacement> pending;
    std::vector<std::string> normalizedWords;
    normalizedWords.reserve(words.size());
    // The words are normalized once so the per-term loops compare cached text; normalizedWords[p]
    // always corresponds to words[p].
    for (const WordTiming& w : words) normalizedWords.push_back(normalizeForMatching(w.word));
    const std::size_t wordCount = words.size();

    // Both scans propose through this wrapper, so they share the same timing and scoring
    // parameters and the same pending list.
    auto propose = [&](const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                       std::string phrase, float similarity, std::size_t first,
                       std::size_t length) {
        proposeSpan(std::move(phrase), term, tokens, similarity, first, length, words, logProbs,
                    frameDuration, cbw, marginSeconds, pending);
    };

    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        const std::size_t termLength = vocabulary::characterCount(term.text());
        // A negative minTermLength counts as 0, so no term is skipped then. Length is counted in
        // characters, not bytes.
        if (termLength < static_cast<std::size_t>(std::max(0, vocabulary_.minTermLength))) {
            debug("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) +
                  " < " + std::to_string(vocabulary_.minTermLength) + " chars)");
            continue;
        }
        const std::vector<int>* tokens = scoringTokens(term);
        // A term without scoring tokens cannot be compared over the CTC frames, so it is never
        // proposed.
        if (tokens == nullptr) continue;
        const std::vector<NormalizedForm> forms = normalizedForms(term);
        if (forms.empty()) continue;
        const std::string termNormalized = normalizeForMatching(term.text());
        std::vector<const NormalizedForm*> multi;
        std::vector<const NormalizedForm*> single;
        // The pointers refer into forms, which lives for the rest of this iteration. A term with
        // both kinds of form is looked for both ways.
        for (const NormalizedForm& f : forms) (f.wordCount > 1 ? multi : single).push_back(&f);
        // A span equal to a form of a different term already reads as that term and is left alone.
        // A span equal to one of this term's own forms does not count as another term.
        auto spellsAnotherTerm = [&](const std::string& normalized) {
            return vocabularyForms.contains(normalized) && !contains(forms, normalized);
        };

        if (!multi.empty()) {
            int lo = multi.front()->wordCount;
            int hi = lo;
            for (const NormalizedForm* f : multi) {
                lo = std::min(lo, f->wordCount);
                hi = std::max(hi, f->wordCount);
            }
            // The continue moves on to the next term, so the one-word scan below is skipped for
            // this term as well.
            if (lo > 4) continue;  // such long phrases are not looked for at all
            const int shortest = std::max(2, lo);
            // Window lengths run from the shortest multi-word form (at least 2) to one word past
            // the longest form, capped at 4 and at the transcript length. For example, forms of 2
            // and 3 words over 10 words give lengths 2 to 4, and over 3 words give 2 to 3. A
            // one-word transcript gives a longest of 1, so the loop does not run.
            const int longest =
                std::min({4, hi + 1, static_cast<int>(std::min<std::size_t>(wordCount, 4))});
            for (int length = shortest; length <= longest; ++length) {
                const auto L = static_cast<std::size_t>(length);
                for (std::size_t s = 0; s + L <= wordCount; ++s) {
                    std::string phrase = joinWords(words, s, L);
                    const std::string normalized = normalizeForMatching(phrase);
                    // Windows made only of dropped characters, such as punctuation, normalize to
                    // nothing and are skipped.
                    if (normalized.empty()) continue;
                    float similarity = 0;
                    for (const NormalizedForm* f : multi) {
                        similarity =
                            std::max(similarity, stringSimilarity(normalized, f->normalized));
                    }
                    if (normalized == termNormalized) continue;
                    if (spellsAnotherTerm(normalized)) {
                        debug("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase +
                              "' matches another vocab term");
                        continue;
                    }
                    // Phrase windows are held only to this bar; spanThreshold's stop-word guard is
                    // not applied on this path.
                    if (similarity < multiWordThreshold) continue;
                    propose(term, *tokens, std::move(phrase), similarity, s, L);
                }
            }
        }

        if (single.empty()) continue;
        auto bestSingle = [&](const std::string& text) {
            float best = 0;
            for (const NormalizedForm* f : single) {
                best = std::max(best, stringSimilarity(text, f->normalized));
            }
            return best;
        };
        for (std::size_t p = 0; p < wordCount; ++p) {
            const std::string& w = normalizedWords[p];
            // A word equal to the term's text needs no change. A word equal to one of this term's
            // aliases is not skipped here.
            if (w.empty() || w == termNormalized) continue;
            if (spellsAnotherTerm(w)) {
                debug("  Skipping '" + term.text() + "': word '" + words[p].word +
                      "' matches another vocab term");
                continue;
            }
            float best = bestSingle(w);
            std::size_t span = 1;
            const std::string* x = p + 1 < wordCount ? &normalizedWords[p + 1] : nullptr;
            const std::string* y = p + 2 < wordCount ? &normalizedWords[p + 2] : nullptr;
            // The word is joined with the next one only for terms of at least 4 characters, and
            // only when the next word does not already match a form at 0.9 or more, so a
            // well-matched following word is not swallowed. For example, "data" then "base"
            // against the form "database": the joined text matches exactly, scores 1.0, beats
            // "data" alone, and gives span 2.
            if (x != nullptr && !x->empty() && termLength >= 4 && bestSingle(*x) < 0.9f) {
                const float joined = bestSingle(w + *x);
                if (joined > best) {
                    best = joined;
                    span = 2;
                }
            }
            // Three words are joined only for terms of at least 8 characters with both following
            // words below 0.9. Span 3 wins only if it strictly beats both the single-word and the
            // two-word score.
            if (x != nullptr && y != nullptr && !x->empty() && !y->empty() && termLength >= 8 &&
                bestSingle(*x) < 0.9f && bestSingle(*y) < 0.9f) {
                const float joined = bestSingle(w + *x + *y);
                if (joined > best) {
                    best = joined;
                    span = 3;
                }
            }
            // For span 1, spanThreshold applies the short-word guard to minSimilarity and returns
            // nothing for stop words. For longer spans it applies the stop-word guard to
            // multiWordThreshold.
            const std::optional<float> threshold = spanThreshold(
                normalizedWords, p, span, term, best, minSimilarity, multiWordThreshold);
            if (!threshold || *threshold > best) continue;
            // A single word keeps its own spelling as the phrase; longer spans are rejoined with
            // single spaces.
            propose(term, *tokens, span == 1 ? words[p].word : joinWords(words, p, span), best, p,
                    span);
        }
    }

    // The rescue runs after all term scans, and only for vocabularies no larger than
    // smallVocabularyMaxTerms. Its proposals join the same pending list.
    if (static_cast<int>(vocabulary_.terms.size()) <=
        ContextBiasingConstants::smallVocabularyMaxTerms) {
        spotterRescue(words, logProbs, vocabularyForms, pending, frameDuration, cbw, marginSeconds);
    }
    return applyReplacements(std::move(pending), words, {}, {});
}

// Maps spotter detections onto transcript words and proposes each mapped span unless it already
// reads as this term or another term, or holds only stop words. Detections are tried best score
// first. Each combination of term, first word and span length is tried once, so a lower-scoring
// detection of the same place is dropped.
void VocabularyRescorer::spotterRescue(const std::vector<WordTiming>& words, const Matrix& logProbs,
                                       const std::unordered_set<std::string>& vocabularyForms,
                                       std::vector<PendingReplacement>& pending,
                                       double frameDuration, float cbw,
                                       double marginSeconds) const {
    std::vector<CtcKeywordSpotter::KeywordDetection> detections =
        spotter_.spotKeywords(logProbs, frameDuration, vocabulary_, -10.0f).detections;
    if (detections.empty()) return;
    // stable_sort keeps the spotter's order among equal scores, so ties are broken the same way on
    // every run.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    std::unordered_set<std::string> rescueKeys;
    for (const CtcKeywordSpotter::KeywordDetection& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (vocabulary::characterCount(term.text()) <
            static_cast<std::size_t>(std::max(0, vocabulary_.minTermLength))) {
            continue;
        }
        const std::vector<int> indices = wordIndices(detection.startTime, detection.endTime, words);
        // Spans of more than four words are ignored, the same limit the phrase scan uses.
        if (indices.empty() || indices.size() > 4) continue;
        // For example, term "Foo" over words 3 and 4 gives the key "foo:3:2".
        const std::string key = term.textLowercased() + ":" + std::to_string(indices.front()) +
                                ":" + std::to_string(indices.size());
        if (!rescueKeys.insert(key).second) continue;
        const auto first = static_cast<std::size_t>(indices.front());
        std::string phrase = joinWords(words, first, indices.size());
        const std::string normalized = normalizeForMatching(phrase);
        const std::vector<NormalizedForm> forms = normalizedForms(term);
        const bool ownForm = contains(forms, normalized);
        if (vocabularyForms.contains(normalized) && !ownForm) continue;
        // Unlike the one-word scan, a span equal to any of the term's own aliases is also skipped
        // here.
        if (normalized == normalizeForMatching(term.text()) || ownForm) continue;
        const std::vector<int>* tokens = scoringTokens(term);
        if (tokens == nullptr) continue;
        std::size_t stopCount = 0;
        for (int i : indices) {
            if (stopWords().contains(
                    normalizeForMatching(words[static_cast<std::size_t>(i)].word))) {
                ++stopCount;
            }
        }
        // stopWords is the wider list, so common verbs and adverbs count here too; one non-stop
        // word is enough to go on.
        if (stopCount == indices.size()) continue;  // one stop word, or only stop words
        float similarity = 0;
        for (const NormalizedForm& f : forms) {
            similarity = std::max(similarity, stringSimilarity(normalized, f.normalized));
        }
        // Only spans that proposeSpan accepts (returns true for) are logged as rescues.
        if (!proposeSpan(phrase, term, *tokens, similarity, first, indices.size(), words, logProbs,
                         frameDuration, cbw, marginSeconds, pending)) {
            continue;
        }
        debug("  [SPOTTER-RESCUE] '" + phrase + "' → '" + term.text() + "' spotter=" +
              vocabulary::fixed(detection.score) + ", sim=" + vocabulary::fixed(similarity));
    }
}

// Returns the first run of consecutive word indices whose times overlap [t0, t1], ends included.
// If no word overlaps, it returns the single word whose midpoint is nearest the interval's
// midpoint. Words are expected in time order.
std::vector<int> VocabularyRescorer::wordIndices(double t0, double t1,
                                                 const std::vector<WordTiming>& words) {
    // The negated comparison also rejects NaN times, as well as empty or reversed intervals.
    if (words.empty() || !(t0 < t1)) return {};
    std::vector<int> collected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (t0 > words[i].endTime) continue;
        // Once a word starts after t1, no later word is examined, which relies on words being
        // ordered by start time.
        if (words[i].startTime > t1) break;
        collected.push_back(static_cast<int>(i));
    }
    if (!collected.empty()) {
        std::size_t run = 1;
        while (run < collected.size() && collected[run] == collected[run - 1] + 1) ++run;
        collected.resize(run);
        return collected;
    }
    const double middle = (t0 + t1) / 2;
    std::size_t nearest = 0;
    double nearestDistance = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double d = std::abs((words[i].startTime + words[i].endTime) / 2 - middle);
        // Index 0 seeds the search, and the strict comparison keeps the earliest word on ties.
        if (i == 0 || d < nearestDistance) {
            nearest = i;
            nearestDistance = d;
        }
    }
    return {static_cast<int>(nearest)};
}

}  // namespace sonaveil
