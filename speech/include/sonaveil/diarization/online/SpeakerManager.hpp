#pragma once
// The in-memory speaker database of the online diarizer: assigns each segment embedding to the
// closest known speaker or enrols a new one, and loads, protects, merges, prunes and upserts
// speakers. A plain value without locks: its owner gives each call exclusive access. Nothing
// throws; trouble is reported through the result and a log line under "SpeakerManager".
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sonaveil/diarization/online/Speaker.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class SpeakerManager {
  public:
    static constexpr std::int64_t embeddingSize = 256;

    struct SpeakerMatch {
        std::optional<std::string> id;
        float distance;
    };
    struct MatchingSpeaker {
        std::string id;
        float distance;
    };
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
    };
    struct GlobalSpeakerStats {
        std::int64_t totalSpeakers;
        float totalDuration;
        float averageConfidence;
        std::int64_t speakersWithHistory;
    };

    explicit SpeakerManager(float speakerThreshold = 0.65f, float embeddingThreshold = 0.45f,
                            float minSpeechDuration = 1.0f,
                            float minEmbeddingUpdateDuration = 2.0f);

    AppLogger logger;
    // Speakers by id, iterated in ascending id order.
    std::map<std::string, Speaker> speakerDatabase;
    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    float minEmbeddingUpdateDuration;

    // Assignment and lookups.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    SpeakerMatch closestSpeaker(const std::vector<float>& embedding) const;
    void updateSpeaker(const std::string& id, const std::vector<float>& embedding, float duration,
                       float distance);
    SpeakerMatch findSpeaker(const std::vector<float>& embedding,
                             std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<MatchingSpeaker> findMatchingSpeakers(
        const std::vector<float>& embedding,
        std::optional<float> speakerThreshold = std::nullopt) const;

    // Loading and resetting.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                 SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                 bool preserveIfPermanent = true);
    void reset(bool keepIfPermanent = false);

    // Queries.
    bool hasSpeaker(const std::string& id) const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    std::size_t speakerCount() const { return speakerDatabase.size(); }
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    std::vector<std::string> permanentSpeakerIds() const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& where) const;
    std::vector<Speaker> getSpeakerList() const;
    std::map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase; }

    // Maintenance.
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName = std::nullopt,
                      bool stopIfPermanent = true);
    std::vector<MergeablePair> findMergeablePairs(
        std::optional<float> speakerThreshold = std::nullopt,
        bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const std::function<bool(const Speaker&)>& where, bool keepIfPermanent);
    void removeSpeakers(const std::function<bool(const Speaker&)>& where) {
        removeSpeakers(where, true);
    }
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                       bool isPermanent);
    void upsertSpeaker(const Speaker& speaker);

    // Segment reassignment and statistics.
    bool reassignSegment(const Uuid& segmentId, const std::string& fromId, const std::string& toId);
    GlobalSpeakerStats getGlobalSpeakerStats() const;

    // The id counters, for tests and diagnostics.
    std::int64_t nextSpeakerId() const noexcept { return nextSpeakerId_; }
    std::int64_t highestSpeakerId() const noexcept { return highestSpeakerId_; }

  private:
    // Counters for the largest numeric id now known; the next one stays at the 64-bit end.
    void setCountersFrom(std::int64_t top);
    void raiseCountersFor(const std::string& id);

    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonaveil
