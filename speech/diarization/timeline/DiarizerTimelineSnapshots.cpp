// Snapshots, resets, rebuilding from whole arrays and the speaker slot operations.
#include <stdexcept>

#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"

namespace sonaveil {

// Copies the prediction buffers, the finalized frame cursor and the per-slot scratches under the
// timeline lock. Each speaker is asked for its own snapshot, keyed by slot, so rollback can
// restore all of them together.
DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    for (const auto& [slot, speaker] : speakers_) {
        snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    }
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    // checkSnapshot runs before any field is overwritten.
    checkSnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Only speakers present both in the snapshot and now are rolled back; speakers added since are
    // handled below.
    for (const auto& [slot, saved] : snapshot.speakers) {
        // A speaker removed since the snapshot is not brought back.
        if (auto found = speakers_.find(slot); found != speakers_.end()) {
            found->second->rollback(saved, keepingSpeakers);
        }
    }
    // Without keepingSpeakers, speakers whose slot is missing from the snapshot are dropped:
    // snapshot slots {0,1} against current {0,1,2} leave {0,1}.
    if (!keepingSpeakers) {
        std::erase_if(speakers_,
                      [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
    }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetLocked(keepingSpeakers);
}

// The caller must hold lock_. The scratches are refilled with one fresh entry per configured slot,
// which keeps scratches_[slot] in range for every valid slot.
void DiarizerTimeline::resetLocked(bool keepingSpeakers) {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
    if (!keepingSpeakers) {
        speakers_.clear();
        return;
    }
    // With keepingSpeakers the speaker objects stay at their slots and are each reset in place.
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
}

void DiarizerTimeline::resetKeepingSpeakersWhere(
    const std::function<bool(const DiarizerSpeaker&)>& keep) {
    std::lock_guard guard(lock_);
    // Ask about every speaker first, so that a predicate that throws changes nothing.
    std::vector<std::int64_t> dropped;
    for (const auto& [slot, speaker] : speakers_) {
        if (!keep(*speaker)) dropped.push_back(slot);
    }
    // Erasing after the loop keeps the map unchanged while it is being iterated.
    for (std::int64_t slot : dropped) speakers_.erase(slot);
    // The surviving speakers are kept through the full reset.
    resetLocked(true);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
    std::lock_guard guard(lock_);
    return rebuildLocked(std::move(finalizedPredictions), std::move(tentativePredictions),
                         keepingSpeakers, isComplete);
}

// The caller must hold lock_. Replaces the whole state from complete prediction arrays: validate,
// reset, store copies, then run segment detection over the finalized frames and after that the
// tentative ones.
DiarizerTimelineUpdate DiarizerTimeline::rebuildLocked(std::vector<float> finalizedPredictions,
                                                       std::vector<float> tentativePredictions,
                                                       bool keepingSpeakers, bool isComplete) {
    validate(finalizedPredictions, tentativePredictions);
    const std::int64_t n = config_.numSpeakers;
    // Both arrays hold numSpeakers values per frame, so integer division gives the frame count: 40
    // values with 4 speakers give 10 frames.
    const auto finalizedFrames = static_cast<std::int64_t>(finalizedPredictions.size()) / n;
    const auto tentativeFrames = static_cast<std::int64_t>(tentativePredictions.size()) / n;
    resetLocked(keepingSpeakers);
    // These are copies, because the parameters are still needed for the segment passes and for the
    // returned chunk result.
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    detectSegmentsLocked(finalizedPredictions, true, false, finalizedSegments, tentativeSegments);
    // Set between the two passes: the finalized pass runs with the cursor at 0 from the reset, and
    // the tentative pass with it at the finalized frame count.
    finalizedCursorFrame_ = finalizedFrames;
    detectSegmentsLocked(tentativePredictions, false, true, finalizedSegments, tentativeSegments);
    // A complete rebuild goes through finalizeLocked; otherwise only the stored finalized
    // predictions are trimmed.
    if (isComplete) {
        finalizeLocked();
    } else {
        trimFinalizedPredictionsLocked();
    }
    return DiarizerTimelineUpdate(
        std::move(finalizedSegments), std::move(tentativeSegments),
        DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedFrames,
                            std::move(tentativePredictions), tentativeFrames));
}

// An explicit index is accepted only within [0, numSpeakers), whether or not that slot is
// occupied. Without one, the lowest free slot is chosen: with slots 0 and 2 taken, it picks 1.
// Returns empty when nothing fits.
std::optional<std::int64_t> DiarizerTimeline::chooseSlotLocked(
    std::optional<std::int64_t> index) const {
    if (index) {
        if (*index < 0 || *index >= config_.numSpeakers) return std::nullopt;
        return index;
    }
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

// Returns null when segments are not stored or no slot fits. An existing speaker at the slot is
// renamed rather than replaced; otherwise a new one is made with a fresh Uuid.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(
    std::optional<std::string> name, std::optional<std::int64_t> index) {
    std::lock_guard guard(lock_);
    if (!config_.storeSegments) return nullptr;
    const auto slot = chooseSlotLocked(index);
    if (!slot) return nullptr;
    // operator[] inserts an empty pointer for a slot not yet in the map, and that pointer is
    // filled just below.
    auto& speaker = speakers_[*slot];
    if (speaker) {
        speaker->rename(std::move(name));
    } else {
        speaker = std::make_shared<DiarizerSpeaker>(Uuid(), *slot, std::move(name));
    }
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(
    std::shared_ptr<DiarizerSpeaker> speaker, std::optional<std::int64_t> index,
    bool transferCurrentSegment) {
    // Checked before locking, so a null speaker throws without touching the timeline.
    if (!speaker) throw std::invalid_argument("upsertSpeaker needs a speaker object");
    std::lock_guard guard(lock_);
    if (!config_.storeSegments) return nullptr;
    const auto slot = chooseSlotLocked(index);
    if (!slot) return nullptr;
    SegmentScratch& scratch = scratches_[static_cast<std::size_t>(*slot)];
    auto& current = speakers_[*slot];
    // Without transfer, the slot's open run is discarded and the new speaker starts with a fresh
    // scratch.
    if (!transferCurrentSegment) {
        scratch = SegmentScratch{};
    } else if (scratch.speaking && current) {
        // The open run's segment moves along; the scratch stays, so the run continues under
        // the new speaker. One speaker lock at a time.
        const std::int64_t openStart = scratch.startFrame;
        // Only a last segment starting at or after the open run's start moves: for a run from
        // frame 120, a segment starting at 120 moves and one starting at 80 stays.
        auto moved = current->popLastIf([openStart](const DiarizerSegment& segment) {
            return segment.startFrame >= openStart;
        });
        if (moved) speaker->append(std::move(*moved));
    }
    // The map slot now holds the given speaker in place of the previous one, and reassign is
    // passed the slot.
    current = speaker;
    speaker->reassign(*slot);
    return speaker;
}

// An out-of-range index returns null and leaves the scratches alone. clearCurrentSegment drops the
// slot's open run even when no speaker sits there. Returns the removed speaker, or null if the
// slot was empty.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t index,
                                                                 bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (index < 0 || index >= config_.numSpeakers) return nullptr;
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(index)] = SegmentScratch{};
    auto found = speakers_.find(index);
    if (found == speakers_.end()) return nullptr;
    auto speaker = std::move(found->second);
    speakers_.erase(found);
    return speaker;
}

}  // namespace sonaveil
