// Scoring vocabulary terms against CTC log-probabilities.
#include <algorithm>
#include <limits>

#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/vocabulary/CtcDPAlgorithm.hpp"
#include "sonaveil/vocabulary/CtcKeywordSpotter.hpp"

namespace sonaveil {

// Empty audio returns a default result without running any model. Audio up to maxModelSamples runs
// as one window, and longer audio runs through overlapping chunks before scoring.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    CtcLogProbResult computed = audioSamples.size() <= static_cast<std::size_t>(maxModelSamples)
                                    ? computeLogProbs(audioSamples)
                                    : computeLogProbsChunked(audioSamples);
    return score(std::move(computed.logProbs), computed.frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywords(
    Matrix logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    return score(std::move(logProbs), frameDuration, customVocabulary, minScore);
}

// Moves logProbs into the result, then searches each vocabulary term against the stored matrix, so
// the detections and the matrix they refer to travel together. An empty matrix returns a default
// result with no detections.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::score(
    Matrix logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.totalFrames = static_cast<int>(logProbs.size());
    result.frameDuration = frameDuration;
    result.logProbs = std::move(logProbs);
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Length is counted in grapheme clusters, so a character built from several code points
        // counts once against minTermLength; a negative minTermLength is treated as 0.
        const std::size_t characters = StringUtils::graphemeClusters(term.text()).size();
        if (characters < static_cast<std::size_t>(std::max(0, customVocabulary.minTermLength))) {
            if (debugMode) {
                logger.debug("  Skipping '" + term.text() + "': too short (" +
                             std::to_string(characters) + " < " +
                             std::to_string(customVocabulary.minTermLength) + " chars)");
            }
            continue;
        }
        // CTC-specific token ids take priority over the term's general token ids; a term with
        // neither, or with an empty list, is skipped.
        const std::optional<std::vector<int>>& ids =
            term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!ids || ids->empty()) continue;
        // With an explicit minScore, each token beyond spotterReferenceTokenCount lowers the
        // threshold by 1: minScore -5 with 3 extra tokens gives -8. Without minScore the default
        // threshold applies whatever the term's length.
        const int extra = std::max(
            0, static_cast<int>(ids->size()) - ContextBiasingConstants::spotterReferenceTokenCount);
        const float threshold = minScore ? *minScore - static_cast<float>(extra)
                                         : ContextBiasingConstants::defaultKeywordThreshold;
        for (const auto& found :
             CtcDPAlgorithm::searchKeyword(result.logProbs, *ids, true, blankId, threshold)) {
            // Times in seconds are frame indices multiplied by frameDuration, for example frame 25
            // at 0.08 s gives 2.0 s.
            result.detections.push_back({term, found.score, result.totalFrames, found.startFrame,
                                         found.endFrame, found.startFrame * frameDuration,
                                         found.endFrame * frameDuration});
        }
    }
    return result;
}

// Clamps [startFrame, endFrame) to the matrix. An empty range, no tokens, or fewer frames than
// tokens returns a score of -inf at lo. Otherwise it aligns the tokens within that window only,
// and returns frame positions shifted back by lo into full-matrix indices.
CtcKeywordSpotter::TermScore CtcKeywordSpotter::scoreTerm(const Matrix& logProbs,
                                                          std::span<const int> tokenIds,
                                                          int startFrame, int endFrame) const {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    const int frames = static_cast<int>(logProbs.size());
    const int lo = std::max(0, startFrame);
    const int hi = std::min(frames, endFrame);
    const int K = static_cast<int>(tokenIds.size());
    if (K == 0 || hi <= lo) return {minusInfinity, lo, lo};
    const int W = hi - lo;
    if (W < K) return {minusInfinity, lo, lo};
    const CtcDPAlgorithm::Rows window(logProbs.data() + lo, static_cast<std::size_t>(W));
    const auto table = CtcDPAlgorithm::alignmentTable(window, tokenIds, blankId);
    const auto k = static_cast<std::size_t>(K);
    float best = CtcDPAlgorithm::unreachable;
    std::size_t bestRow = 0;
    // The search starts at row K, because fewer than K frames cannot hold K tokens; it keeps the
    // first row that reaches the highest score.
    for (std::size_t t = k; t <= static_cast<std::size_t>(W); ++t) {
        if (table.score(t, k) > best) {
            best = table.score(t, k);
            bestRow = t;
        }
    }
    const int count = CtcDPAlgorithm::nonWildcardCount(tokenIds);
    // The best score is averaged over the non-wildcard tokens, so long and short terms compare on
    // a per-token scale; with no such tokens the raw score is returned.
    const float value = count > 0 ? best / static_cast<float>(count) : best;
    return {value, lo + table.start(bestRow, k), lo + table.end(bestRow, k)};
}

}  // namespace sonaveil
