// Adding chunks, per-slot segment detection and finalizing.
#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"

namespace sonaveil {

// The chunk starts at the current cursor, and its frame counts come from the array sizes.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard guard(lock_);
    // Misaligned arrays are refused by addChunkLocked; the counts here only round down.
    const std::int64_t n = config_.numSpeakers;
    const auto finalizedFrames = static_cast<std::int64_t>(finalizedPredictions.size()) / n;
    const auto tentativeFrames = static_cast<std::int64_t>(tentativePredictions.size()) / n;
    return addChunkLocked(DiarizerChunkResult(finalizedCursorFrame_,
                                              std::move(finalizedPredictions), finalizedFrames,
                                              std::move(tentativePredictions), tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(DiarizerChunkResult chunk) {
    std::lock_guard guard(lock_);
    return addChunkLocked(std::move(chunk));
}

// Order matters. The arrays and the declared count are checked before any state changes, so a
// rejected chunk leaves the timeline as it was. Then the rows are stored, the tentative tail is
// replaced, and old tentative segments are cleared. Detection runs on the finalized rows, the
// cursor advances, and only then are the tentative rows scanned from the new cursor.
DiarizerTimelineUpdate DiarizerTimeline::addChunkLocked(DiarizerChunkResult chunk) {
    const std::int64_t n = config_.numSpeakers;
    validate(chunk.finalizedPredictions, chunk.tentativePredictions);
    // The cursor advances by the declared count, so it must describe the array it came with.
    const auto finalizedFrames = static_cast<std::int64_t>(chunk.finalizedPredictions.size()) / n;
    if (chunk.finalizedFrameCount != finalizedFrames) {
        throw DiarizerTimelineError::mismatchedFinalizedFrameCount(
            static_cast<std::int64_t>(chunk.finalizedPredictions.size()), chunk.finalizedFrameCount,
            n);
    }

    // A cap of zero keeps no finalized rows, so appending is skipped; the cursor still advances
    // below.
    if (!config_.maxStoredFrames || *config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(),
                                     chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimFinalizedPredictionsLocked();
    }
    tentativePredictions_.assign(chunk.tentativePredictions.begin(),
                                 chunk.tentativePredictions.end());
    // Tentative segments are recomputed for each chunk, so the old ones go; passing true keeps
    // their capacity.
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    // This pass saves the per-slot scratches. The tentative pass below flushes open runs without
    // saving state.
    detectSegmentsLocked(chunk.finalizedPredictions, true, false, finalizedSegments,
                         tentativeSegments);
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    detectSegmentsLocked(chunk.tentativePredictions, false, true, finalizedSegments,
                         tentativeSegments);
    return DiarizerTimelineUpdate(std::move(finalizedSegments), std::move(tentativeSegments),
                                  std::move(chunk));
}

// Activity is the mean contribution per active frame, or 0 if none were counted. With
// storeSegments, the slot's speaker is created on first use and receives a copy of the segment.
void DiarizerTimeline::emitSegment(std::int64_t slot, const SegmentScratch& st,
                                   std::int64_t endFrame, float activitySum,
                                   std::int64_t activeFrameCount, bool isFinalized,
                                   std::vector<DiarizerSegment>& finalizedSegments,
                                   std::vector<DiarizerSegment>& tentativeSegments) {
    const float activity =
        activeFrameCount > 0 ? activitySum / static_cast<float>(activeFrameCount) : 0.0f;
    DiarizerSegment segment(slot, st.startFrame, endFrame, isFinalized,
                            config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(Uuid(), slot, std::nullopt);
        speaker->append(segment);
    }
    (isFinalized ? finalizedSegments : tentativeSegments).push_back(std::move(segment));
}

// Runs hysteresis per slot. A run starts when a value exceeds onset and lasts while values stay at
// or above offset. Starts move back by onsetPad and ends move forward by offsetPad. A run must
// reach padTotal + minFramesOn frames from its padded start, and runs whose gap is at most
// minFramesOff join one pending segment.
void DiarizerTimeline::detectSegmentsLocked(std::span<const float> predictions, bool isFinalized,
                                            bool flushOpenSegments,
                                            std::vector<DiarizerSegment>& finalizedSegments,
                                            std::vector<DiarizerSegment>& tentativeSegments) {
    // An empty tentative pass still runs, so pending segments and open runs get reported.
    if (predictions.empty() && !flushOpenSegments) return;
    const std::int64_t n = config_.numSpeakers;
    const auto frames = static_cast<std::int64_t>(predictions.size()) / n;
    const std::int64_t base = finalizedCursorFrame_;
    const std::int64_t chunkEnd = base + frames;
    const std::int64_t onsetPad = config_.onsetPadFrames;
    const std::int64_t offsetPad = config_.offsetPadFrames;
    const std::int64_t minFramesOff = config_.minFramesOff;
    const std::int64_t padTotal = onsetPad + offsetPad;
    // With onsetPad 1, offsetPad 1 and minFramesOn 2, minSpan is 4. A run first above onset at
    // frame 10 and first below offset at 12 spans 9 to 13, just long enough.
    const std::int64_t minSpan = padTotal + config_.minFramesOn;
    // A pending segment ending at or after this frame could still be joined by a run starting in
    // the next chunk, so only earlier ones are emitted.
    const std::int64_t closeBefore = chunkEnd - minFramesOff - padTotal;
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    const DiarizerActivityType type = config_.activityType;
    const float* values = predictions.data();

    for (std::int64_t s = 0; s < n; ++s) {
        // Works on a copy, and only the finalized pass writes it back, so tentative frames never
        // move the saved state.
        SegmentScratch st = scratches_[static_cast<std::size_t>(s)];
        for (std::int64_t f = 0; f < frames; ++f) {
            // Row-major layout: frame f of slot s sits at f * n + s.
            const float v = values[f * n + s];
            const std::int64_t abs = base + f;
            if (st.speaking) {
                if (v >= offset) {
                    st.unmergedActivitySum += diarizerActivityContribution(type, v);
                    st.unmergedActiveFrameCount += 1;
                    continue;
                }
                // The run ends here (NaN ends it too).
                st.speaking = false;
                const std::int64_t end = abs + offsetPad;
                // A long enough run folds its frames and sums into the pending segment, whose
                // start stays put if the run joined it.
                if (end >= st.unmergedStartFrame + minSpan) {
                    st.endFrame = end;
                    st.activitySum += st.unmergedActivitySum;
                    st.activeFrameCount += st.unmergedActiveFrameCount;
                    st.hasSegment = true;
                } else {
                    // Too short: a pending segment it had joined is pending again, unchanged;
                    // a run that stood alone leaves nothing.
                    st.hasSegment = st.endFrame >= st.startFrame + minSpan;
                }
            } else if (v > onset) {
                // With onsetPad 2, a value above onset at frame 7 starts the run at 5. A pending
                // segment ending at 3 with minFramesOff 1 is then emitted, since 3 + 1 < 5.
                const std::int64_t start = abs - onsetPad;
                st.speaking = true;
                st.unmergedStartFrame = start;
                st.unmergedActivitySum = diarizerActivityContribution(type, v);
                st.unmergedActiveFrameCount = 1;
                if (st.hasSegment && st.endFrame + minFramesOff < start) {
                    emitSegment(s, st, st.endFrame, st.activitySum, st.activeFrameCount,
                                isFinalized, finalizedSegments, tentativeSegments);
                    st.activitySum = 0;
                    st.activeFrameCount = 0;
                    st.startFrame = start;
                } else if (!st.hasSegment) {
                    st.startFrame = start;
                }
                // Otherwise the gap is narrow enough: the run joins the pending segment.
                st.hasSegment = false;
            }
        }

        if (isFinalized) {
            // A pending segment close to the chunk's end could still be joined by the next run.
            if (st.hasSegment && st.endFrame < closeBefore) {
                emitSegment(s, st, st.endFrame, st.activitySum, st.activeFrameCount, true,
                            finalizedSegments, tentativeSegments);
                st.activitySum = 0;
                st.activeFrameCount = 0;
                st.hasSegment = false;
            }
            scratches_[static_cast<std::size_t>(s)] = st;
            continue;
        }
        // Tentative pass: the saved state stays the one after the last finalized frame.
        if (st.hasSegment) {
            // A pending segment is shown as tentative here; the saved state still holds it, so a
            // later finalized pass can emit it as finalized.
            emitSegment(s, st, st.endFrame, st.activitySum, st.activeFrameCount, false,
                        finalizedSegments, tentativeSegments);
        }
        // A run still open at the chunk's end is cut there and padded by offsetPad. Its sums join
        // those of any pending segment it merged with.
        if (flushOpenSegments && st.speaking) {
            const std::int64_t endPad = chunkEnd + offsetPad;
            if (endPad >= st.unmergedStartFrame + minSpan) {
                emitSegment(s, st, endPad, st.activitySum + st.unmergedActivitySum,
                            st.activeFrameCount + st.unmergedActiveFrameCount, false,
                            finalizedSegments, tentativeSegments);
            } else if (endPad >= st.startFrame + minSpan) {
                // The run is too short so far but joined a pending segment: show that one.
                emitSegment(s, st, st.endFrame, st.activitySum, st.activeFrameCount, false,
                            finalizedSegments, tentativeSegments);
            }
        }
    }
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeLocked();
}

// Promotes the tentative tail as it is: its rows join finalized storage, the cursor advances by
// its frame count, each speaker finalizes its segments, and trimming then enforces the cap.
void DiarizerTimeline::finalizeLocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ += tentativeFramesLocked();
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    trimFinalizedPredictionsLocked();
}

}  // namespace sonaveil
