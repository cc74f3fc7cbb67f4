/*
 * Enrolls a speaker from a short clip. Pending live audio is flushed into the timeline first; then
 * the clip is diarized on its own, and the speaker slot with the most weighted activity is picked,
 * preferring unclaimed slots. That slot's speaker is renamed. The session, the timeline and
 * framesFedToModel_ are snapshotted first, and any refusal restores all three. On success the
 * timeline is reset keeping its speakers, while the session keeps the model state that heard the
 * clip.
 */
#include <map>
#include <mutex>
#include <set>

#include "sonaveil/diarization/lseend/LSEENDDiarizer.hpp"
#include "sonaveil/diarization/lseend/LSEENDError.hpp"

namespace sonaveil {

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(
    std::span<const float> audio, std::optional<double> sourceSampleRate,
    std::optional<std::string> name, bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    LSEENDFeatureProvider::Snapshot sessionBefore = session_->takeSnapshot();
    const auto timeline = this->timeline();
    const DiarizerTimeline::Snapshot timelineBefore = timeline->takeSnapshot();
    const std::int64_t framesBefore = framesFedToModel_;

    if (timeline->hasSegments()) {
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    }

    // What the session still holds goes first, so the clip starts on a clean chunk.
    session_->drainRightContextWithSilence(true);
    processStep(true, {});

    // With a name given, only slots whose speaker already has a name count as taken; without one,
    // every existing speaker's slot does.
    std::set<std::int64_t> taken;
    {
        std::lock_guard lock(timeline->lock());
        for (const auto& [slot, speaker] : timeline->speakersLocked()) {
            if (!name || speaker->name()) taken.insert(slot);
        }
    }

    // A refused clip undoes everything, the diarizer's frame count included: left advanced,
    // the next stream would keep its warm-up frames and shift every later frame.
    auto rollBack = [&] {
        session_->rollback(std::move(sessionBefore), false);
        timeline->rollback(timelineBefore, false);
        framesFedToModel_ = framesBefore;
        return std::shared_ptr<DiarizerSpeaker>();
    };

    // No eager preprocessing here; the drain below converts the clip together with its trailing
    // silence.
    session_->enqueueAudio(audio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    // countWarmup false keeps the clip's frames out of framesFedToModel_; the input's warm-up
    // comes from the decoder mask instead.
    const auto update = processStep(false, {});
    if (!update || update->finalizedSegments.empty()) return rollBack();

    std::map<std::int64_t, float> scores;
    // Each slot scores activity times segment length in frames; for example, activity 0.8 over
    // frames 10 to 30 adds 16.
    for (const DiarizerSegment& segment : update->finalizedSegments) {
        scores[segment.speakerIndex] +=
            segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
    }
    // An untaken slot beats every taken one; within each group the higher score wins.
    auto best = scores.begin();
    // For example, scores {0: 5, 1: 9} with slot 1 taken keeps slot 0; with neither slot taken,
    // slot 1 wins.
    for (auto it = std::next(scores.begin()); it != scores.end(); ++it) {
        const bool bestTaken = taken.contains(best->first);
        const bool nextTaken = taken.contains(it->first);
        const bool higher = it->second > best->second;
        if ((taken.empty() && higher) || (!nextTaken && (bestTaken || higher)) ||
            (bestTaken && nextTaken && higher)) {
            best = it;
        }
    }
    const std::int64_t slot = best->first;

    std::shared_ptr<DiarizerSpeaker> speaker;
    {
        std::lock_guard lock(timeline->lock());
        const auto& speakers = timeline->speakersLocked();
        if (const auto it = speakers.find(slot); it != speakers.end()) speaker = it->second;
    }
    // A winning slot with no speaker object on the timeline is refused.
    if (!speaker) return rollBack();
    // A named enrollment does not replace an existing name unless overwritingAssignedSpeakerName
    // is set.
    if (name && !overwritingAssignedSpeakerName && taken.contains(slot)) return rollBack();

    speaker->rename(name);
    // Drops the clip's segments, and any earlier ones, while keeping the speakers, so the
    // enrollment does not show up as speech in the stream.
    resetTimeline(true);
    return speaker;
}

}  // namespace sonaveil
