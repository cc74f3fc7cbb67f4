/*
 * Post-processes joint decisions for a requested language. filter replaces a token whose
 * vocabulary piece does not fit the language's script with the best top-K candidate that does.
 * replaceListedToken replaces a token from a fixed id set with the highest-logit Latin top-K
 * candidate outside that set, and recomputes its confidence from the top-K logits.
 */
#include "sonaveil/asr/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>

namespace sonaveil {

// Built once on first use and shared by all later calls.
const std::unordered_set<int>& TokenLanguageFilter::replaceableTokenIds() {
    static const std::unordered_set<int> ids = {
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

void TokenLanguageFilter::filter(int& token, float& confidence,
                                 const std::optional<std::vector<int>>& topKIds,
                                 const std::optional<std::vector<float>>& topKLogits,
                                 std::optional<Language> language, const Vocabulary* vocabulary,
                                 int blankId) {
    // A blank token, or any missing input, leaves token and confidence unchanged.
    if (token == blankId || !language || !vocabulary || vocabulary->empty() || !topKIds ||
        !topKLogits || topKIds->empty()) {
        return;
    }
    const auto entry = vocabulary->find(token);
    if (entry == vocabulary->end()) return;
    // A piece made only of word-boundary markers is left as it is.
    const std::string piece = removeWordBoundaryMarkers(entry->second);
    if (piece.empty()) return;
    const Script script = scriptOf(*language);
    if (textFitsScript(piece, script)) return;
    const auto match = bestTokenMatchingScript(*topKIds, *topKLogits, *vocabulary, script);
    if (!match) return;
    token = match->id;
    const float p = match->probability;
    confidence = std::isfinite(p) ? std::max(0.0f, std::min(p, 1.0f)) : 0.0f;
}

void TokenLanguageFilter::replaceListedToken(int& token, float& confidence,
                                             const std::vector<int>& topKIds,
                                             const std::vector<float>& topKLogits,
                                             const Vocabulary& vocabulary, int blankId) {
    const auto& listed = replaceableTokenIds();
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (token == blankId || !listed.count(token) || n == 0) return;
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < n; ++j) {
        const int id = topKIds[j];
        if (id == blankId || listed.count(id)) continue;
        const auto entry = vocabulary.find(id);
        if (entry == vocabulary.end()) continue;
        if (!textFitsScript(removeWordBoundaryMarkers(entry->second), Script::latin)) continue;
        // The comparison is strictly greater, so the earliest of equal logits is kept.
        if (!best || topKLogits[j] > topKLogits[*best]) best = j;
    }
    if (!best) return;
    token = topKIds[*best];
    // The softmax runs over every logit, also those without an id.
    float maxLogit = topKLogits[0];
    for (float logit : topKLogits) maxLogit = std::max(maxLogit, logit);
    float total = 0.0f;
    for (float logit : topKLogits) total += std::exp(logit - maxLogit);
    // For example, logits {2, 1, 0} with index 1 chosen give exp(-1) / (1 + exp(-1) + exp(-2)),
    // about 0.245.
    confidence = total > 0.0f ? std::exp(topKLogits[*best] - maxLogit) / total : 0.0f;
}

}  // namespace sonaveil
