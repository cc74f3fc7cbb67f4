#pragma once
// Every setting of the offline diarizer, one group per pipeline stage. Plain values: copies are
// independent and every field is writable.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sonaveil {

struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;

        static Segmentation defaults() { return {}; }
        // Samples per window: window × rate truncated toward zero; 0 when that is not finite
        // or does not fit (validation refuses such windows).
        std::int64_t chunkSize() const;
        // Samples between window starts: chunkSize × stepRatio truncated, at least 1.
        std::int64_t stepSize() const;
    };

    struct MaskSimilarity {
        float threshold = 0.0f;
    };
    struct NoSkip {};
    // Reuse the last embedding of a local speaker when the masks are at least this similar, or
    // always compute.
    using EmbeddingSkipStrategy = std::variant<MaskSimilarity, NoSkip>;

    struct Embedding {
        std::int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = NoSkip{};

        static Embedding defaults() { return {}; }
    };

    struct Clustering {
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;

        static Clustering defaults() { return {}; }
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;

        static VBx defaults() { return {}; }
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static PostProcessing defaults() { return {}; }
    };

    struct Export {
        std::optional<std::string> embeddingsPath;

        static Export defaults() { return {}; }
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export exportSettings;
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaults() { return {}; }

    // Every scalar setting of the groups; no speaker limits, chunk embeddings not exposed.
    static OfflineDiarizerConfig make(const Segmentation& segmentation, const Embedding& embedding,
                                      double clusteringThreshold, double warmStartFa,
                                      double warmStartFb, const VBx& vbx,
                                      const PostProcessing& postProcessing,
                                      std::optional<std::string> embeddingsPath);

    // A copy with both limits set to the arguments and no exact count.
    OfflineDiarizerConfig withSpeakerRange(std::optional<std::int64_t> min,
                                           std::optional<std::int64_t> max) const;
    // A copy with the exact count set and no limits.
    OfflineDiarizerConfig withSpeakerCount(std::int64_t count) const;

    // Shortcuts to nested fields.
    double& clusteringThreshold() { return clustering.threshold; }
    double& warmStartFa() { return clustering.warmStartFa; }
    double& warmStartFb() { return clustering.warmStartFb; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    bool& excludeOverlap() { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& skipStrategy() { return embedding.skipStrategy; }
    double& minSegmentDurationSeconds() { return embedding.minSegmentDurationSeconds; }
    double& minGapDurationSeconds() { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingsPath() { return exportSettings.embeddingsPath; }

    // Throws OfflineDiarizationError for the first rule broken; NaN breaks every rule.
    void validate() const;
};

}  // namespace sonaveil
