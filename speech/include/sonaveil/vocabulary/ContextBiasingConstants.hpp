#pragma once
// The tuned numbers of custom-vocabulary boosting, public so that clients read the values the
// library itself applies.

namespace sonaveil::ContextBiasingConstants {

// A token id that matches any one token in a term's token list.
inline constexpr int wildcardTokenId = -1;
// Keyword-search threshold of the spotter when the caller gives no minimum score.
inline constexpr float defaultKeywordThreshold = -15.0f;
// Defaults of a custom vocabulary.
inline constexpr float defaultMinCtcScore = -12.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr int defaultMinTermLength = 3;
// Token count up to which the spotter's threshold is the caller's minimum score; each further
// token lowers it by 1.0.
inline constexpr int spotterReferenceTokenCount = 3;
// Guards that make the rescorer stricter for short words and stopwords.
inline constexpr float shortWordLengthRatio = 0.75f;
inline constexpr int shortWordMaxLength = 4;
inline constexpr float shortWordMinSimilarity = 0.80f;
inline constexpr float stopwordMinSimilarity = 0.85f;
// Largest vocabularies of the small and medium size classes (both inclusive).
inline constexpr int smallVocabularyMaxTerms = 10;
inline constexpr int mediumVocabularyMaxTerms = 100;

// The similarity threshold and the context-biasing weight for a vocabulary of a given size.
struct VocabSizeConfig {
    float minSimilarity = 0.50f;
    float cbw = 4.5f;
    bool operator==(const VocabSizeConfig&) const = default;
};

constexpr VocabSizeConfig vocabSizeConfig(int termCount) noexcept {
    if (termCount <= smallVocabularyMaxTerms) return {0.50f, 4.5f};
    if (termCount <= mediumVocabularyMaxTerms) return {0.55f, 4.5f};
    return {0.60f, 4.5f};
}

}  // namespace sonaveil::ContextBiasingConstants
