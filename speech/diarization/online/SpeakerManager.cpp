/*
 * Keeps an in-memory store of speakers keyed by string id, matches each incoming voice embedding
 * to the nearest stored speaker by cosine distance, and either refines that speaker or creates a
 * new numbered one. assignSpeaker drives the main path: it L2-normalises the embedding, asks
 * closestSpeaker for the nearest entry, then calls updateSpeaker or builds a new Speaker. Two
 * counters, nextSpeakerId_ and highestSpeakerId_, track numeric ids; setCountersFrom,
 * raiseCountersFor and the id search in assignSpeaker keep them in step with the store. The
 * remaining methods are lookups and bulk loading, and they read or replace the same
 * speakerDatabase.
 */
#include "sonaveil/diarization/online/SpeakerManager.hpp"

#include <accel/Vector.hpp>
#include <algorithm>
#include <limits>

#include "foundation/NumberText.hpp"
#include "sonaveil/diarization/online/SpeakerUtilities.hpp"

namespace sonaveil {
namespace {

// Ceiling for numeric ids; the counters saturate here instead of overflowing when incremented.
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();
// Blend weight handed to updateMainEmbedding whenever a matched segment is close enough to refine
// the main embedding.
constexpr float blendAlpha = 0.9f;

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold_, float embeddingThreshold_,
                               float minSpeechDuration_, float minEmbeddingUpdateDuration_)
    : logger("SpeakerManager"),
      speakerThreshold(speakerThreshold_),
      embeddingThreshold(embeddingThreshold_),
      minSpeechDuration(minSpeechDuration_),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration_) {}

// Example: top 5 gives highest 5 and next 6; top equal to largestId leaves next at largestId, so
// assignSpeaker refuses to create.
void SpeakerManager::setCountersFrom(std::int64_t top) {
    highestSpeakerId_ = top;
    nextSpeakerId_ = top == largestId ? largestId : top + 1;
}

// Ids for which parseSpeakerNumber yields no number leave both counters unchanged. Counters only
// ever move up here, so inserting "3" after "9" keeps next at 10.
void SpeakerManager::raiseCountersFor(const std::string& id) {
    const auto value = parseSpeakerNumber(id);
    if (!value) return;
    highestSpeakerId_ = std::max(highestSpeakerId_, *value);
    nextSpeakerId_ = std::max(nextSpeakerId_, *value == largestId ? largestId : *value + 1);
}

// Matching uses a strict "distance < threshold", while findSpeaker accepts equality. A segment
// that matches nothing becomes a new speaker only if it lasts at least minSpeechDuration. The
// returned Speaker is a copy, so changing it does not touch the store.
std::optional<Speaker> SpeakerManager::assignSpeaker(
    const std::vector<float>& embedding, float speechDuration, float /*confidence*/,
    std::optional<float> threshold, const std::optional<std::string>& /*newName*/) {
    // Size is checked before normalising, so closestSpeaker and cosineDistance always see vectors
    // of embeddingSize.
    if (static_cast<std::int64_t>(embedding.size()) != embeddingSize) {
        logger.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> normalised = SpeakerUtilities::l2Normalize(embedding);
    const float t = threshold.value_or(speakerThreshold);
    // On an empty store closest.id is empty and distance is infinity, so control falls through to
    // speaker creation.
    const SpeakerMatch closest = closestSpeaker(normalised);
    if (closest.id && closest.distance < t) {
        updateSpeaker(*closest.id, normalised, speechDuration, closest.distance);
        // Re-read after the update so the caller sees the blended embedding and the new duration.
        return getSpeaker(*closest.id);
    }
    // Written as a negation so a NaN duration is also rejected.
    if (!(speechDuration >= minSpeechDuration)) {
        logger.debug("Audio segment too short (" + detail::floatText(speechDuration) +
                     "s) to create new speaker");
        return std::nullopt;
    }
    // A new speaker never replaces a stored one: skip numbers already used as ids. The largest
    // 64-bit number is never handed out, so the counter always has a next value.
    std::int64_t number = nextSpeakerId_;
    while (number < largestId && speakerDatabase.count(std::to_string(number)) != 0) ++number;
    // Reached only when every number from nextSpeakerId_ up to the ceiling is taken, or the
    // counter already sits at the ceiling. Example: next 3 with "3" and "4" stored picks 5 and
    // leaves next at 6.
    if (number >= largestId) {
        logger.error("No speaker id left for a new speaker");
        return std::nullopt;
    }
    const std::string id = std::to_string(number);
    nextSpeakerId_ = number + 1;
    highestSpeakerId_ = std::max(highestSpeakerId_, number);

    Speaker speaker(id, "Speaker " + id, normalised, speechDuration, std::nullopt, std::nullopt,
                    false);
    // The first raw embedding is the normalised input under a fresh segment Uuid, so later history
    // operations have an entry to work on.
    speaker.addRawEmbedding(RawEmbedding(Uuid(), normalised, std::chrono::system_clock::now()));
    speakerDatabase.insert_or_assign(id, speaker);
    logger.info("Created new speaker " + id +
                " (distance to closest: " + detail::floatText(closest.distance) + ")");
    return speaker;
}

// The strict "<" keeps the first of equal distances in iteration order. NaN or infinite distances,
// such as those from a length mismatch, never win, so a store of such speakers yields no id.
SpeakerManager::SpeakerMatch SpeakerManager::closestSpeaker(
    const std::vector<float>& embedding) const {
    SpeakerMatch best{std::nullopt, std::numeric_limits<float>::infinity()};
    for (const auto& [id, speaker] : speakerDatabase) {
        const float distance =
            SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

void SpeakerManager::updateSpeaker(const std::string& id, const std::vector<float>& embedding,
                                   float duration, float distance) {
    const auto it = speakerDatabase.find(id);
    if (it == speakerDatabase.end()) {
        logger.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = it->second;
    // Close matches refine the main embedding. Matches between embeddingThreshold and the
    // assignment threshold only add duration and refresh updatedAt.
    if (distance < embeddingThreshold) {
        // A normalised vector has a sum of squares near 1. This therefore rejects only inputs that
        // l2Normalize left near zero, such as an all-zero embedding, and it returns without adding
        // duration.
        if (!(platform::accel::sumOfSquares(embedding) > 0.01f)) return;
        speaker.updateMainEmbedding(duration, embedding, Uuid(), blendAlpha);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = std::chrono::system_clock::now();
    }
}

SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                         std::optional<float> threshold) const {
    const float t = threshold.value_or(speakerThreshold);
    const SpeakerMatch closest = closestSpeaker(embedding);
    // Inclusive bound: a distance exactly equal to the threshold counts as found here but not in
    // assignSpeaker.
    if (closest.id && closest.distance <= t) return closest;
    return {std::nullopt, std::numeric_limits<float>::infinity()};
}

// NaN distances fail "<=" and are left out. stable_sort keeps store order among equal distances.
std::vector<SpeakerManager::MatchingSpeaker> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> threshold) const {
    const float t = threshold.value_or(speakerThreshold);
    std::vector<MatchingSpeaker> matches;
    for (const auto& [id, speaker] : speakerDatabase) {
        const float distance =
            SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= t) matches.push_back({id, distance});
    }
    std::stable_sort(
        matches.begin(), matches.end(),
        [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
    return matches;
}

// Only reset mode clears the store first. Any mode other than merge or skip overwrites existing
// ids, which under reset still happens for permanent speakers that reset kept.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    using Mode = SpeakerInitializationMode;
    if (mode == Mode::reset) reset(preserveIfPermanent);
    // Counters are rebuilt only from numeric ids in this batch that were stored, merged or
    // overwritten. Example: ids "3", "7" and "alice" give top 7 and next 8. assignSpeaker still
    // steps over any higher id already stored.
    std::int64_t top = 0;
    for (const Speaker& speaker : speakers) {
        const std::string& id = speaker.id();
        if (static_cast<std::int64_t>(speaker.currentEmbedding.size()) != embeddingSize) {
            logger.warning("Skipping speaker " + id + " - invalid embedding size: " +
                           std::to_string(speaker.currentEmbedding.size()));
            continue;
        }
        const auto existing = speakerDatabase.find(id);
        if (existing != speakerDatabase.end()) {
            Speaker& stored = existing->second;
            if (mode == Mode::merge) {
                if (stored.isPermanent && preserveIfPermanent) {
                    logger.warning("Failed to merge Speaker " + id + " into Speaker " +
                                   stored.id() + " because the existing speaker is permanent. " +
                                   "Skipping");
                    continue;
                }
                logger.warning("Speaker " + id +
                               " is already initialized. Merging with old speaker.");
                stored.mergeWith(speaker, speaker.name);
            } else if (mode == Mode::skip) {
                logger.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            } else {
                if (stored.isPermanent && preserveIfPermanent) {
                    logger.warning("Failed to overwrite Speaker " + id +
                                   " because it is permanent. Skipping");
                    continue;
                }
                logger.warning("Speaker " + id +
                               " is already initialized. Overwriting old speaker.");
                stored = speaker;
            }
        } else {
            speakerDatabase.emplace(id, speaker);
        }
        // Skipped entries never reach this line, so they do not raise the counters.
        if (const auto value = parseSpeakerNumber(id)) top = std::max(top, *value);
        logger.info("Initialized known speaker: " + id + " with " +
                    std::to_string(speaker.rawEmbeddings.size()) + " raw embeddings");
    }
    setCountersFrom(top);
    logger.info("Initialized with " + std::to_string(speakerDatabase.size()) +
                " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// Erasing through the iterator erase returns keeps the loop valid. With no numeric permanent ids
// left, the counters restart at highest 0, next 1.
void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        std::int64_t top = 0;
        for (auto it = speakerDatabase.begin(); it != speakerDatabase.end();) {
            if (!it->second.isPermanent) {
                it = speakerDatabase.erase(it);
                continue;
            }
            if (const auto value = parseSpeakerNumber(it->first)) top = std::max(top, *value);
            ++it;
        }
        setCountersFrom(top);
    } else {
        speakerDatabase.clear();
        setCountersFrom(0);
    }
    logger.info("Speaker database reset");
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
    return speakerDatabase.count(id) != 0;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto it = speakerDatabase.find(id);
    if (it == speakerDatabase.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    ids.reserve(speakerDatabase.size());
    for (const auto& entry : speakerDatabase) ids.push_back(entry.first);
    // Plain string order: "10" sorts before "2".
    std::sort(ids.begin(), ids.end());
    return ids;
}

// findSpeakers returns ids in store iteration order, so they are sorted here for a stable result.
std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    auto ids = findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::findSpeakers(
    const std::function<bool(const Speaker&)>& where) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase) {
        if (where(speaker)) ids.push_back(id);
    }
    return ids;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> list;
    list.reserve(speakerDatabase.size());
    for (const auto& entry : speakerDatabase) list.push_back(entry.second);
    return list;
}

}  // namespace sonaveil
