#pragma once
// The shared, thread-safe object standing for one speaker slot of a diarizer timeline.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sonaveil/diarization/timeline/DiarizerSegment.hpp"
#include "sonaveil/foundation/Uuid.hpp"

namespace sonaveil {

class DiarizerSpeaker {
  public:
    // A copy of a speaker's state without its identity.
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    explicit DiarizerSpeaker(Uuid id = Uuid(), std::int64_t index = 0,
                             std::optional<std::string> name = std::nullopt);
    // A new speaker (fresh identifier) carrying the snapshot's name, index and segments.
    explicit DiarizerSpeaker(const Snapshot& snapshot);

    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const Uuid& id() const noexcept { return id_; }

    // The name and the slot index are read and written under the speaker's lock as well: a
    // rename while the timeline or another thread reads the name must not tear the string.
    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    std::int64_t index() const;
    void setIndex(std::int64_t index);

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name when there is one, else "Speaker " and the slot index.
    std::string description() const;
    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name) { setName(std::move(name)); }
    void reassign(std::int64_t slot) { setIndex(slot); }
    // Moves the tentative segments, unchanged (their flag stays false), behind the finalized.
    void finalize();
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // To the finalized list when the segment is finalized, else to the tentative list.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, or when there is none the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes the segment lastSegment() names when the predicate accepts it. The predicate runs
    // under the speaker's lock and must not call back into this speaker; whatever it throws is
    // passed on after the lock is released.
    std::optional<DiarizerSegment> popLastIf(
        const std::function<bool(const DiarizerSegment&)>& predicate);

  private:
    static float durationOf(const std::vector<DiarizerSegment>& segments);
    static std::int64_t framesOf(const std::vector<DiarizerSegment>& segments);

    mutable std::mutex lock_;
    const Uuid id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace sonaveil
