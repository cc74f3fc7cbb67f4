#pragma once
// The interface shared by the streaming diarizers. A caller feeds audio piece by piece and gets
// the timeline update of each processing step, or hands over a whole recording and gets the
// filled timeline back; it can enroll a known speaker from a short clip. Every operation runs
// to completion on the calling thread and may block while a model runs. Implementations are
// shared objects; each states its own locking. The timeline can be read from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sonaveil/diarization/timeline/DiarizerSpeaker.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"
#include "sonaveil/diarization/timeline/DiarizerTimelineUpdate.hpp"

namespace sonaveil {

class Diarizer {
  public:
    // Called after each model chunk with three integers whose meaning each diarizer states.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    virtual ~Diarizer() = default;

    // True when the models are loaded and processing can run.
    virtual bool isAvailable() const = 0;
    // Model frames committed to the timeline so far.
    virtual std::int64_t numFramesProcessed() const = 0;
    // Absent until the models are loaded.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Appends samples; an absent rate means they are at targetSampleRate() already, otherwise
    // they are converted first. Results only come from process().
    virtual void addAudio(std::span<const float> samples,
                          std::optional<double> sourceSampleRate) = 0;
    // Runs the models over the full chunks buffered so far; absent when nothing was applied.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    // addAudio() followed by process(). A diarizer overriding process() brings this overload
    // back into its scope with `using Diarizer::process;`.
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) {
        addAudio(samples, sourceSampleRate);
        return process();
    }

    // Diarizes a whole recording: empties the timeline (keeping enrolled speakers when asked;
    // each diarizer has its own rule when absent), processes everything and, when asked, makes
    // the result final.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(
        std::span<const float> samples, std::optional<double> sourceSampleRate,
        std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
        ProgressCallback progressCallback) = 0;
    // The same for an audio file, converted to targetSampleRate().
    virtual std::shared_ptr<DiarizerTimeline> processComplete(
        const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers,
        bool finalizeOnCompletion, ProgressCallback progressCallback) = 0;

    // Drops buffered audio and streaming state and empties the timeline, speakers included.
    virtual void reset() = 0;
    // Drops buffered audio and streaming state and releases the models.
    virtual void cleanup() = 0;

    // Runs the models over a clip of one person's speech and binds the slot it lands in to the
    // name. Absent when no speech was found or the slot was refused.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;

    // Processes what is still buffered, then makes the tentative frames and segments final.
    // Absent when the session was finalized already.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonaveil
