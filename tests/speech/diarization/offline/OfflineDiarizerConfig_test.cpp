/*
 * Tests OfflineDiarizerConfig. Each validation rule is applied to a fresh default config, which
 * must either pass or throw OfflineDiarizationError with an exact message. Messages starting
 * "Invalid batch size" carry the kind invalidBatchSize; all others carry invalidConfiguration.
 * Further checks cover the derived chunk and step sizes, the speaker-count shortcuts, the field
 * accessors, the positional make factory, and the texts of the other error factories.
 */
#include "sonaveil/diarization/offline/OfflineDiarizerConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"

namespace sonaveil {
namespace offlinediarizerconfig_test {

using Kind = OfflineDiarizationError::Kind;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// `change` edits a default config; `name` labels the case in failure traces.
struct Rule {
    const char* name;
    std::function<void(OfflineDiarizerConfig&)> change;
    // Empty: the record passes.
    std::string description;
};

// The table is ordered like the checks in validate: when two rules break, as in the last case, the
// first one listed is the one reported. The messages show the default warm-start values (Fa 0.07,
// Fb 0.8). The window messages quote sizes in samples: 1e6 s becomes 1.6e+10 and 1e-5 s becomes
// 0.16, which is consistent with a default rate of 16000.
TEST(OfflineDiarizerConfigTest, ValidationRulesInOrderWithTheirTexts) {
    const std::vector<Rule> rules = {
        {"defaults", [](auto&) {}, ""},
        {"threshold sqrt 2", [](auto& c) { c.clustering.threshold = 1.4142135623730951; }, ""},
        {"threshold 0", [](auto& c) { c.clustering.threshold = 0.0; },
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"threshold negative", [](auto& c) { c.clustering.threshold = -0.5; },
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got -0.5"},
        {"threshold 1.5", [](auto& c) { c.clustering.threshold = 1.5; },
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        {"threshold NaN", [](auto& c) { c.clustering.threshold = nan; },
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"Fb 0", [](auto& c) { c.clustering.warmStartFb = 0.0; },
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
        {"Fa NaN", [](auto& c) { c.clustering.warmStartFa = nan; },
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=nan, Fb=0.8)"},
        {"window 0", [](auto& c) { c.segmentation.windowDurationSeconds = 0.0; },
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sample rate 0", [](auto& c) { c.segmentation.sampleRate = 0; },
         "Invalid configuration: sampleRate must be positive"},
        {"step ratio 1", [](auto& c) { c.segmentation.stepRatio = 1.0; }, ""},
        {"step ratio 0", [](auto& c) { c.segmentation.stepRatio = 0.0; },
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        // The window in samples: infinite or huge windows would overflow or allocate gigabytes.
        {"window infinite", [](auto& c) { c.segmentation.windowDurationSeconds = inf; },
         "Invalid configuration: segmentation window must hold from 1 to 4194304 samples, got inf"},
        {"window 10^6 s", [](auto& c) { c.segmentation.windowDurationSeconds = 1e6; },
         "Invalid configuration: segmentation window must hold from 1 to 4194304 samples, got "
         "1.6e+10"},
        {"window below a sample", [](auto& c) { c.segmentation.windowDurationSeconds = 1e-5; },
         "Invalid configuration: segmentation window must hold from 1 to 4194304 samples, got "
         "0.16"},
        {"window 2^22 samples",
         [](auto& c) {
             // At a rate of 1 Hz seconds equal samples, so this case sits exactly on the inclusive
             // upper bound of 4194304 samples.
             c.segmentation.sampleRate = 1;
             c.segmentation.windowDurationSeconds = 4194304.0;
         },
         ""},
        {"batch 0", [](auto& c) { c.embedding.batchSize = 0; },
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embedding.batchSize = 33; },
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"batch 32", [](auto& c) { c.embedding.batchSize = 32; }, ""},
        {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; },
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance NaN", [](auto& c) { c.vbx.convergenceTolerance = nan; },
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1.0; },
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = nan; },
         "Invalid configuration: minGapDuration must be >= 0"},
        {"duration on", [](auto& c) { c.segmentation.minDurationOn = -0.1; },
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"duration off", [](auto& c) { c.segmentation.minDurationOff = -0.1; },
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.1f; },
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.1"},
        {"offset equal", [](auto& c) {
             // The offset threshold may equal the onset threshold; only exceeding it fails.
             c.segmentation.speechOnsetThreshold = 0.7f;
             c.segmentation.speechOffsetThreshold = 0.7f;
         }, ""},
        {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.7f; },
         "Invalid configuration: speechOffsetThreshold must be within [0, "
         "speechOnsetThreshold], got 0.7"},
        {"rules 1 and 7", [](auto& c) {
             // The threshold and the batch size are both invalid, and only the threshold, checked
             // first, is reported.
             c.clustering.threshold = 2.0;
             c.embedding.batchSize = 40;
         }, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 2.0"},
    };
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.name);
        // Each rule starts from a fresh default config, so no earlier change leaks into it.
        OfflineDiarizerConfig config;
        rule.change(config);
        if (rule.description.empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            // Reached only when validate returns without throwing on a rule that should fail.
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.what(), rule.description);
            // The expected kind is chosen from the message prefix.
            const bool batch = rule.description.starts_with("Invalid batch size");
            EXPECT_EQ(e.kind(), batch ? Kind::invalidBatchSize : Kind::invalidConfiguration);
        }
    }
}

TEST(OfflineDiarizerConfigTest, DerivedSizesSpeakerSettingsAndShortcuts) {
    OfflineDiarizerConfig config = OfflineDiarizerConfig::defaults();
    // The default window of 160000 samples matches 10 s at 16000 Hz; the step is a fifth of it.
    EXPECT_EQ(config.segmentation.chunkSize(), 160000);
    EXPECT_EQ(config.segmentation.stepSize(), 32000);
    config.segmentation.windowDurationSeconds = 0.00001;  // 0.16 samples
    EXPECT_EQ(config.segmentation.chunkSize(), 0);
    // A window below one sample truncates to a chunk size of 0, but the step stays at least 1.
    EXPECT_EQ(config.segmentation.stepSize(), 1);
    config.segmentation.windowDurationSeconds = inf;
    // An infinite window gives a chunk size of 0 rather than an overflowing conversion.
    EXPECT_EQ(config.segmentation.chunkSize(), 0);

    // withSpeakerCount clears the range, and withSpeakerRange clears the exact count; a nullopt
    // bound stays unset.
    OfflineDiarizerConfig limited = config.withSpeakerRange(2, 5);
    const auto counted = limited.withSpeakerCount(3);
    EXPECT_EQ(counted.clustering.numSpeakers, 3);
    EXPECT_FALSE(counted.clustering.minSpeakers);
    EXPECT_FALSE(counted.clustering.maxSpeakers);
    const auto ranged = counted.withSpeakerRange(2, std::nullopt);
    EXPECT_FALSE(ranged.clustering.numSpeakers);
    EXPECT_EQ(ranged.clustering.minSpeakers, 2);
    EXPECT_FALSE(ranged.clustering.maxSpeakers);

    // The accessors return references into the nested fields, so assigning through them changes
    // those fields.
    config.clusteringThreshold() = 0.4;
    config.embeddingBatchSize() = 8;
    config.embeddingsPath() = "out.json";
    EXPECT_EQ(config.clustering.threshold, 0.4);
    EXPECT_EQ(config.embedding.batchSize, 8);
    EXPECT_EQ(config.exportSettings.embeddingsPath, "out.json");

    // In make, the third argument is the threshold, the fifth is warmStartFb and the eighth is the
    // embeddings path. The speaker count is left unset and exposeChunkEmbeddings is false.
    const auto flat = OfflineDiarizerConfig::make({}, {}, 0.5, 0.1, 0.9, {}, {}, "x.json");
    EXPECT_EQ(flat.clustering.threshold, 0.5);
    EXPECT_EQ(flat.clustering.warmStartFb, 0.9);
    EXPECT_FALSE(flat.clustering.numSpeakers);
    EXPECT_FALSE(flat.exposeChunkEmbeddings);
}

TEST(OfflineDiarizerConfigTest, ErrorDescriptions) {
    // Each factory puts its argument after a fixed prefix.
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("disk full").what(),
                 "Failed to export data: disk full");
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("PldaRho").what(),
                 "Model not loaded: PldaRho");
    EXPECT_STREQ(OfflineDiarizationError::processingFailed("x").what(), "Processing failed: x");
}

}  // namespace offlinediarizerconfig_test
}  // namespace sonaveil
