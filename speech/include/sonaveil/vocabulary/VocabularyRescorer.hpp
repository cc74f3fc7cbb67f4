#pragma once
// Corrects a transcript so that words misheard for custom-vocabulary terms become those terms.
// Transcript spans are paired with terms by normalised text similarity, then the span's own
// tokens and the term's tokens are aligned over the same frames of the CTC log-probabilities;
// the term replaces the span when its score plus a context-biasing weight is higher.
//
// Two matching passes: term-centric (each term looked for across the transcript, with a rescue
// from keyword detections for small vocabularies) and word-centric (each word's candidate terms
// found through a BK-tree or a linear scan). An immutable value.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sonaveil/asr/TokenTiming.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/vocabulary/BKTree.hpp"
#include "sonaveil/vocabulary/CtcKeywordSpotter.hpp"
#include "sonaveil/vocabulary/CtcTokenizer.hpp"
#include "sonaveil/vocabulary/CustomVocabularyContext.hpp"

namespace sonaveil {

class VocabularyRescorer {
  public:
    using Matrix = CtcKeywordSpotter::Matrix;

    // The adaptive context-biasing weight: longer terms get a larger boost.
    struct Config {
        bool useAdaptiveThresholds = true;
        int referenceTokenCount = 3;
        static const Config defaultConfig;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const WordTiming&) const = default;
    };

    struct CTCMatchCandidate {
        std::string originalPhrase;  // the span's transcript words joined by single spaces
        std::string vocabTerm;
        std::vector<int> vocabTokens;
        float similarity = 0;
        int spanLength = 0;
        std::vector<int> spanIndices;  // consecutive word indices
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct NormalizedForm {
        std::string normalized;
        int wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 0;  // transcript words covered, from the queried word on
    };

    // A rescorer with the CTC tokenizer of the given folder (the default CTC model folder when
    // none is given), running the term-centric pass without debug output. Throws the
    // tokenizer's errors.
    static VocabularyRescorer create(
        CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
        Config config = Config::defaultConfig,
        std::optional<std::filesystem::path> ctcModelDirectory = std::nullopt);

    // Every field given: debug output, the word-centric pass with or without a BK-tree, or no
    // tokenizer (then no comparison can replace anything).
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool debugMode,
                       bool useBKTree, std::optional<BKTree> bkTree, int bkTreeMaxDistance,
                       Config config);

    const AppLogger& logger() const noexcept { return logger_; }
    const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const noexcept {
        return ctcTokenizer_;
    }
    bool debugMode() const noexcept { return debugMode_; }
    bool useBKTree() const noexcept { return useBKTree_; }
    const std::optional<BKTree>& bkTree() const noexcept { return bkTree_; }
    int bkTreeMaxDistance() const noexcept { return bkTreeMaxDistance_; }
    const Config& config() const noexcept { return config_; }

    // The entry: groups the token timings into words and runs the configured pass.
    RescoreOutput ctcTokenRescore(std::string_view transcript,
                                  const std::vector<TokenTiming>& tokenTimings,
                                  const Matrix& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;

    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

    // Applies the pending replacements, most similar (in steps of 0.05) and shortest first, none
    // touching a word already replaced; rebuilds the text from the words.
    RescoreOutput applyReplacements(std::vector<PendingReplacement> pending,
                                    std::vector<WordTiming> words,
                                    std::unordered_set<int> usedIndices,
                                    std::vector<RescoringResult> results) const;

    // Text matching.
    static std::string normalizeForMatching(std::string_view text);
    static float stringSimilarity(std::string_view a, std::string_view b);
    std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;
    std::unordered_set<std::string> vocabularyFormSet() const;
    static std::string matchCapitalization(std::string_view original, std::string_view replacement);
    float applyLengthGuard(std::string_view word, std::string_view termText, float similarity,
                           float threshold) const;
    // The threshold for a multi-word span: raised when a word of the span is a function word.
    float applySpanStopwordGuard(const std::vector<std::string>& spanWords, float threshold) const;
    static std::string stopwordSpanMessage(const std::vector<std::string>& spanWords,
                                           float threshold);
    static const std::unordered_set<std::string>& spanStopWords();
    static const std::unordered_set<std::string>& stopWords();

    // Which of the span and the term the audio supports better, over one window of frames.
    CTCMatchResult compareWithConstrainedCTC(const CTCMatchCandidate& candidate,
                                             const Matrix& logProbs, double frameDuration,
                                             float cbw, double marginSeconds) const;

    RescoreOutput rescoreTermCentric(std::string_view transcript,
                                     const std::vector<WordTiming>& words, const Matrix& logProbs,
                                     double frameDuration, float cbw, double marginSeconds,
                                     float minSimilarity) const;
    void spotterRescue(const std::vector<WordTiming>& words, const Matrix& logProbs,
                       const std::unordered_set<std::string>& vocabularyForms,
                       std::vector<PendingReplacement>& pending, double frameDuration, float cbw,
                       double marginSeconds) const;
    // The words a time range [t0, t1] covers, or the word nearest to its middle.
    static std::vector<int> wordIndices(double t0, double t1, const std::vector<WordTiming>& words);

    std::vector<CandidateMatch> findCandidates(std::string_view word,
                                               const std::vector<std::string>& followingWords,
                                               float minSimilarity) const;
    RescoreOutput rescoreWordCentric(std::string_view transcript,
                                     const std::vector<WordTiming>& words, const Matrix& logProbs,
                                     double frameDuration, float cbw, double marginSeconds,
                                     float minSimilarity) const;

  private:
    // Compares the `length` words from `first` with the term and queues the replacement when the
    // term wins; returns whether it did.
    bool proposeSpan(std::string phrase, const CustomVocabularyTerm& term,
                     const std::vector<int>& tokens, float similarity, std::size_t first,
                     std::size_t length, const std::vector<WordTiming>& words,
                     const Matrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                     std::vector<PendingReplacement>& pending) const;
    // The similarity threshold for the `length` normalised words from `first` as a candidate for
    // the term: the length guard for one word (none when it is a stop word), the span stop-word
    // guard for several.
    std::optional<float> spanThreshold(const std::vector<std::string>& normalizedWords,
                                       std::size_t first, std::size_t length,
                                       const CustomVocabularyTerm& term, float similarity,
                                       float minSimilarity, float multiWordThreshold) const;
    // The ids a term is scored with: its CTC ids when present (even empty), else its ids; null
    // when the chosen list is missing or empty.
    static const std::vector<int>* scoringTokens(const CustomVocabularyTerm& term);
    void debug(const std::string& message) const;
    void logPassHeader(const char* title, const std::vector<WordTiming>& words,
                       const Matrix& logProbs, double frameDuration, float cbw,
                       double marginSeconds, float minSimilarity, bool withVocabulary) const;

    AppLogger logger_{"VocabularyRescorer"};
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    int bkTreeMaxDistance_ = 3;
    Config config_;
};

}  // namespace sonaveil
