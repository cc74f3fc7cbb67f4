// The decision at the heart of rescoring: the span's own tokens and the term's tokens aligned over
// the same frames, the term boosted by the context-biasing weight.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sonaveil/vocabulary/VocabularyRescorer.hpp"
#include "vocabulary/RescorerFormat.hpp"

namespace sonaveil {
namespace {

// A half-open range of frame indices, passed to the spotter's scoreTerm.
struct FrameWindow {
    int start = 0;
    int end = 0;  // exclusive
};

// [start frame - margin, end frame + margin) clamped to the matrix, each frame position
// truncated toward zero. Arithmetic in double and clamped before any integer conversion, so a
// non-positive frame duration, non-finite times or huge values give an empty window rather than
// undefined conversions.
FrameWindow frameWindow(double spanStart, double spanEnd, double margin, double frameDuration,
                        int frames) {
    if (!(frameDuration > 0) || !std::isfinite(frameDuration) || !std::isfinite(spanStart) ||
        !std::isfinite(spanEnd) || std::isnan(margin)) {
        return {0, 0};
    }
    // E.g. with a frame duration of 0.08 s, a span of 1.00–1.50 s and a margin of 0.5 s: the
    // margin is 6 frames, the start is 12 and the end is 18, giving the window [6, 24) when the
    // matrix has at least 24 frames.
    const double marginFrames = std::trunc(margin / frameDuration);
    const double startFrame = std::trunc(spanStart / frameDuration);
    const double endFrame = std::trunc(spanEnd / frameDuration);
    const double lo = std::max(0.0, startFrame - marginFrames);
    const double hi = std::min(endFrame + marginFrames, static_cast<double>(frames));
    // This check also yields the empty window for a span that starts at or past the last frame, or
    // for a negative margin larger than the span.
    if (!(hi > lo)) return {0, 0};
    return {static_cast<int>(lo), static_cast<int>(hi)};
}

}  // namespace

// Decides whether a term should replace a transcript span. The term's tokens, in the better of its
// boundary and no-boundary encodings, and the span's own tokens are scored over the same frame
// window. The term wins when its score plus the weight exceeds the span's score. The result
// carries the decision, both scores, the replacement text and a reason string.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::compareWithConstrainedCTC(
    const CTCMatchCandidate& candidate, const Matrix& logProbs, double frameDuration, float cbw,
    double marginSeconds) const {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    const FrameWindow window =
        frameWindow(candidate.spanStartTime, candidate.spanEndTime, marginSeconds, frameDuration,
                    static_cast<int>(logProbs.size()));
    auto scoreOf = [&](const std::vector<int>& tokens) {
        return spotter_.scoreTerm(logProbs, tokens, window.start, window.end).score;
    };
    // The term is scored before the tokenizer check, so its score is reported even when no
    // comparison runs.
    const float vocabScore = scoreOf(candidate.vocabTokens);

    if (!ctcTokenizer_) {
        debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase +
              "'");
        // Without a tokenizer the span is kept, and the original score is reported as negative
        // infinity.
        return {false, minusInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};
    }

    const std::vector<int>* bestTokens = &candidate.vocabTokens;
    float bestScore = vocabScore;
    const std::vector<int> bare = ctcTokenizer_->encodeWithoutLeadingBoundary(candidate.vocabTerm);
    // The no-boundary encoding is tried only when it is non-empty and differs from the given
    // tokens, and it is chosen only on a strictly higher score, so a tie keeps the boundary form.
    if (!bare.empty() && bare != candidate.vocabTokens) {
        const float bareScore = scoreOf(bare);
        if (bareScore > bestScore) {
            bestTokens = &bare;
            bestScore = bareScore;
        }
    }
    const char* label = bestTokens == &candidate.vocabTokens ? "boundary" : "no-boundary";

    // The span's text is encoded with a leading boundary, and an empty encoding keeps the span.
    const std::vector<int> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return {false, minusInfinity, bestScore, candidate.vocabTerm,
                "Empty tokens for original phrase"};
    }
    const float originalScore = scoreOf(originalTokens);

    const int n = static_cast<int>(bestTokens->size());
    float weight = cbw;
    // With adaptive thresholds, terms longer than referenceTokenCount get a larger weight that
    // grows with log2 of the length ratio. E.g. cbw 3, reference 4 and 8 tokens give ratio 2 and
    // weight 3 × 1.3 = 3.9. Terms at or under the reference keep cbw.
    if (config_.useAdaptiveThresholds && config_.referenceTokenCount < n) {
        const float ratio = static_cast<float>(n) / static_cast<float>(config_.referenceTokenCount);
        weight = cbw * (1.0f + 0.3f * std::log2(ratio));
    }
    if (debugMode_) {
        debug(std::string("  ") + (candidate.spanLength > 1 ? "[MULTI] " : "") + "'" +
              candidate.originalPhrase + "' vs '" + candidate.vocabTerm +
              "' (sim=" + vocabulary::fixed(candidate.similarity) +
              ", span=" + std::to_string(candidate.spanLength) + ")");
        debug("    TDT span: [" + vocabulary::fixed(candidate.spanStartTime) + "-" +
              vocabulary::fixed(candidate.spanEndTime) + "s]");
        debug("    CTC('" + candidate.originalPhrase + "'): " + vocabulary::fixed(originalScore));
    }

    // n, and so the adaptive weight, come from the chosen encoding, so the weight can differ
    // between the boundary and no-boundary forms.
    const float boosted = bestScore + weight;
    // NaN on either side compares false: kept.
    const bool replace = boosted > originalScore;
    if (debugMode_) {
        const std::string weightText = config_.useAdaptiveThresholds
                                           ? "adaptive=" + vocabulary::fixed(weight) +
                                                 " (base=" + vocabulary::shortest(cbw) +
                                                 ", tokens=" + std::to_string(n) + ")"
                                           : vocabulary::fixed(cbw);
        debug("    CTC('" + candidate.vocabTerm + "' [" + label +
              "]): " + vocabulary::fixed(bestScore) + " + cbw=" + weightText + " = " +
              vocabulary::fixed(boosted));
        debug(replace ? "    -> REPLACE (vocab > original)" : "    -> KEEP (vocab <= original)");
    }

    std::string firstWord;
    {
        // The first run of non-space characters in the original phrase, or the whole phrase when
        // it is all spaces, is passed with the term to matchCapitalization to form the
        // replacement.
        std::size_t at = candidate.originalPhrase.find_first_not_of(' ');
        if (at == std::string::npos) {
            firstWord = candidate.originalPhrase;
        } else {
            const std::size_t stop = candidate.originalPhrase.find(' ', at);
            firstWord = candidate.originalPhrase.substr(
                at, stop == std::string::npos ? std::string::npos : stop - at);
        }
    }
    std::string reason =
        std::string(candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
        candidate.vocabTerm + "'=" + vocabulary::fixed(boosted) + " > '" +
        candidate.originalPhrase + "'=" + vocabulary::fixed(originalScore);
    return {replace, originalScore, boosted, matchCapitalization(firstWord, candidate.vocabTerm),
            std::move(reason)};
}

// Builds a candidate for words[first, first + length), timed from the first word's start to the
// last word's end. It is queued only when the comparison says replace, and the return value
// reports whether it was queued. length must be at least 1, and first + length must be within
// words.
bool VocabularyRescorer::proposeSpan(std::string phrase, const CustomVocabularyTerm& term,
                                     const std::vector<int>& tokens, float similarity,
                                     std::size_t first, std::size_t length,
                                     const std::vector<WordTiming>& words, const Matrix& logProbs,
                                     double frameDuration, float cbw, double marginSeconds,
                                     std::vector<PendingReplacement>& pending) const {
    CTCMatchCandidate candidate{std::move(phrase),
                                term.text(),
                                tokens,
                                similarity,
                                static_cast<int>(length),
                                {},
                                words[first].startTime,
                                words[first + length - 1].endTime};
    for (std::size_t i = first; i < first + length; ++i) {
        candidate.spanIndices.push_back(static_cast<int>(i));
    }
    CTCMatchResult result =
        compareWithConstrainedCTC(candidate, logProbs, frameDuration, cbw, marginSeconds);
    if (!result.shouldReplace) return false;
    pending.push_back({std::move(candidate), std::move(result), similarity});
    return true;
}

// ctcTokenIds takes precedence whenever it is present, even if empty, and then tokenIds is not
// consulted; an absent or empty chosen list gives nullptr.
const std::vector<int>* VocabularyRescorer::scoringTokens(const CustomVocabularyTerm& term) {
    const auto& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    return ids && !ids->empty() ? &*ids : nullptr;
}

}  // namespace sonaveil
