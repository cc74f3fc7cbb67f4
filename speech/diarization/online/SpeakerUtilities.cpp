/*
 * Free functions for speaker-embedding arithmetic and bookkeeping: normalising, cosine distance,
 * quality validation, assignment decisions, speaker creation, raw-embedding history edits,
 * blending, averaging and merging, plus a standalone logSumExp. History functions take the current
 * list by const reference and return an updated copy, usually with a flag saying whether there are
 * enough entries to recompute the main embedding. Most inputs pass through passesCheck, which is
 * validateEmbedding with a minimum magnitude of 0.1. createSpeaker relies on
 * validateSpeakerCreation for its checks and values.
 */
#include "sonaveil/diarization/online/SpeakerUtilities.hpp"

#include <accel/Vector.hpp>
#include <accel/VectorExtras.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "foundation/NumberText.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil::SpeakerUtilities {
namespace {

// Made per message so that a log installed after start-up (tests) is the one written to.
AppLogger logger() { return AppLogger("SpeakerUtilities"); }

constexpr float qualityMinMagnitude = 0.1f;
// Fixed history size used only by updateSpeakerWithSegment; addRawEmbedding and mergeSpeakers take
// their capacity as an argument.
constexpr std::size_t historyCapacity = 50;
constexpr float veryCloseDistance = 0.2f;

bool passesCheck(const std::vector<float>& embedding) {
    return validateEmbedding(embedding, qualityMinMagnitude);
}

// Newest entries first; stable, so equal timestamps keep their input order. keep must not exceed
// the size, which the only caller ensures by calling this only when the list is longer.
std::vector<RawEmbedding> newestFirst(std::vector<RawEmbedding> entries, std::size_t keep) {
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end());
    return entries;
}

}  // namespace

// The iOS preset differs from the other two only in its first value.
const AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
const AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
const AssignmentConfig AssignmentConfig::current{0.65f, 0.45f, 4.0f, 1.0f};

// The norm is floored at 1e-12, so an all-zero vector comes back all zeros instead of dividing by
// zero. Example: [3, 4] has norm 5 and becomes [0.6, 0.8].
std::vector<float> l2Normalize(const std::vector<float>& values) {
    if (values.empty()) return values;
    const float norm = std::sqrt(platform::accel::dot(values, values));
    const float scale = 1.0f / std::max(1e-12f, norm);
    std::vector<float> out(values.size());
    platform::accel::scale(values, scale, out);
    return out;
}

// A missing name becomes "Speaker " followed by the id.
SpeakerCreationParams::SpeakerCreationParams(std::string id_, std::optional<std::string> name_,
                                             float duration_, std::vector<float> embedding_,
                                             SpeakerDate createdAt_, SpeakerDate updatedAt_)
    : id(std::move(id_)),
      name(name_ ? std::move(*name_) : "Speaker " + id),
      duration(duration_),
      embedding(std::move(embedding_)),
      createdAt(createdAt_),
      updatedAt(updatedAt_) {}

// Returns 1 minus cosine similarity, in the range 0 to 2, or infinity for empty, mismatched or
// zero-magnitude inputs. Example: [1, 0] and [0, 1] are both unit vectors, so the dot product 0
// gives distance 1. [2, 0] and [1, 0] take the slow path: 2 / (2 * 1) = 1, giving distance 0.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    constexpr float infinity = std::numeric_limits<float>::infinity();
    if (a.empty() || b.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dot = platform::accel::dot(a, b);
    const float sa = platform::accel::sumOfSquares(a);
    const float sb = platform::accel::sumOfSquares(b);
    if (!(sa > 0.0f && sb > 0.0f)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    float similarity = 0.0f;
    // Unit-length inputs, within 0.001, skip the square roots and use the dot product directly.
    if (std::fabs(sa - 1.0f) <= 0.001f && std::fabs(sb - 1.0f) <= 0.001f) {
        similarity = dot;
    } else {
        const float na = std::sqrt(sa);
        const float nb = std::sqrt(sb);
        if (!(na > 0.0f && nb > 0.0f)) {
            logger().warning("Zero magnitude after normalization guard");
            return infinity;
        }
        similarity = dot / (na * nb);
    }
    // Similarity is clamped at both ends, so rounding past -1 or 1 still yields 2 or 0. NaN is
    // passed back unchanged.
    if (similarity <= -1.0f) return 2.0f;
    if (std::isnan(similarity)) return similarity;
    return 1.0f - std::min(1.0f, similarity);
}

// Checks run in order: empty, then magnitude, then finiteness. A NaN magnitude fails the negated
// comparison. An infinite component passes the magnitude test and is caught by the finiteness
// scan.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(platform::accel::sumOfSquares(embedding));
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + detail::floatText(magnitude));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(),
                    [](float v) { return !std::isfinite(v); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// Below veryCloseDistance a match is always assigned whatever the duration, and its update flag
// depends only on minSpeakerDuration. Otherwise assignment needs both distance and duration.
// Confidence is 1 - distance, so it goes negative past distance 1.
AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                       const AssignmentConfig& config) {
    const float confidence = 1.0f - distance;
    if (distance < veryCloseDistance) {
        return {true, duration >= config.minSpeakerDuration, confidence,
                "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        return {true,
                duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate,
                confidence, "Sufficient confidence and duration"};
    }
    if (distance >= config.maxDistanceForAssignment) {
        return {false, false, confidence, "Distance too far"};
    }
    return {false, false, confidence, "Duration too short"};
}

// Strict "<" keeps the first of tied candidates. Empty candidates, or all-infinite distances, give
// no speaker and infinity. The winner is returned as a copy.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<Speaker>& candidates) {
    const Speaker* best = nullptr;
    float bestDistance = std::numeric_limits<float>::infinity();
    for (const Speaker& speaker : candidates) {
        const float distance = cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &speaker;
        }
    }
    ClosestSpeaker result{std::nullopt, bestDistance};
    if (best) result.speaker = *best;
    return result;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                              const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
    // The negated comparison also rejects a NaN duration.
    if (!(duration >= config.minSpeakerDuration)) {
        return SpeakerCreationFailure{"Duration " + detail::floatText(duration) + " < minimum " +
                                      detail::floatText(config.minSpeakerDuration)};
    }
    if (!passesCheck(embedding)) {
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    }
    // The two timestamps are read separately, so they can differ by the time between the calls.
    const SpeakerDate createdAt = std::chrono::system_clock::now();
    const SpeakerDate updatedAt = std::chrono::system_clock::now();
    return SpeakerCreationParams(id, name, duration, l2Normalize(embedding), createdAt, updatedAt);
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, const std::vector<float>& embedding,
                                     const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt,
                   params.updatedAt, false);
}

// Quality is checked before capacity. When the history is full, only its front entry is dropped,
// so a list already over capacity stays over. Example: capacity 50 with 50 entries drops one and
// appends one, leaving 50. The stored vector is normalised, and recalculation is flagged from 3
// entries on.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                    const Uuid& segmentId,
                                                    const std::vector<float>& embedding,
                                                    SpeakerDate timestamp,
                                                    std::int64_t maxCapacity) {
    if (!passesCheck(embedding)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    // A history that may hold nothing cannot take the entry.
    if (maxCapacity < 1) return std::nullopt;
    RawEmbedding entry(segmentId, l2Normalize(embedding), timestamp);
    std::vector<RawEmbedding> updated = history;
    if (static_cast<std::uint64_t>(updated.size()) >= static_cast<std::uint64_t>(maxCapacity) &&
        !updated.empty()) {
        updated.erase(updated.begin());
    }
    updated.push_back(std::move(entry));
    const bool shouldRecalculate = updated.size() >= 3;
    return RawEmbeddingAddition{std::move(updated), shouldRecalculate};
}

// Only the first entry with the segment id is removed. Recalculation is flagged only when entries
// remain.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history,
                                       const Uuid& segmentId) {
    std::vector<RawEmbedding> updated = history;
    const auto it = std::find_if(updated.begin(), updated.end(), [&](const RawEmbedding& entry) {
        return entry.segmentId() == segmentId;
    });
    if (it == updated.end()) return {std::move(updated), std::nullopt, false};
    RawEmbedding removed = *it;
    updated.erase(it);
    const bool shouldRecalculate = !updated.empty();
    return {std::move(updated), std::move(removed), shouldRecalculate};
}

// Alpha weights the current embedding. Example with alpha 0.9: 0.9 of the current plus 0.1 of the
// new, then renormalised. Only the new embedding goes through the quality check.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding,
                                                  float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !passesCheck(newEmbedding)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const std::vector<float> c = l2Normalize(current);
    const std::vector<float> n = l2Normalize(newEmbedding);
    std::vector<float> r(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) r[i] = n[i] * (1.0f - alpha) + c[i] * alpha;
    return l2Normalize(r);
}

// If updateEmbedding fails, for instance on a size mismatch with the current main embedding, the
// result still carries the new history and duration but no main embedding.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding,
    const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    float segmentDuration, const std::vector<float>& segmentEmbedding, const Uuid& segmentId,
    float alpha, float minSegmentDuration) {
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!passesCheck(segmentEmbedding)) return std::nullopt;
    const std::vector<float> n = l2Normalize(segmentEmbedding);
    const SpeakerDate timestamp = std::chrono::system_clock::now();
    if (!passesCheck(n)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    std::vector<RawEmbedding> history = currentRawEmbeddings;
    if (history.size() >= historyCapacity) history.erase(history.begin());
    history.emplace_back(segmentId, n, timestamp);
    const bool shouldRecalculate = history.size() >= 3;
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, n, alpha), std::move(history),
                               currentDuration + segmentDuration, shouldRecalculate};
}

// Length comes from the first vector, and vectors of another length are skipped. Example: [1, 0]
// and [0, 1] sum to [1, 1], scale to [0.5, 0.5] and normalise to about [0.707, 0.707].
std::optional<std::vector<float>> averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t length = embeddings.front().size();
    std::vector<float> sum(length, 0.0f);
    std::size_t count = 0;
    for (const auto& embedding : embeddings) {
        if (embedding.size() != length) continue;
        platform::accel::add(sum, embedding, sum);
        ++count;
    }
    platform::accel::scale(sum, 1.0f / static_cast<float>(count), sum);
    return l2Normalize(sum);
}

// A negative capacity counts as 0. The newest-first trim happens only when the combined list
// exceeds capacity; otherwise speaker1 entries stay ahead of speaker2 in insertion order. A
// capacity of 0 empties the list, and the mean is then nullopt.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity) {
    const auto capacity = static_cast<std::uint64_t>(std::max<std::int64_t>(0, maxCapacity));
    std::vector<RawEmbedding> merged = speaker1Raw;
    merged.insert(merged.end(), speaker2Raw.begin(), speaker2Raw.end());
    if (merged.size() > capacity) {
        merged = newestFirst(std::move(merged), static_cast<std::size_t>(capacity));
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(merged.size());
    for (const RawEmbedding& entry : merged) embeddings.push_back(entry.embedding());
    auto mean = averageEmbeddings(embeddings);
    return {std::move(merged), speaker1Duration + speaker2Duration, std::move(mean)};
}

}  // namespace sonaveil::SpeakerUtilities

namespace sonaveil {

// Shifting by the maximum keeps exp from overflowing. Example: [1, 1] shifts to [0, 0], whose
// exponentials sum to 2, giving 1 + ln 2 ≈ 1.693. Empty input gives -infinity.
float logSumExp(const std::vector<float>& values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    const float largest = platform::accel::maxWithIndex(values).value;
    std::vector<float> shifted(values.size());
    platform::accel::addScalar(values, -largest, shifted);
    platform::accel::exp(shifted, shifted);
    return largest + std::log(platform::accel::sum(shifted));
}

}  // namespace sonaveil
