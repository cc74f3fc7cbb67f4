// The word-centric pass: each transcript word (alone, run together with the next words, or as the
// start of a phrase) is matched against the vocabulary through the BK-tree or a linear scan, and
// the candidates past the guards are compared over the CTC frames.
#include <algorithm>
#include <climits>
#include <cmath>

#include "sonaveil/vocabulary/VocabularyRescorer.hpp"
#include "vocabulary/CharacterText.hpp"
#include "vocabulary/RescorerFormat.hpp"

namespace sonaveil {
namespace {

using CandidateMatch = VocabularyRescorer::CandidateMatch;

// An edit-distance budget: the single-precision product truncated toward zero, at most `cap`.
// A budget below zero finds nothing; clamping first keeps the conversion defined for any value.
int budget(float product, int cap) {
    // Finds vocabulary candidates for each transcript word and proposes those that pass the
    // guards. findCandidates compares the word alone, the word run together with the next one or
    // two, and phrases of the word plus up to three next words. It searches either the BK-tree,
    // with edit-distance budgets derived from minSimilarity, or every term in turn. Candidates
    // come back with the best similarity first, and longer spans first among ties.
    // rescoreWordCentric checks each one against the term length minimum, existing spellings and
    // spanThreshold, then calls proposeSpan; applyReplacements resolves the pending list at the
    // end.
    if (product >= static_cast<float>(cap)) return cap;
    if (product <= -1.0f) return -1;
    return static_cast<int>(product);
}

// Returns the square root of the shorter character count over the longer; for example, 4 and 9
// characters give sqrt(4/9) ≈ 0.667, and two empty texts give 1. It lowers run-together scores
// when the lengths differ.
float lengthFactor(std::string_view a, std::string_view b) {
    const auto la = static_cast<float>(vocabulary::characterCount(a));
    const auto lb = static_cast<float>(vocabulary::characterCount(b));
    const float longest = std::max(la, lb);
    return longest == 0 ? 1.0f : std::sqrt(std::min(la, lb) / longest);
}

// Appends the first count entries of rest, each preceded by separator; count must not exceed
// rest.size().
std::string join(const std::string& first, const std::vector<std::string>& rest, std::size_t count,
                 const char* separator) {
    std::string out = first;
    for (std::size_t i = 0; i < count; ++i) {
        out += separator;
        out += rest[i];
    }
    return out;
}

}  // namespace

std::vector<CandidateMatch> VocabularyRescorer::findCandidates(
    std::string_view word, const std::vector<std::string>& followingWords,
    float minSimilarity) const {
    std::vector<CandidateMatch> candidates;
    // The budgets are undefined for a non-finite threshold: nothing matches then.
    if (word.empty() || !std::isfinite(minSimilarity)) return candidates;
    const std::string w(word);
    const std::vector<std::string>& F = followingWords;
    const float m = minSimilarity;
    const float q = 1.0f - m;
    const int cap = bkTreeMaxDistance_;
    // Phrase searches get one more edit of slack than single words, except when the cap is
    // INT_MAX, where adding one would overflow.
    const int phraseCap = cap == INT_MAX ? INT_MAX : cap + 1;
    const std::size_t phraseWords = std::min<std::size_t>(F.size(), 3);
    auto count = [](const std::string& s) {
        return static_cast<float>(vocabulary::characterCount(s));
    };

    if (useBKTree_ && bkTree_) {
        const BKTree& tree = *bkTree_;
        // The budget is the allowed fraction of mismatch times the length, with the length floored
        // at 3. For example, minSimilarity 0.8 and a 7-character word give 7 × 0.2 = 1.4, so 1
        // edit. Tree hits are scored again, because the tree only bounds distance.
        for (const auto& r : tree.search(w, budget(std::max(count(w), 3.0f) * q, cap))) {
            const float s = stringSimilarity(w, r.normalizedText);
            if (s >= m) candidates.push_back({r.term, s, 1});
        }
        if (!F.empty()) {
            const std::string c2 = w + F[0];
            for (const auto& r : tree.search(c2, budget(std::max(count(c2), 3.0f) * q, cap))) {
                const float s =
                    stringSimilarity(c2, r.normalizedText) * lengthFactor(c2, r.normalizedText);
                if (s >= m) candidates.push_back({r.term, s, 2});
            }
            if (F.size() >= 2) {
                const std::string c3 = w + F[0] + F[1];
                // Three-word joins shorter than 6 characters are not searched, and this search has
                // no floor of 3 on the length.
                if (vocabulary::characterCount(c3) >= 6) {
                    for (const auto& r : tree.search(c3, budget(count(c3) * q, cap))) {
                        const float s = stringSimilarity(c3, r.normalizedText) *
                                        lengthFactor(c3, r.normalizedText);
                        if (s >= m) candidates.push_back({r.term, s, 3});
                    }
                }
            }
            // k is the total word count of the phrase, 2 up to one more than the number of
            // following words used. Phrases are scored without lengthFactor.
            for (std::size_t k = 2; k <= phraseWords + 1; ++k) {
                const std::string phrase = join(w, F, k - 1, " ");
                for (const auto& r :
                     tree.search(phrase, budget(std::max(count(phrase), 3.0f) * q, phraseCap))) {
                    const float s = stringSimilarity(phrase, r.normalizedText);
                    if (s >= m) candidates.push_back({r.term, s, static_cast<int>(k)});
                }
            }
        }
    } else {
        for (const CustomVocabularyTerm& term : vocabulary_.terms) {
            const std::string n = normalizeForMatching(term.text());
            if (n.empty()) continue;
            // In the linear scan, a multi-word term is compared only with phrases, and a one-word
            // term only with the word and its joins.
            if (n.find(' ') != std::string::npos) {
                for (std::size_t k = 2; k <= phraseWords + 1; ++k) {
                    const float s = stringSimilarity(join(w, F, k - 1, " "), n);
                    if (s >= m) candidates.push_back({term, s, static_cast<int>(k)});
                }
                continue;
            }
            if (const float s = stringSimilarity(w, n); s >= m) candidates.push_back({term, s, 1});
            if (!F.empty()) {
                const std::string c2 = w + F[0];
                const float s = stringSimilarity(c2, n) * lengthFactor(c2, n);
                if (s >= m) candidates.push_back({term, s, 2});
            }
            if (F.size() >= 2) {
                const std::string c3 = w + F[0] + F[1];
                if (vocabulary::characterCount(c3) >= 6) {
                    const float s = stringSimilarity(c3, n) * lengthFactor(c3, n);
                    if (s >= m) candidates.push_back({term, s, 3});
                }
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CandidateMatch& a, const CandidateMatch& b) {
                         if (a.similarity != b.similarity) return a.similarity > b.similarity;
                         return a.spanLength > b.spanLength;
                     });
    return candidates;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(
    std::string_view transcript, const std::vector<WordTiming>& words, const Matrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    // With no words or no frames the transcript comes back unchanged and nothing is proposed.
    if (words.empty() || logProbs.empty()) return {std::string(transcript), {}, false};
    logPassHeader("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===", words, logProbs,
                  frameDuration, cbw, marginSeconds, minSimilarity, true);
    debug(std::string("Mode: ") +
          (useBKTree_ ? "BK-tree O(W \u00d7 log V)" : "Linear scan O(W \u00d7 V)"));

    const std::unordered_set<std::string> vocabularyForms = vocabularyFormSet();
    // This is the same 0.55 floor the term-centric pass uses; spanThreshold applies it to spans
    // longer than one word.
    const float multiWordThreshold = std::max(minSimilarity, 0.55f);
    std::vector<std::string> normalizedWords;
    normalizedWords.reserve(words.size());
    for (const WordTiming& w : words) normalizedWords.push_back(normalizeForMatching(w.word));
    std::vector<PendingReplacement> pending;
    const std::size_t wordCount = words.size();

    for (std::size_t i = 0; i < wordCount; ++i) {
        const std::string& w = normalizedWords[i];
        if (w.empty()) continue;
        std::vector<std::string> following;
        for (std::size_t j = i + 1; j < wordCount && j <= i + 3; ++j) {
            // Gathering stops at the first following word that normalizes to nothing, so no
            // candidate span reaches past such a word.
            if (normalizedWords[j].empty()) break;
            following.push_back(normalizedWords[j]);
        }
        const std::vector<CandidateMatch> candidates = findCandidates(w, following, minSimilarity);
        if (candidates.empty()) continue;
        if (debugMode_) {
            std::string listed;
            for (std::size_t k = 0; k < std::min<std::size_t>(5, candidates.size()); ++k) {
                if (k > 0) listed += ", ";
                listed += candidates[k].term.text() +
                          "(sim=" + vocabulary::fixed(candidates[k].similarity) +
                          ", span=" + std::to_string(candidates[k].spanLength) + ")";
            }
            debug("  '" + words[i].word + "' -> " + std::to_string(candidates.size()) +
                  " candidates: " + listed);
        }
        // Every candidate that passes is proposed, not only the best one, so several proposals can
        // cover the same position.
        for (const CandidateMatch& c : candidates) {
            const CustomVocabularyTerm& term = c.term;
            if (vocabulary::characterCount(term.text()) <
                static_cast<std::size_t>(std::max(0, vocabulary_.minTermLength))) {
                continue;
            }
            const std::vector<int>* tokens = scoringTokens(term);
            if (tokens == nullptr) continue;
            // A span length below 1 counts as 1, and spans that would run past the transcript's
            // end are dropped.
            const auto L = static_cast<std::size_t>(std::max(1, c.spanLength));
            if (i + L > wordCount) continue;
            std::string phrase = words[i].word;
            std::string normalizedPhrase = w;
            for (std::size_t k = i + 1; k < i + L; ++k) {
                phrase += ' ' + words[k].word;
                normalizedPhrase += ' ' + normalizedWords[k];
            }
            // A span that already reads as the term needs no change. A span equal to one of the
            // term's own aliases is still considered.
            if (normalizedPhrase == normalizeForMatching(term.text())) continue;
            if (vocabularyForms.contains(normalizedPhrase)) {
                const std::vector<NormalizedForm> forms = normalizedForms(term);
                const bool own = std::any_of(forms.begin(), forms.end(), [&](const auto& f) {
                    return f.normalized == normalizedPhrase;
                });
                if (!own) {
                    debug("  Skipping '" + term.text() + "': phrase '" + phrase +
                          "' matches another vocab term");
                    continue;
                }
            }
            const std::optional<float> threshold = spanThreshold(
                normalizedWords, i, L, term, c.similarity, minSimilarity, multiWordThreshold);
            // No threshold means the single word is a stop word; otherwise the candidate must
            // reach the guarded threshold.
            if (!threshold || *threshold > c.similarity) continue;
            proposeSpan(std::move(phrase), term, *tokens, c.similarity, i, L, words, logProbs,
                        frameDuration, cbw, marginSeconds, pending);
        }
    }
    return applyReplacements(std::move(pending), words, {}, {});
}

}  // namespace sonaveil
