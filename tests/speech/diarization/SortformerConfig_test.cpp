/*
 * Checks SortformerConfig and SortformerError against fixed expectations. The first test feeds raw
 * constructor arguments and reads back the normalised chunk, speaker-cache and update-period
 * values, then shows that the setters bypass that normalisation. The preset test compares each
 * named preset with its variant, its derived frame counts and the shared constants, and checks
 * that ModelNames::Sortformer::config hands back the preset objects themselves. Compatibility is
 * checked in both directions and through ModelNames::Sortformer::matches. The error test pins each
 * factory's kind and message text.
 */
#include "sonaveil/diarization/sortformer/SortformerConfig.hpp"

#include <gtest/gtest.h>

#include "sonaveil/diarization/sortformer/SortformerError.hpp"

namespace sonaveil {
namespace {

using Variant = ModelNames::Sortformer::Variant;

// Left context 1 and right context 7 are fixed for every row, so only the chunk, cache, period and
// silence-frame inputs vary. The period rows follow the row notes: fifo 40 plus chunk 6 gives the
// 46 cap, and chunk 6 is the floor.
TEST(SortformerConfig, ConstructorNormalisesChunkCacheAndPeriod) {
    struct Case {
        std::int64_t chunk, fifo, cache, period, silence;
        std::int64_t wantChunk, wantCache, wantPeriod;
    } cases[] = {
        {0, 40, 188, 31, 3, 1, 188, 31},   // chunk 0 becomes 1
        {-5, 40, 188, 31, 3, 1, 188, 31},  // and so does a negative one
        {6, 40, 10, 31, 3, 6, 16, 31},     // cache raised to (3 + 1) * 4
        {6, 40, 10, 31, 5, 6, 24, 31},     // (5 + 1) * 4
        {6, 40, 188, 100, 3, 6, 188, 46},  // period lowered to queue + chunk
        {6, 40, 188, 2, 3, 6, 188, 6},     // period raised to chunk
        {0, 40, 188, 0, 3, 1, 188, 1},     // with the normalised chunk
    };
    for (const auto& c : cases) {
        // The last argument is the per-speaker silence frame count that feeds the cache floor,
        // e.g. (5 + 1) * 4 = 24.
        const SortformerConfig config(std::nullopt, c.chunk, 1, 7, c.fifo, c.cache, c.period, 0.2f,
                                      c.silence);
        // Streaming the raw input after each expectation names the failing row in the assertion
        // message.
        EXPECT_EQ(config.chunkLen(), c.wantChunk) << c.chunk;
        EXPECT_EQ(config.spkcacheLen(), c.wantCache) << c.cache;
        EXPECT_EQ(config.spkcacheUpdatePeriod(), c.wantPeriod) << c.period;
    }
    // Assignments are stored as given.
    SortformerConfig assigned(std::nullopt);
    // The setters skip the constructor's clamps, so a chunk of 0 and a cache far below the floor
    // survive, as does a period far above the queue-plus-chunk cap.
    assigned.setChunkLen(0);
    assigned.setSpkcacheLen(2);
    assigned.setSpkcacheUpdatePeriod(1000);
    EXPECT_EQ(assigned.chunkLen(), 0);
    EXPECT_EQ(assigned.spkcacheLen(), 2);
    EXPECT_EQ(assigned.spkcacheUpdatePeriod(), 1000);
}

TEST(SortformerConfig, Presets) {
    // Rows hold references to the preset objects, so the identity check below compares addresses
    // and not copies.
    struct Row {
        const SortformerConfig& config;
        Variant variant;
        std::int64_t chunk, left, right, fifo, cache, period;
        std::int64_t coreFrames, chunkMelFrames;
    } rows[] = {
        {SortformerConfig::defaultConfig(), Variant::fastV2_1, 6, 1, 7, 40, 188, 31, 48, 112},
        {SortformerConfig::fastV2(), Variant::fastV2, 6, 1, 7, 40, 188, 31, 48, 112},
        {SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 1, 7, 40, 188, 31, 48, 112},
        {SortformerConfig::balancedV2(), Variant::balancedV2, 6, 1, 7, 188, 188, 144, 48, 112},
        {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 1, 7, 188, 188, 144, 48, 112},
        {SortformerConfig::highContextV2(), Variant::highContextV2, 340, 1, 40, 40, 188, 340, 2720,
         3048},
        {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 1, 40, 40, 188, 340,
         2720, 3048},
    };
    for (const auto& r : rows) {
        const auto& c = r.config;
        SCOPED_TRACE(ModelNames::Sortformer::fileName(r.variant));
        EXPECT_EQ(c.modelVariant(), r.variant);
        EXPECT_EQ(c.chunkLen(), r.chunk);
        EXPECT_EQ(c.chunkLeftContext(), r.left);
        EXPECT_EQ(c.chunkRightContext(), r.right);
        EXPECT_EQ(c.fifoLen(), r.fifo);
        EXPECT_EQ(c.spkcacheLen(), r.cache);
        EXPECT_EQ(c.spkcacheUpdatePeriod(), r.period);
        // The expected frame counts fit coreFrames = chunk × subsamplingFactor and chunkMelFrames
        // = (left + chunk + right) × subsamplingFactor: 6 × 8 = 48 and (1 + 6 + 7) × 8 = 112, or
        // 340 × 8 = 2720 and (1 + 340 + 40) × 8 = 3048.
        EXPECT_EQ(c.coreFrames(), r.coreFrames);
        EXPECT_EQ(c.chunkMelFrames(), r.chunkMelFrames);
        EXPECT_EQ(c.spkcacheSilFramesPerSpk(), 3);
        EXPECT_FALSE(c.debugMode());
        EXPECT_FLOAT_EQ(c.silenceThreshold(), 0.2f);
        EXPECT_FLOAT_EQ(c.predScoreThreshold(), 0.25f);
        EXPECT_FLOAT_EQ(c.scoresBoostLatest(), 0.05f);
        EXPECT_FLOAT_EQ(c.strongBoostRate(), 0.75f);
        EXPECT_FLOAT_EQ(c.weakBoostRate(), 1.5f);
        EXPECT_FLOAT_EQ(c.minPosScoresRate(), 0.5f);
        EXPECT_EQ(c.frameDurationSeconds(), 0.08f);
        // The rate is expected just above 12.5 and explicitly unequal to it, so it must not be
        // rounded to or replaced by the exact value.
        EXPECT_NEAR(c.modelFrameHz(), 12.50000028, 5e-9);
        EXPECT_NE(c.modelFrameHz(), 12.5);
        // config(variant) returns the very preset object for each named preset. defaultConfig is a
        // separate object, so only its row expects a different address, even though its values
        // equal fastV2_1.
        EXPECT_EQ(&ModelNames::Sortformer::config(r.variant) == &c,
                  &c != &SortformerConfig::defaultConfig());
        EXPECT_EQ(ModelNames::Sortformer::config(r.variant).modelVariant(), r.variant);
    }
    EXPECT_EQ(SortformerConfig::numSpeakers, 4);
    EXPECT_EQ(SortformerConfig::preEncoderDims, 512);
    EXPECT_EQ(SortformerConfig::subsamplingFactor, 8);
    EXPECT_EQ(SortformerConfig::sampleRate, 16000);
    EXPECT_EQ(SortformerConfig::melWindow, 400);
    EXPECT_EQ(SortformerConfig::melStride, 160);
    EXPECT_EQ(SortformerConfig::melFeatures, 128);
    EXPECT_EQ(SortformerConfig::maxIndex, 99999);

    // Equality covers the variant as well as the numbers: fastV2 and fastV2_1 share every setting
    // in the table yet compare unequal. A config built from a variant alone equals fastV2_1 only
    // when the variant is fastV2_1.
    EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
    EXPECT_NE(SortformerConfig::fastV2(), SortformerConfig::fastV2_1());
    SortformerConfig renamed(Variant::fastV2_1);
    EXPECT_EQ(renamed, SortformerConfig::fastV2_1());  // the defaults are the fast settings
    EXPECT_NE(SortformerConfig(Variant::fastV2), SortformerConfig::fastV2_1());
}

TEST(SortformerConfig, CompatibilityAndVariantMatching) {
    const struct {
        const SortformerConfig& a;
        const SortformerConfig& b;
        bool compatible;
    } pairs[] = {
        {SortformerConfig::fastV2(), SortformerConfig::fastV2_1(), true},
        {SortformerConfig::fastV2(), SortformerConfig::balancedV2(), false},     // queue 40 : 188
        {SortformerConfig::fastV2(), SortformerConfig::highContextV2(), false},  // 112 : 3048
    };
    // Each pair is checked both ways round. matches() is given a's variant by dereferencing
    // modelVariant, which every preset used here carries.
    for (const auto& p : pairs) {
        EXPECT_EQ(p.a.isCompatible(p.b), p.compatible);
        EXPECT_EQ(p.b.isCompatible(p.a), p.compatible);
        EXPECT_EQ(ModelNames::Sortformer::matches(*p.a.modelVariant(), p.b), p.compatible);
    }
    // Only the input shapes count: other chunk splits of the same length still match.
    SortformerConfig shifted(std::nullopt, 5, 2, 7, 40, 188, 31, 0.9f);
    EXPECT_TRUE(ModelNames::Sortformer::matches(Variant::fastV2, shifted));
    // A speaker cache one frame larger changes an input shape, so both matches and isCompatible
    // now fail.
    shifted.setSpkcacheLen(189);
    EXPECT_FALSE(ModelNames::Sortformer::matches(Variant::fastV2, shifted));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(shifted));
}

TEST(SortformerError, Descriptions) {
    using Kind = SortformerError::Kind;
    const struct {
        SortformerError error;
        Kind kind;
        const char* text;
    } cases[] = {
        {SortformerError::modelLoadFailed("x"), Kind::modelLoadFailed,
         "Failed to load Sortformer model: x"},
        {SortformerError::preprocessorFailed("x"), Kind::preprocessorFailed,
         "Preprocessor failed: x"},
        {SortformerError::inferenceFailed("x"), Kind::inferenceFailed, "Inference failed: x"},
        {SortformerError::invalidState("x"), Kind::invalidState, "Invalid state: x"},
        {SortformerError::configurationError("x"), Kind::configurationError,
         "Configuration error: x"},
        {SortformerError::insufficientChunkLength("x"), Kind::insufficientChunkLength,
         "Insufficient chunk length: x"},
        {SortformerError::insufficientPredsLength("need 8, got 3"), Kind::insufficientPredsLength,
         "Insufficient preds length: need 8, got 3"},
        {SortformerError::notInitialized(), Kind::notInitialized,
         "Sortformer diarizer not initialized. Call initialize() first."},
        {SortformerError::invalidAudioData(), Kind::invalidAudioData,
         "Invalid audio data provided."},
    };
    // what() and errorDescription() carry the same text: the kind's prefix followed by the given
    // message.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
    // Factories that take no message leave message() empty. An empty message still keeps the
    // prefix with its trailing ": ".
    EXPECT_EQ(SortformerError::notInitialized().message(), "");
    EXPECT_EQ(SortformerError::inferenceFailed("").errorDescription(), "Inference failed: ");
}

}  // namespace
}  // namespace sonaveil
