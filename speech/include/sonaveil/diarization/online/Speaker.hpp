#pragma once
// The records of the speaker database: a known speaker with its main embedding and the rolling
// history of segment embeddings behind it, one history entry, a thread-safe summary, and the ways
// known speakers can be loaded into a database.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/foundation/Uuid.hpp"

namespace sonaveil {

using SpeakerDate = std::chrono::system_clock::time_point;

// One entry of a speaker's embedding history. Immutable once built.
class RawEmbedding {
  public:
    // Stores the embedding L2-normalised.
    RawEmbedding(Uuid segmentId, const std::vector<float>& embedding, SpeakerDate timestamp);
    // Stores the embedding exactly as given (decoded records).
    static RawEmbedding stored(Uuid segmentId, std::vector<float> embedding, SpeakerDate timestamp);

    const Uuid& segmentId() const noexcept { return segmentId_; }
    const std::vector<float>& embedding() const noexcept { return embedding_; }
    SpeakerDate timestamp() const noexcept { return timestamp_; }

    // {"segmentId","embedding","timestamp"}; dates as seconds since 2001-01-01T00:00:00Z.
    std::string toJson() const;
    // Throws DecodingError naming the key that is missing or of the wrong type.
    static RawEmbedding fromJson(std::string_view json);

    bool operator==(const RawEmbedding&) const = default;

  private:
    struct Raw {};
    RawEmbedding(Raw, Uuid segmentId, std::vector<float> embedding, SpeakerDate timestamp);

    Uuid segmentId_;
    std::vector<float> embedding_;
    SpeakerDate timestamp_;
};

class SendableSpeaker;

// A known speaker. Equal to another speaker, and hashed, by its id alone.
class Speaker {
  public:
    static constexpr std::size_t maxRawEmbeddings = 50;

    // A missing id becomes a new random UUID text, a missing name the id, missing dates the
    // current time (both the same instant). The embedding is stored L2-normalised.
    explicit Speaker(std::optional<std::string> id = std::nullopt,
                     std::optional<std::string> name = std::nullopt,
                     const std::vector<float>& currentEmbedding = {}, float duration = 0.0f,
                     std::optional<SpeakerDate> createdAt = std::nullopt,
                     std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false);

    const std::string& id() const noexcept { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0.0f;
    SpeakerDate createdAt;
    SpeakerDate updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Adds a segment's embedding to the history and blends it into the main embedding with
    // `alpha` as the weight of the old one; adds the duration. Near-silent embeddings (sum of
    // squares at most 0.01) are ignored.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding,
                             const Uuid& segmentId, float alpha);
    // Appends an entry (dropping the oldest once the history is full) and recomputes the main
    // embedding from the history. Near-silent entries are ignored.
    void addRawEmbedding(const RawEmbedding& entry);
    // The main embedding becomes the normalised mean of the history entries that have the
    // length of the first one.
    void recalculateMainEmbedding();
    std::optional<RawEmbedding> removeRawEmbedding(const Uuid& segmentId);
    // Folds `other` into this speaker: histories joined (the newest 50 kept, newest first, when
    // they overflow), durations and update counts added, the name replaced when one is given.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    std::string toJson() const;
    // Throws DecodingError naming the key that is missing or of the wrong type. Values are kept
    // as stored: nothing is normalised or trimmed.
    static Speaker fromJson(std::string_view json);

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

  private:
    std::string id_;
};

// An immutable summary of a speaker with a numeric id, safe to hand to any thread.
class SendableSpeaker {
  public:
    SendableSpeaker(std::int64_t id, std::string name, float duration,
                    std::vector<float> mainEmbedding, SpeakerDate createdAt, SpeakerDate updatedAt);
    explicit SendableSpeaker(const Speaker& speaker);

    std::int64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    float duration() const noexcept { return duration_; }
    const std::vector<float>& mainEmbedding() const noexcept { return mainEmbedding_; }
    SpeakerDate createdAt() const noexcept { return createdAt_; }
    SpeakerDate updatedAt() const noexcept { return updatedAt_; }

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    // The numeric form of a speaker id: its value when it is an optional sign and decimal digits
    // that fit in 64 bits, otherwise a non-negative value derived from the text's hash.
    static std::int64_t numericId(std::string_view speakerId);
    // A hash value made non-negative; the most negative value, which has no absolute value, maps
    // to the largest one.
    static std::int64_t nonNegative(std::int64_t hash) noexcept;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id_ == b.id_ && a.name_ == b.name_;
    }

  private:
    std::int64_t id_;
    std::string name_;
    float duration_;
    std::vector<float> mainEmbedding_;
    SpeakerDate createdAt_;
    SpeakerDate updatedAt_;
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// The value of a speaker id made of an optional "+" or "-" and decimal digits that fits in 64
// bits; nothing for any other text.
std::optional<std::int64_t> parseSpeakerNumber(std::string_view id) noexcept;

}  // namespace sonaveil

template <>
struct std::hash<sonaveil::Speaker> {
    std::size_t operator()(const sonaveil::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id());
    }
};

template <>
struct std::hash<sonaveil::SendableSpeaker> {
    std::size_t operator()(const sonaveil::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id());
    }
};
