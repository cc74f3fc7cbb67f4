#pragma once
// Transcribes a recording longer than one model window: cuts it into overlapping chunks, decodes
// them on up to config().parallelChunkConcurrency() managers at once and merges their tokens.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "sonaveil/asr/ASRResult.hpp"
#include "sonaveil/asr/AsrModelVersion.hpp"
#include "sonaveil/asr/ChunkStartDecision.hpp"
#include "sonaveil/asr/TdtHypothesis.hpp"
#include "sonaveil/asr/TimedToken.hpp"
#include "sonaveil/foundation/AppLogger.hpp"
#include "sonaveil/foundation/AudioSampleSource.hpp"
#include "sonaveil/foundation/Language.hpp"

namespace sonaveil {

class AsrManager;

class ChunkProcessor {
  public:
    using Clock = std::chrono::steady_clock;
    using ProgressHandler = std::function<void(double)>;

    // A token of an overlap region with its position in its chunk's list and its time span.
    struct IndexedToken {
        int index = 0;
        TimedToken token;
        double start = 0.0;  // seconds
        double end = 0.0;
    };

    // The chunk plan values of one transcription, in samples.
    struct ChunkGeometry {
        int chunkSamples = 0;
        int overlapSamples = 0;
        int strideSamples = 0;
        int leftContextSamples = 0;
        int warmupPrefixSamples = 0;
        bool operator==(const ChunkGeometry&) const = default;
    };

    // What one chunk decode reads and how its frames are counted.
    struct ChunkWindow {
        std::int64_t readStart = 0;  // first sample read, context or warm-up included
        std::int64_t end = 0;        // one past the last sample read
        int contextSamples = 0;      // mel context before the chunk proper
        bool isLast = false;
        std::optional<int> recordFromFrame;  // set when a warm-up prefix is decoded silently
    };

    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                   AppLogger logger = AppLogger("ChunkProcessor"), double overlapSeconds = 2.0,
                   int melContextSamples = 1280, int noMelWarmupPrefixFrames = 0);

    // Decodes the whole recording with `manager` as the first worker. The progress handler is
    // called on this thread with the share of the recording dispatched so far. A stop request,
    // a read error or a failed chunk stops every chunk, waits for them and is rethrown.
    ASRResult process(AsrManager& manager, Clock::time_point startTime,
                      const ProgressHandler& progressHandler, std::optional<Language> language,
                      const std::stop_token& stop = {}) const;

    // The alternative for v3 models without mel context: probes three chunk plans on the first
    // chunks, keeps the most plausible and decodes the rest one chunk at a time on workers[0]
    // (the manager when workers is empty).
    ASRResult processWithDualDecodeArbitration(
        AsrManager& manager, std::span<AsrManager* const> workers, int decoderLayers,
        int maxModelSamples, Clock::time_point startTime, const ProgressHandler& progressHandler,
        std::optional<Language> language, const std::stop_token& stop = {}) const;

    ChunkGeometry chunkGeometry(bool melChunkContext, std::optional<AsrModelVersion> version) const;
    // min(chunkSamples / 2, overlapSeconds × 16000) in whole frames.
    int overlapSamples(int chunkSamples) const;

    // Chunk starts moved to nearby quiet points; reads the recording around each grid point and
    // passes the sample source's errors on.
    std::vector<ChunkStartDecision> planChunkStarts(int chunkSamples, int strideSamples,
                                                    bool useWarmupPrefix) const;
    // 0, stride, 2 × stride, ... below totalSamples (always the first).
    std::vector<ChunkStartDecision> fixedChunkStarts(int strideSamples) const;
    // Mean square of the samples within halfWidth of position.
    double meanEnergy(std::int64_t position, int halfWidth) const;
    // Whether speech starts within 3200 samples after position.
    bool hasSpeechOnset(std::int64_t position) const;

    // Joins the tokens of earlier chunks with those of the next one, keeping each token that
    // both decoded in their overlap once.
    std::vector<TimedToken> mergeChunks(const std::vector<TimedToken>& left,
                                        const std::vector<TimedToken>& right) const;

    // Reads and decodes one chunk on worker with a fresh decoder state. The window's samples
    // are assembled in buffer, which a worker keeps from one chunk to the next so that each
    // chunk does not allocate and zero a whole window afresh.
    std::vector<TimedToken> decodeChunk(AsrManager& worker, int decoderLayers,
                                        const ChunkWindow& window, std::optional<Language> language,
                                        const std::stop_token& stop,
                                        std::vector<float>& buffer) const;
    // The hypothesis as tokens; throws ASRError when its token, frame and confidence lists
    // differ in length. Durations of another length become 0.
    static std::vector<TimedToken> zipTokens(const TdtHypothesis& hypothesis,
                                             int encoderSequenceLength);

    std::int64_t totalSamples() const noexcept { return totalSamples_; }
    double overlapSeconds() const noexcept { return overlapSeconds_; }

  private:
    ASRResult assemble(const AsrManager& manager, const std::vector<std::vector<TimedToken>>& lists,
                       Clock::time_point startTime) const;
    std::vector<TimedToken> mergeUsingMatches(const std::vector<std::pair<int, int>>& pairs,
                                              const std::vector<IndexedToken>& leftOverlap,
                                              const std::vector<IndexedToken>& rightOverlap,
                                              const std::vector<TimedToken>& left,
                                              const std::vector<TimedToken>& right) const;
    bool tokensMatch(const IndexedToken& a, const IndexedToken& b) const;

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    int melContextSamples_;
    int noMelWarmupPrefixFrames_;
};

}  // namespace sonaveil
