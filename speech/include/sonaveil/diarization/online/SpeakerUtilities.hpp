#pragma once
// Stateless operations on speaker embeddings and speaker records. None throws: bad input gives an
// infinite distance, false or no value, with a log line under "SpeakerUtilities".
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sonaveil/diarization/online/Speaker.hpp"

namespace sonaveil::SpeakerUtilities {

// A unit-length copy: every value times 1 / max(norm, 1e-12). Empty stays empty, zeros stay zeros.
std::vector<float> l2Normalize(const std::vector<float>& values);

struct AssignmentConfig {
    float maxDistanceForAssignment;
    float maxDistanceForUpdate;
    float minSpeakerDuration;
    float minSegmentDuration;

    static const AssignmentConfig macOS;
    static const AssignmentConfig iOS;
    // The preset of the platform we run on: the desktop values.
    static const AssignmentConfig current;
};

struct AssignmentDecision {
    bool shouldAssign;
    bool shouldUpdate;
    float confidence;
    std::string reason;
};

struct SpeakerCreationParams {
    // No name gives "Speaker <id>".
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                          std::vector<float> embedding, SpeakerDate createdAt,
                          SpeakerDate updatedAt);
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    SpeakerDate createdAt;
    SpeakerDate updatedAt;
};

struct SpeakerCreationFailure {
    std::string reason;
};

// Either the parameters of a new speaker or the reason it cannot be made.
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration;
    bool shouldRecalculate;
};

struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};

struct RawEmbeddingAddition {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate;
};

struct MergedSpeakers {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration;
    std::optional<std::vector<float>> newMainEmbedding;
};

// Cosine distance in [0, 2]; +infinity for empty, mismatched or zero-magnitude embeddings.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
// Non-empty, magnitude above `minMagnitude`, and every value finite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);
AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                       const AssignmentConfig& config);
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<Speaker>& candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                              const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, const std::vector<float>& embedding,
                                     const AssignmentConfig& config);
// None for an invalid embedding or a maximum length below 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                    const Uuid& segmentId,
                                                    const std::vector<float>& embedding,
                                                    SpeakerDate timestamp,
                                                    std::int64_t maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history,
                                       const Uuid& segmentId);
// Moving average with `alpha` as the weight of the current embedding.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding,
                                                  float alpha);
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding,
    const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    float segmentDuration, const std::vector<float>& segmentEmbedding, const Uuid& segmentId,
    float alpha, float minSegmentDuration);
// Normalised mean of the embeddings that have the length of the first one.
std::optional<std::vector<float>> averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings);
// A negative maximum length is taken as 0.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity);

}  // namespace sonaveil::SpeakerUtilities

namespace sonaveil {

// ln(Σ exp(x)) computed as m + ln(Σ exp(x − m)) with m the largest value, in single precision;
// -infinity for an empty list.
float logSumExp(const std::vector<float>& values);

}  // namespace sonaveil
