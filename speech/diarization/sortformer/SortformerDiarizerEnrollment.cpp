// Enrollment: a clip of one person's speech runs through the model so that the queue and the
// speaker cache hold that voice, and the timeline speaker it lights most gets the name.
#include <set>

#include "diarization/sortformer/SortformerText.hpp"
#include "sonaveil/diarization/sortformer/SortformerDiarizer.hpp"
#include "sonaveil/diarization/sortformer/SortformerError.hpp"

namespace sonaveil {

// Runs the clip through the normal streaming path, then names the timeline speaker with the most
// speech frames and returns it. Returns nullptr when the clip is empty or too short, yields no
// speech, or matches a named speaker without permission to overwrite. Each return after the clip
// is added clears the stream buffers.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(
    std::span<const float> audio, std::optional<double> sourceSampleRate,
    std::optional<std::string> name, bool overwritingAssignedSpeakerName) {
    const std::string namePart = name ? "named '" + *name + "'" : "(no name)";
    // Checked before resampling and locking, so an empty clip never touches the state.
    if (audio.empty()) {
        logger_.warning("Failed to enroll speaker " + namePart + " because no speech detected");
        return nullptr;
    }
    const auto converted = resampled(audio, sourceSampleRate);
    const std::span<const float> clip = converted ? std::span<const float>(*converted) : audio;

    std::lock_guard lock(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (timeline_->hasSegments()) {
        logger_.warning(
            "Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    // Collects the slots that still have speakers after the reset, so keepOnly can later drop just
    // the speakers this clip created.
    std::set<std::int64_t> kept;
    {
        std::lock_guard timelineLock(timeline_->lock());
        timeline_->resetLocked(true);
        for (const auto& [slot, speaker] : timeline_->speakersLocked()) kept.insert(slot);
    }
    // The clip starts a stream of its own; the state keeps earlier enrollments.
    features_.reset();
    diarizerChunkIndex_ = 0;

    // Whatever happens next, the clip must not stay behind as the start of the next stream.
    auto clearStream = [&] {
        numFramesProcessed_ = 0;
        diarizerChunkIndex_ = 0;
        features_.reset();
    };
    // Drops every timeline speaker whose slot is not in kept, then clears the stream.
    auto keepOnly = [&] {
        timeline_->resetKeepingSpeakersWhere(
            [&](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
        clearStream();
    };

    addAudioLocked(clip);
    auto result = processBufferedLocked();
    // The message estimates the needed length as one chunk plus its right context; at fastV2 sizes
    // that is 6 + 7 = 13 model frames times the frame duration.
    if (!result) {
        clearStream();
        logger_.warning("Failed to enroll speaker " + namePart +
                        ": not enough audio was provided. " + "Please provide at least " +
                        sortformer::fixed(static_cast<double>(config_.frameDurationSeconds()) *
                                              static_cast<double>(config_.chunkLen() +
                                                                  config_.chunkRightContext()),
                                          2) +
                        " seconds of speech.");
        return nullptr;
    }
    // Feeds each confirmed chunk to the timeline and extracts more frames after it, until a pass
    // confirms nothing.
    while (result) {
        numFramesProcessed_ += result->finalizedFrameCount;
        {
            std::lock_guard timelineLock(timeline_->lock());
            timeline_->addChunkLocked(std::move(*result));
        }
        features_.extractForNextChunk();
        result = processBufferedLocked();
    }

    std::shared_ptr<DiarizerSpeaker> chosen;
    std::int64_t most = 0;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        const std::int64_t frames = speaker->numSpeechFrames();
        // Strict > keeps the first speaker among equal counts. The first speaker is taken even
        // with zero frames, which is why a segment check follows.
        if (!chosen || frames > most) {
            chosen = speaker;
            most = frames;
        }
    }
    if (!chosen || !chosen->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + namePart + " because no speech detected");
        keepOnly();
        return nullptr;
    }
    const std::int64_t index = chosen->index();
    // A named speaker is renamed only when overwriting is allowed; otherwise the clip's speakers
    // are discarded.
    if (const auto oldName = chosen->name()) {
        if (!overwritingAssignedSpeakerName) {
            logger_.warning("Failed to enroll speaker " + namePart +
                            ": diarizer matched existing speaker '" + *oldName + "' " +
                            "at index " + std::to_string(index) +
                            " and overwritingAssignedSpeakerName=false");
            keepOnly();
            return nullptr;
        }
        logger_.warning("Newly-enrolled speaker " + namePart +
                        " will overwrite the old one named " + *oldName + " at index " +
                        std::to_string(index));
    }
    chosen->setName(name);
    // Adding the slot keeps the newly named speaker when keepOnly prunes the rest.
    kept.insert(index);
    keepOnly();
    logger_.info("Enrolled speaker " + namePart + " with " + std::to_string(clip.size()) +
                 " samples " + "(" +
                 sortformer::fixed(static_cast<double>(clip.size()) /
                                       static_cast<double>(SortformerConfig::sampleRate),
                                   1) +
                 "s), " + "spkcache=" + std::to_string(state_.spkcacheLength) +
                 ", fifo=" + std::to_string(state_.fifoLength));
    return chosen;
}

}  // namespace sonaveil
