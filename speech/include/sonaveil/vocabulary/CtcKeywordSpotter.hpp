#pragma once
// Finds where custom-vocabulary terms were spoken: runs the CTC model set over 16 kHz mono audio
// (one 15 s window, or overlapping windows merged for longer audio) into per-frame
// log-probabilities, and aligns every term's token ids against them.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/vocabulary/CtcModels.hpp"
#include "sonaveil/vocabulary/CustomVocabularyContext.hpp"

namespace sonaveil {

class CtcKeywordSpotter {
  public:
    using Matrix = std::vector<std::vector<float>>;

    struct CtcLogProbResult {
        Matrix logProbs;  // one row per encoder frame, one entry per vocabulary entry
        double frameDuration = 0;
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;  // per non-wildcard token
        int totalFrames = 0;
        int startFrame = 0;
        int endFrame = 0;  // one past the last frame spent on a token
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        Matrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    struct TermScore {
        float score = 0;
        int startFrame = 0;
        int endFrame = 0;
    };

    // A window of samples, [start, end).
    using Window = std::pair<int, int>;

    CtcKeywordSpotter(CtcModels models, int blankId);

    AppLogger logger{"CtcKeywordSpotter"};
    CtcModels models;
    int blankId;
    int sampleRate = 16000;
    int maxModelSamples = 240000;
    int chunkOverlapSamples = 32000;
    bool debugMode = false;
    float temperature = 1.0f;
    float blankBias = 0.0f;

    // One window of at most maxModelSamples samples (more are cut off).
    CtcLogProbResult computeLogProbs(std::span<const float> audioSamples) const;
    // Any length: overlapping windows through computeLogProbs, merged.
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
    // The windows computeLogProbsChunked runs for a sample count.
    std::vector<Window> chunkWindows(int sampleCount) const;
    // Joins per-window results: rows in the overlap are log-averaged, later rows appended.
    CtcLogProbResult mergeWindows(const std::vector<CtcLogProbResult>& windows,
                                  int totalSamples) const;

    static std::vector<float> logSoftmax(std::span<const float> logits, float temperature);
    static Matrix applyLogSoftmax(const Matrix& logits, int blankIndex, float temperature,
                                  float blankBias);

    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    SpotKeywordsResult spotKeywords(Matrix logProbs, double frameDuration,
                                    const CustomVocabularyContext& customVocabulary,
                                    std::optional<float> minScore = std::nullopt) const;
    // The best alignment of the ids inside rows [startFrame, endFrame), frames absolute.
    TermScore scoreTerm(const Matrix& logProbs, std::span<const int> tokenIds, int startFrame,
                        int endFrame) const;

  private:
    SpotKeywordsResult score(Matrix logProbs, double frameDuration,
                             const CustomVocabularyContext& customVocabulary,
                             std::optional<float> minScore) const;
};

}  // namespace sonaveil
