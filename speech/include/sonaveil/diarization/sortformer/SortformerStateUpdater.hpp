#pragma once
// Turns one model result into the next streaming state and the chunk's confirmed and tentative
// predictions. When the queue overflows its oldest frames move into the speaker cache; when the
// cache overflows it is compressed back to its capacity, keeping each speaker's best-scored
// frames and a few slots per speaker of the mean silence embedding.
//
// Predictions and scores are frame-major (numSpeakers values per frame), embeddings
// preEncoderDims values per frame. Used by one caller at a time.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"
#include "sonaveil/diarization/sortformer/SortformerStreamingState.hpp"
#include "sonaveil/diarization/sortformer/StreamingUpdateResult.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class SortformerStateUpdater {
  public:
    explicit SortformerStateUpdater(SortformerConfig config);

    const SortformerConfig& config() const noexcept { return config_; }
    const AppLogger& logger() const noexcept { return logger_; }

    // chunk: the chunk's valid embeddings (left context, core, right context); preds: the
    // model's whole prediction output (cache, queue, chunk frames). Throws
    // SortformerError::insufficientChunkLength or insufficientPredsLength.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state,
                                          std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

    // Folds the embeddings of silent frames (probabilities summing below the threshold) into
    // the running silence mean.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                              std::span<const float> predictions, std::int64_t frameCount) const;
    void compressSpeakerCache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(std::span<const float> predictions,
                                        std::int64_t frameCount) const;
    std::vector<float> disableLowScores(std::span<const float> predictions,
                                        std::vector<float> scores, std::int64_t frameCount,
                                        std::int64_t minPositiveScores) const;
    // Adds scale to each speaker's count best scores above minus infinity (earlier frame wins
    // a tie).
    void boostTopkScores(std::vector<float>& scores, std::int64_t count, std::int64_t frameCount,
                         float scale) const;
    // The count best of all scores as frame indices grouped by speaker, and which of them are
    // disabled (no selection, minus infinity, or one of the appended silence frames).
    std::pair<std::vector<std::int64_t>, std::vector<bool>> getTopkIndices(
        std::span<const float> scores, std::int64_t frameCount, std::int64_t count) const;

  private:
    AppLogger logger_{"SortformerStateUpdater"};
    SortformerConfig config_;
};

}  // namespace sonaveil
