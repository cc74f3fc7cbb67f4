#pragma once
// The store a streaming diarizer fills chunk by chunk: per-frame speaker activity in two tiers
// (finalized and tentative), the segments detected from it and one speaker object per slot.
//
// Every public operation holds the timeline's mutex for its whole duration. The forms whose
// names end in Locked expect the caller to hold lock() already (a diarizer combining several
// steps); calling a public form while holding it deadlocks. Lock order: the timeline, then one
// speaker at a time; no speaker operation takes the timeline's lock.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonaveil/diarization/timeline/DiarizerChunkResult.hpp"
#include "sonaveil/diarization/timeline/DiarizerSegment.hpp"
#include "sonaveil/diarization/timeline/DiarizerSpeaker.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimelineConfig.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimelineError.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimelineUpdate.hpp"

namespace sonaveil {

class DiarizerTimeline {
  public:
    // The detection state of one slot, carried from chunk to chunk.
    struct SegmentScratch {
        static constexpr std::int64_t noFrame = std::numeric_limits<std::int64_t>::min();
        bool speaking = false;              // inside a run of speech
        bool hasSegment = false;            // a closed segment is pending and may still be joined
        std::int64_t startFrame = noFrame;  // padded start of the pending or growing segment
        std::int64_t endFrame = noFrame;    // padded, exclusive end of the pending segment
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = noFrame;  // padded start of the current run
        float unmergedActivitySum = 0;
        std::int64_t unmergedActiveFrameCount = 0;

        friend bool operator==(const SegmentScratch&, const SegmentScratch&) = default;
    };

    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // A copy of the timeline's content without speaker identities.
    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    enum class KeptOnReset {
        nothing,
        namedSpeakers,
        allSpeakers,
        speakersWithoutSegments,
        speakersWithSegments
    };

    // Throws std::invalid_argument for fewer than one slot, negative pads, minima or
    // maxStoredFrames, or padding and minima too large for 64-bit frame arithmetic.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // The snapshot's arrays, cursor and detection state under the given configuration, with
    // new speaker objects (fresh identifiers) when the configuration stores segments. Throws
    // std::invalid_argument when the snapshot does not fit the configuration's slots.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    // Built in one go from whole arrays (the steps of rebuild()); throws DiarizerTimelineError.
    DiarizerTimeline(std::vector<float> finalizedPredictions,
                     std::vector<float> tentativePredictions, DiarizerTimelineConfig config,
                     bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config,
                     bool isComplete);

    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    std::mutex& lock() const noexcept { return lock_; }
    const DiarizerTimelineConfig& config() const noexcept { return config_; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    SpeakerMap speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    std::int64_t speakerCapacity() const noexcept { return config_.numSpeakers; }

    // The value of a slot at an absolute frame; NaN for frames trimmed away or not finalized
    // yet and for unknown slots.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    // The tentative value of a slot at an absolute frame; NaN outside the tentative frames.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // Applies a chunk starting at the cursor, with frame counts taken from the arrays.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    DiarizerTimelineUpdate addChunk(DiarizerChunkResult chunk);
    DiarizerTimelineUpdate addChunkLocked(DiarizerChunkResult chunk);

    // Makes the tentative frames and segments final.
    void finalize();
    void finalizeLocked();

    // Empties the timeline, keeping exactly the speakers the predicate accepts (without their
    // segments). The predicate runs under the timeline's lock and must not call back into it.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep);
    void reset(bool keepingSpeakers);
    void resetLocked(bool keepingSpeakers);

    // Replaces the content with the detection of whole arrays; finalizes it when isComplete.
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions,
                                   std::vector<float> tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);

    // Throws std::invalid_argument, changing nothing, when the snapshot does not fit the slots.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    Snapshot takeSnapshot() const;

    // Names the speaker of a slot (the lowest free one without an index), creating it when
    // the slot has none. Absent when segments are not stored or no slot fits.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<std::int64_t> index);
    // Installs a caller-made speaker in a slot (the lowest free one without an index).
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> index,
                                                   bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t index, bool clearCurrentSegment);

    // One detection pass over frame-major predictions whose first frame is the cursor.
    void detectSegmentsLocked(std::span<const float> predictions, bool isFinalized,
                              bool flushOpenSegments,
                              std::vector<DiarizerSegment>& finalizedSegments,
                              std::vector<DiarizerSegment>& tentativeSegments);
    void trimFinalizedPredictionsLocked();
    // Throws DiarizerTimelineError when an array's length is not a multiple of the slots.
    void validate(std::span<const float> finalizedPredictions,
                  std::span<const float> tentativePredictions) const;

    // For a diarizer holding lock(): the speakers and the cursor read in place.
    const SpeakerMap& speakersLocked() const noexcept { return speakers_; }
    std::int64_t finalizedCursorFrameLocked() const noexcept { return finalizedCursorFrame_; }

  private:
    void checkSnapshot(const Snapshot& snapshot) const;
    std::int64_t tentativeFramesLocked() const noexcept;
    void emitSegment(std::int64_t slot, const SegmentScratch& st, std::int64_t endFrame,
                     float activitySum, std::int64_t activeFrameCount, bool isFinalized,
                     std::vector<DiarizerSegment>& finalizedSegments,
                     std::vector<DiarizerSegment>& tentativeSegments);
    std::optional<std::int64_t> chooseSlotLocked(std::optional<std::int64_t> index) const;
    DiarizerTimelineUpdate rebuildLocked(std::vector<float> finalizedPredictions,
                                         std::vector<float> tentativePredictions,
                                         bool keepingSpeakers, bool isComplete);

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonaveil
