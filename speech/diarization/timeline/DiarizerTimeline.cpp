/*
 * Holds a multi-speaker prediction timeline. Per-frame probabilities are stored row-major,
 * numSpeakers floats per frame, and split into finalized rows and a tentative tail that begins at
 * finalizedCursorFrame_. Finalized rows may be trimmed to the newest maxStoredFrames. Constructors
 * check the config first, then either restore a snapshot or rebuild from raw predictions. The
 * cursor counts every finalized frame ever added, so once trimming drops old rows it runs ahead of
 * the stored rows, and lookups map absolute frames back into the kept window.
 */
#include "sonaveil/diarization/timeline/DiarizerTimeline.hpp"

#include <cmath>
#include <stdexcept>

namespace sonaveil {
namespace {

// Padding and minima enter sums with absolute frame numbers; beyond this bound those sums
// could leave the 64-bit range.
constexpr std::int64_t kMaxPaddingAndMinima = std::int64_t{1} << 62;

// Rejects a config with no speaker slots, negative padding or minima, those four summing above
// 2^62, or a negative storage cap. It returns the same config so it can run in the member
// initializer before the slot count sizes the scratches.
const DiarizerTimelineConfig& checked(const DiarizerTimelineConfig& config) {
    if (config.numSpeakers < 1) {
        throw std::invalid_argument("A diarizer timeline needs at least one speaker slot, not " +
                                    std::to_string(config.numSpeakers));
    }
    const std::pair<const char*, std::int64_t> counts[] = {
        {"onsetPadFrames", config.onsetPadFrames},
        {"offsetPadFrames", config.offsetPadFrames},
        {"minFramesOn", config.minFramesOn},
        {"minFramesOff", config.minFramesOff},
    };
    std::int64_t total = 0;
    for (const auto& [name, value] : counts) {
        if (value < 0) {
            throw std::invalid_argument(std::string("A diarizer timeline's ") + name +
                                        " must not be negative, not " + std::to_string(value));
        }
        // Written as value > limit - total so the test itself cannot overflow; total never exceeds
        // the limit inside this loop.
        if (value > kMaxPaddingAndMinima - total) {
            throw std::invalid_argument(
                "A diarizer timeline's padding and minima must add up to at most 2^62 frames");
        }
        total += value;
    }
    if (config.maxStoredFrames && *config.maxStoredFrames < 0) {
        throw std::invalid_argument(
            "A diarizer timeline's maxStoredFrames must not be negative, "
            "not " +
            std::to_string(*config.maxStoredFrames));
    }
    return config;
}

// Checks that a flat prediction array holds whole frames. With no speakers only an empty array
// fits, which avoids a modulo by zero.
bool isMultiple(std::size_t length, std::int64_t numSpeakers) {
    if (numSpeakers <= 0) return length == 0;
    return length % static_cast<std::uint64_t>(numSpeakers) == 0;
}

}  // namespace

// scratches_ gets one detection state per speaker slot, sized from the checked config.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(checked(config)), scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

// The delegated constructor checks the config, and the snapshot is then checked against it.
// Speakers are rebuilt only when segments are stored, each as a fresh DiarizerSpeaker copied from
// its snapshot.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    checkSnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    if (config_.storeSegments) {
        for (const auto& [slot, speaker] : snapshot.speakers) {
            speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(speaker));
        }
    }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

// Builds the timeline from raw prediction arrays through rebuildLocked.
DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions,
                                   std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    rebuildLocked(std::move(finalizedPredictions), std::move(tentativePredictions), false,
                  isComplete);
}

// Every given prediction counts as finalized, with an empty tentative array.
DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

// The scratch count must equal the slot count because detection indexes scratches_ by slot.
void DiarizerTimeline::checkSnapshot(const Snapshot& snapshot) const {
    const auto slots = static_cast<std::size_t>(config_.numSpeakers);
    if (snapshot.scratches.size() != slots) {
        throw std::invalid_argument("The timeline snapshot holds " +
                                    std::to_string(snapshot.scratches.size()) +
                                    " detection states for " + std::to_string(slots) + " slots");
    }
    validate(snapshot.finalizedPredictions, snapshot.tentativePredictions);
    if (snapshot.numFinalizedFrames < 0) {
        throw std::invalid_argument("The timeline snapshot has a negative frame cursor");
    }
}

// Counts whole tentative frames; validation keeps the array a multiple of numSpeakers, so the
// division drops nothing.
std::int64_t DiarizerTimeline::tentativeFramesLocked() const noexcept {
    return static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

// Returns the cursor, not the stored row count; trimming shrinks storage but never this number.
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return tentativeFramesLocked();
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + tentativeFramesLocked();
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}

float DiarizerTimeline::finalizedDuration() const {
    std::lock_guard guard(lock_);
    return static_cast<float>(finalizedCursorFrame_) * config_.frameDurationSeconds;
}

float DiarizerTimeline::tentativeDuration() const {
    std::lock_guard guard(lock_);
    return static_cast<float>(tentativeFramesLocked()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::duration() const {
    std::lock_guard guard(lock_);
    return static_cast<float>(finalizedCursorFrame_ + tentativeFramesLocked()) *
           config_.frameDurationSeconds;
}

// Finalized rows cover absolute frames from cursor minus stored up to, but not including, the
// cursor. With 2 speakers, cursor 100 and 10 stored rows, frame 95 maps to row offset (95 - 90) *
// 2 = 10, element 10 + speaker. Trimmed frames, tentative frames and bad speakers give NaN.
float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    const std::int64_t n = config_.numSpeakers;
    const auto stored = static_cast<std::int64_t>(finalizedPredictions_.size()) / n;
    // Compared without forming (frame - cursor), which could overflow for extreme frames.
    if (speaker < 0 || speaker >= n || frame >= finalizedCursorFrame_ ||
        frame < finalizedCursorFrame_ - stored) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    const std::int64_t row = (frame - (finalizedCursorFrame_ - stored)) * n;
    return finalizedPredictions_[static_cast<std::size_t>(row + speaker)];
}

// Tentative rows start at the cursor. The subtraction is formed only after frame >= cursor is
// known, and frames at or past the tentative end give NaN.
float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    const std::int64_t n = config_.numSpeakers;
    if (speaker < 0 || speaker >= n || frame < finalizedCursorFrame_ ||
        frame - finalizedCursorFrame_ >= tentativeFramesLocked()) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    const std::int64_t row = (frame - finalizedCursorFrame_) * n;
    return tentativePredictions_[static_cast<std::size_t>(row + speaker)];
}

// Throws the typed misalignment errors when a length is not whole frames, for example 7 floats
// with 2 speakers.
void DiarizerTimeline::validate(std::span<const float> finalizedPredictions,
                                std::span<const float> tentativePredictions) const {
    const std::int64_t n = config_.numSpeakers;
    if (!isMultiple(finalizedPredictions.size(), n)) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(
            static_cast<std::int64_t>(finalizedPredictions.size()), n);
    }
    if (!isMultiple(tentativePredictions.size(), n)) {
        throw DiarizerTimelineError::misalignedTentativePredictions(
            static_cast<std::int64_t>(tentativePredictions.size()), n);
    }
}

// Drops the oldest finalized rows so that at most maxStoredFrames remain; without a cap nothing is
// trimmed. With 2 speakers, cap 3 and 5 stored rows, 10 - 6 = 4 floats go from the front.
void DiarizerTimeline::trimFinalizedPredictionsLocked() {
    if (!config_.maxStoredFrames) return;
    const std::int64_t n = config_.numSpeakers;
    const auto storedFrames = static_cast<std::int64_t>(finalizedPredictions_.size()) / n;
    if (*config_.maxStoredFrames >= storedFrames) return;
    const auto excess =
        finalizedPredictions_.size() - static_cast<std::size_t>(*config_.maxStoredFrames * n);
    finalizedPredictions_.erase(
        finalizedPredictions_.begin(),
        finalizedPredictions_.begin() + static_cast<std::ptrdiff_t>(excess));
}

}  // namespace sonaveil
