// Maintenance of the speaker database: permanence, merges, removals, upserts, segment
// reassignment and the database summary.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "foundation/NumberText.hpp"

#include "sonaveil/diarization/online/SpeakerManager.hpp"
#include "sonaveil/diarization/online/SpeakerUtilities.hpp"

namespace sonaveil {

// The flag set here is what reset, initializeKnownSpeakers, mergeSpeaker, findMergeablePairs and
// the remove methods consult when asked to preserve permanent speakers.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto it = speakerDatabase.find(id);
    if (it == speakerDatabase.end()) {
        logger.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger.info("Marking speaker " + id + " as permanent.");
    it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    const auto it = speakerDatabase.find(id);
    if (it == speakerDatabase.end()) {
        logger.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger.info("Revoking permanence from speaker " + id + ".");
    it->second.isPermanent = false;
}

// Clears the flag on every stored speaker without logging. Afterwards every preserve option
// behaves as if nothing were permanent.
void SpeakerManager::resetPermanentFlags() {
    for (auto& entry : speakerDatabase) entry.second.isPermanent = false;
}

// Folds the source speaker into the destination, then drops the source id. Every refusal (same id,
// a missing id, or a permanent source with stopIfPermanent) returns silently. Only the source's
// permanence is consulted.
void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName,
                                  bool stopIfPermanent) {
    if (sourceId == destinationId) return;
    const auto source = speakerDatabase.find(sourceId);
    const auto destination = speakerDatabase.find(destinationId);
    if (source == speakerDatabase.end() || destination == speakerDatabase.end()) return;
    if (stopIfPermanent && source->second.isPermanent) return;
    destination->second.mergeWith(source->second, mergedName);
    // Erased only after mergeWith, since the merge reads the source entry through this iterator.
    speakerDatabase.erase(source);
}

// Each unordered pair is tested once (i < j), which is quadratic in the number of speakers. Pairs
// need a strict "distance < t"; NaN distances are dropped.
std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(
    std::optional<float> threshold, bool excludeIfBothPermanent) const {
    const float t = threshold.value_or(speakerThreshold);
    std::vector<const Speaker*> speakers;
    speakers.reserve(speakerDatabase.size());
    for (const auto& entry : speakerDatabase) speakers.push_back(&entry.second);
    std::vector<MergeablePair> pairs;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        for (std::size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& a = *speakers[i];
            const Speaker& b = *speakers[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() +
                            " as both are permanent");
                continue;
            }
            const float distance =
                SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding);
            if (!(distance < t)) continue;
            // When b is permanent it goes in the second slot, otherwise b goes first. A permanent
            // speaker is therefore only first when its partner in the pair is not.
            if (b.isPermanent) {
                pairs.push_back({a.id(), b.id()});
            } else {
                pairs.push_back({b.id(), a.id()});
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto it = speakerDatabase.find(id);
    // Permanence is tested before existence, but only on a found entry, so a missing id still
    // reaches the not-found message.
    if (keepIfPermanent && it != speakerDatabase.end() && it->second.isPermanent) {
        logger.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (it == speakerDatabase.end()) {
        logger.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase.erase(it);
    logger.info("Removing speaker: " + id);
}

// Loops over a full copy of the store so erasing by key cannot disturb the iteration. The
// comparison is strict: a speaker updated exactly at since is kept.
void SpeakerManager::removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent) {
    const auto snapshot = speakerDatabase;
    for (const auto& [id, speaker] : snapshot) {
        if (speaker.updatedAt < since && !(keepIfPermanent && speaker.isPermanent)) {
            speakerDatabase.erase(id);
            logger.info("Removing speaker " + id + " due to inactivity");
        }
    }
}

// Example with a nanosecond clock: 60 s becomes 6e10 ticks, and the cutoff is now minus that. A
// negative period puts the cutoff in the future.
void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    using Clock = std::chrono::system_clock;
    if (std::isnan(seconds)) {
        // Like any other bad argument: logged, and nothing changes.
        logger.error("Invalid inactivity period: nan seconds");
        return;
    }
    // The cutoff is worked out in long double, which holds every tick count exactly, and then
    // clamped to the clock's range: a period beyond it (or infinite) means the earliest or the
    // latest time the clock has, rather than an overflowing conversion.
    const long double ticks =
        static_cast<long double>(seconds) * Clock::period::den / Clock::period::num;
    const long double cutoff =
        static_cast<long double>(Clock::now().time_since_epoch().count()) - ticks;
    Clock::time_point at;
    // Case +infinity: the cutoff is -infinity, so "at" is the earliest time and no updatedAt is
    // earlier, so nothing is removed. Case -infinity: "at" is the latest time and nearly every
    // speaker qualifies.
    if (cutoff <= static_cast<long double>(Clock::time_point::min().time_since_epoch().count())) {
        at = Clock::time_point::min();
    } else if (cutoff >=
               static_cast<long double>(Clock::time_point::max().time_since_epoch().count())) {
        at = Clock::time_point::max();
    } else {
        at = Clock::time_point(Clock::duration(static_cast<Clock::rep>(cutoff)));
    }
    removeSpeakersInactive(at, keepIfPermanent);
}

// The predicate sees speakers as they were before any removal in this call, because it runs over
// the snapshot.
void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& where,
                                    bool keepIfPermanent) {
    const auto snapshot = speakerDatabase;
    for (const auto& [id, speaker] : snapshot) {
        if (where(speaker) && !(keepIfPermanent && speaker.isPermanent)) {
            speakerDatabase.erase(id);
            logger.info("Removing speaker " + id + " based on predicate");
        }
    }
}

// On an existing id every data field is replaced, createdAt is ignored, a missing name keeps the
// stored one, and permanence can only be raised, never cleared. A new id gets the id itself as a
// default name, and only this insert path raises the id counters.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings,
                                   std::int64_t updateCount, std::optional<SpeakerDate> createdAt,
                                   std::optional<SpeakerDate> updatedAt, bool isPermanent) {
    const SpeakerDate now = std::chrono::system_clock::now();
    const auto it = speakerDatabase.find(id);
    if (it != speakerDatabase.end()) {
        Speaker& stored = it->second;
        stored.currentEmbedding = currentEmbedding;
        stored.duration = duration;
        stored.rawEmbeddings = rawEmbeddings;
        stored.updateCount = updateCount;
        stored.updatedAt = updatedAt.value_or(now);
        if (name) stored.name = *name;
        if (isPermanent) stored.isPermanent = true;
        logger.info("Updated existing speaker: " + id);
        return;
    }
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now),
                    updatedAt.value_or(now), isPermanent);
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase.emplace(id, std::move(speaker));
    raiseCountersFor(id);
    logger.info("Inserted new speaker: " + id);
}

// Forwards every field, so a speaker with isPermanent false never clears a stored flag through
// this overload.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration,
                  speaker.rawEmbeddings, speaker.updateCount, speaker.createdAt, speaker.updatedAt,
                  speaker.isPermanent);
}

// Checks run in order: both speakers exist, the segment is in the source history, then the ids
// differ. Only the first entry with that segment id moves. Main embeddings and durations of both
// speakers are left as they were.
bool SpeakerManager::reassignSegment(const Uuid& segmentId, const std::string& fromId,
                                     const std::string& toId) {
    const auto from = speakerDatabase.find(fromId);
    const auto to = speakerDatabase.find(toId);
    if (from == speakerDatabase.end() || to == speakerDatabase.end()) {
        logger.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    auto& history = from->second.rawEmbeddings;
    const auto entry = std::find_if(history.begin(), history.end(), [&](const RawEmbedding& raw) {
        return raw.segmentId() == segmentId;
    });
    if (entry == history.end()) {
        logger.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
        return false;
    }
    // Moving a segment to the speaker it belongs to would only duplicate it.
    if (fromId == toId) {
        logger.warning("Segment " + segmentId.uuidString() + " already belongs to speaker " +
                       fromId);
        return false;
    }
    // Copied before erase, since erasing invalidates the iterator the entry is read through.
    const RawEmbedding moved = *entry;
    history.erase(entry);
    to->second.rawEmbeddings.push_back(moved);
    logger.info("Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " + toId);
    return true;
}

// Example: three speakers with update counts 10, 20 and 45 give 75 / 3 / 10 = 2.5. That value is
// logged as is and returned capped at 1.0. An empty store returns all zeros without logging.
SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    if (speakerDatabase.empty()) return {0, 0.0f, 0.0f, 0};
    const auto total = static_cast<std::int64_t>(speakerDatabase.size());
    float totalDuration = 0.0f;
    float updates = 0.0f;
    std::int64_t withHistory = 0;
    for (const auto& entry : speakerDatabase) {
        const Speaker& speaker = entry.second;
        totalDuration += speaker.duration;
        updates += static_cast<float>(speaker.updateCount);
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    const float mean = updates / static_cast<float>(total) / 10.0f;
    logger.info("Global stats - Speakers: " + std::to_string(total) +
                ", Duration: " + detail::formatNumber("%.1f", totalDuration) +
                "s, Avg confidence: " + detail::formatNumber("%.2f", mean) +
                ", With history: " + std::to_string(withHistory));
    return {total, totalDuration, std::min(mean, 1.0f), withHistory};
}

}  // namespace sonaveil
