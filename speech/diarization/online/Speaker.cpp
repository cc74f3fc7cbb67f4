/*
 * Defines a diarized speaker's profile together with its JSON and transport forms. A Speaker keeps
 * a bounded history of L2-normalised raw embeddings, each tagged with a segment id and timestamp.
 * Its currentEmbedding is recomputed as the normalised mean of that history whenever an entry is
 * added or removed or another speaker is merged in. updateMainEmbedding and addRawEmbedding ignore
 * silent embeddings. SendableSpeaker is a flattened copy whose 64-bit id comes from the speaker
 * id: parsed when it is a plain integer, hashed otherwise.
 */
#include "sonaveil/diarization/online/Speaker.hpp"

#include <accel/Vector.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "foundation/JsonFields.hpp"
#include "sonaveil/diarization/online/SpeakerUtilities.hpp"

namespace sonaveil {
namespace {

using json::Json;

// Embeddings whose sum of squares is at most this (a norm of at most 0.1) are silence.
constexpr float silenceSumOfSquares = 0.01f;

// A sum of squares at most 0.01 (norm at most 0.1), or a NaN sum, counts as silent, because the
// test negates greater-than.
bool isSilent(const std::vector<float>& embedding) {
    return !(platform::accel::sumOfSquares(embedding) > silenceSumOfSquares);
}

SpeakerDate now() { return std::chrono::system_clock::now(); }

// Counts that would pass the 64-bit range stay at its end.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    // On overflow the result clamps toward the sign of b, so adding 1 to the maximum stays at the
    // maximum.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

Json encode(const RawEmbedding& entry) {
    Json j = Json::object();
    j["segmentId"] = entry.segmentId().uuidString();
    j["embedding"] = json::floatArrayJson(entry.embedding(), "embedding");
    j["timestamp"] = json::dateJson(entry.timestamp());
    return j;
}

// Decoded embeddings are kept exactly as stored, not renormalised. A segmentId that is not a UUID
// is reported as corrupted data.
RawEmbedding decodeRawEmbedding(const Json& j) {
    json::requireObject(j, "RawEmbedding");
    const std::string text = json::readString(j, "segmentId");
    const auto segmentId = Uuid::fromString(text);
    if (!segmentId) json::dataCorrupted("segmentId", "is not a UUID");
    return RawEmbedding::stored(*segmentId, json::readFloatArray(j, "embedding"),
                                json::readDate(j, "timestamp"));
}

}  // namespace

// This constructor always stores the L2-normalised embedding.
RawEmbedding::RawEmbedding(Uuid segmentId, const std::vector<float>& embedding,
                           SpeakerDate timestamp)
    : segmentId_(segmentId),
      embedding_(SpeakerUtilities::l2Normalize(embedding)),
      timestamp_(timestamp) {}

RawEmbedding::RawEmbedding(Raw, Uuid segmentId, std::vector<float> embedding, SpeakerDate timestamp)
    : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}

// stored() keeps the vector as given, for restoring saved entries.
RawEmbedding RawEmbedding::stored(Uuid segmentId, std::vector<float> embedding,
                                  SpeakerDate timestamp) {
    return RawEmbedding(Raw{}, segmentId, std::move(embedding), timestamp);
}

std::string RawEmbedding::toJson() const { return json::dump(encode(*this)); }

RawEmbedding RawEmbedding::fromJson(std::string_view text) {
    return decodeRawEmbedding(json::parse(text));
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& embedding, float duration_,
                 std::optional<SpeakerDate> created, std::optional<SpeakerDate> updated,
                 bool permanent)
    : currentEmbedding(SpeakerUtilities::l2Normalize(embedding)),
      duration(duration_),
      isPermanent(permanent) {
    const SpeakerDate start = now();
    // Without an id, the string of a fresh Uuid is used; without a name, the id doubles as the
    // name.
    id_ = id ? std::move(*id) : Uuid().uuidString();
    this->name = name ? std::move(*name) : id_;
    // Both dates default to the same moment when they are not given.
    createdAt = created.value_or(start);
    updatedAt = updated.value_or(start);
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const Uuid& segmentId, float alpha) {
    // A silent embedding changes nothing: no history entry, duration or count update.
    if (isSilent(embedding)) return;
    const std::vector<float> normalised = SpeakerUtilities::l2Normalize(embedding);
    // addRawEmbedding already replaces currentEmbedding with the history mean, and the blend below
    // is applied on top of that mean.
    addRawEmbedding(RawEmbedding(segmentId, normalised, now()));
    if (currentEmbedding.size() == normalised.size()) {
        for (std::size_t i = 0; i < normalised.size(); ++i) {
            // Example with alpha 0.9: each component is 0.9 of the mean plus 0.1 of the new
            // vector, renormalised afterwards. A length mismatch skips the blend but still records
            // duration and count.
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1.0f - alpha) * normalised[i];
        }
        currentEmbedding = SpeakerUtilities::l2Normalize(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = now();
    updateCount = saturatingAdd(updateCount, 1);
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
    if (isSilent(entry.embedding())) return;
    if (rawEmbeddings.size() >= maxRawEmbeddings) {
        // Drop the entry with the earliest timestamp (the first of equals). A merged history is
        // kept newest first, so its first entry is not necessarily the oldest.
        const auto oldest = std::min_element(rawEmbeddings.begin(), rawEmbeddings.end(),
                                             [](const RawEmbedding& a, const RawEmbedding& b) {
                                                 return a.timestamp() < b.timestamp();
                                             });
        rawEmbeddings.erase(oldest);
    }
    // The new entry is appended last, whatever its timestamp.
    rawEmbeddings.push_back(entry);
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    // An empty history, or an empty first entry, leaves currentEmbedding unchanged.
    if (rawEmbeddings.empty() || rawEmbeddings.front().embedding().empty()) return;
    const std::size_t length = rawEmbeddings.front().embedding().size();
    std::vector<float> sum(length, 0.0f);
    std::size_t count = 0;
    for (const RawEmbedding& entry : rawEmbeddings) {
        // Entries whose length differs from the first are left out of the mean. The first always
        // matches itself, so count is at least 1.
        if (entry.embedding().size() != length) continue;
        platform::accel::add(sum, entry.embedding(), sum);
        ++count;
    }
    platform::accel::scale(sum, 1.0f / static_cast<float>(count), sum);
    currentEmbedding = SpeakerUtilities::l2Normalize(sum);
    updatedAt = now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const Uuid& segmentId) {
    const auto it =
        std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                     [&](const RawEmbedding& entry) { return entry.segmentId() == segmentId; });
    // Only the first entry with this segment id is removed. Removing the last entry leaves
    // currentEmbedding as it was.
    if (it == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    // Over the cap, the newest maxRawEmbeddings entries survive, newest first, with ties kept in
    // their original order. Under the cap, this speaker's entries come first and the other's
    // follow, unsorted.
    if (combined.size() > maxRawEmbeddings) {
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) {
                             return a.timestamp() > b.timestamp();
                         });
        combined.erase(combined.begin() + maxRawEmbeddings, combined.end());
    }
    rawEmbeddings = std::move(combined);
    duration += other.duration;
    if (keepName) name = *keepName;
    // The main embedding becomes the mean of the merged history, not a blend of the two main
    // embeddings.
    recalculateMainEmbedding();
    updatedAt = now();
    updateCount = saturatingAdd(updateCount, other.updateCount);
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

std::string Speaker::toJson() const {
    Json j = Json::object();
    j["id"] = id_;
    j["name"] = name;
    j["currentEmbedding"] = json::floatArrayJson(currentEmbedding, "currentEmbedding");
    j["duration"] = json::floatJson(duration, "duration");
    j["createdAt"] = json::dateJson(createdAt);
    j["updatedAt"] = json::dateJson(updatedAt);
    j["updateCount"] = updateCount;
    Json history = Json::array();
    for (const RawEmbedding& entry : rawEmbeddings) history.push_back(encode(entry));
    j["rawEmbeddings"] = std::move(history);
    j["isPermanent"] = isPermanent;
    return json::dump(j);
}

Speaker Speaker::fromJson(std::string_view text) {
    const Json j = json::parse(text);
    json::requireObject(j, "Speaker");
    std::string id = json::readString(j, "id");
    std::string name = json::readString(j, "name");
    std::vector<float> embedding = json::readFloatArray(j, "currentEmbedding");
    const float duration = json::readFloat(j, "duration");
    const SpeakerDate createdAt = json::readDate(j, "createdAt");
    const SpeakerDate updatedAt = json::readDate(j, "updatedAt");
    const std::int64_t updateCount = json::readInt64(j, "updateCount");
    const Json& history = json::require(j, "rawEmbeddings");
    if (!history.is_array()) json::typeMismatch("rawEmbeddings", "an array");
    std::vector<RawEmbedding> rawEmbeddings;
    rawEmbeddings.reserve(history.size());
    for (const Json& entry : history) rawEmbeddings.push_back(decodeRawEmbedding(entry));
    const bool isPermanent = json::readBool(j, "isPermanent");

    // The constructor normalises its embedding argument, so an empty one is passed and the stored
    // currentEmbedding is set afterwards, verbatim. updateCount and the history are restored the
    // same way.
    Speaker speaker(std::move(id), std::move(name), {}, duration, createdAt, updatedAt,
                    isPermanent);
    speaker.currentEmbedding = std::move(embedding);
    speaker.updateCount = updateCount;
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    return speaker;
}

// Accepts an optional sign followed only by ASCII digits, with no spaces. Examples: "007" gives 7
// and "-12" gives -12, while "+", "12a" and values past the int64 range give nothing.
std::optional<std::int64_t> parseSpeakerNumber(std::string_view id) noexcept {
    std::string_view digits = id;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read the magnitude unsigned so that the most negative value parses too.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto maxValue = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // -9223372036854775808 has magnitude max + 1 and maps straight to the minimum, because
        // negating that magnitude as an int64 would overflow.
        if (magnitude > maxValue + 1) return std::nullopt;
        if (magnitude == maxValue + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxValue) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration,
                                 std::vector<float> mainEmbedding, SpeakerDate createdAt,
                                 SpeakerDate updatedAt)
    : id_(id),
      name_(std::move(name)),
      duration_(duration),
      mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(numericId(speaker.id()), speaker.name, speaker.duration,
                      speaker.currentEmbedding, speaker.createdAt, speaker.updatedAt) {}

// The minimum has no positive counterpart, so it maps to the maximum.
std::int64_t SendableSpeaker::nonNegative(std::int64_t hash) noexcept {
    if (hash == std::numeric_limits<std::int64_t>::min()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return hash < 0 ? -hash : hash;
}

std::int64_t SendableSpeaker::numericId(std::string_view speakerId) {
    // Integer ids keep their value, negative ones included. Any other id is hashed, and std::hash
    // results can differ between standard library implementations.
    if (const auto value = parseSpeakerNumber(speakerId)) return *value;
    const auto hash = static_cast<std::int64_t>(std::hash<std::string_view>{}(speakerId));
    return nonNegative(hash);
}

std::string SendableSpeaker::label() const {
    // An empty name falls back to "Speaker #" plus the numeric id, e.g. Speaker #3.
    return name_.empty() ? "Speaker #" + std::to_string(id_) : name_;
}

}  // namespace sonaveil
