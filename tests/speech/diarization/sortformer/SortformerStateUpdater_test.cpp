/*
 * Checks how SortformerStateUpdater carries streaming memory across chunks. Each chunk's core
 * predictions are split into confirmed and tentative frames, and confirmed embeddings join a queue
 * that spills into a speaker cache past its capacity. Spilled silent frames update a mean silence
 * embedding, and the cache is compressed to 188 slots by per-speaker scoring. Inputs come from
 * ramp so every frame's position can be read back from its first value. The tests also check that
 * each size error names what is short, and that the state is left untouched when an error is
 * thrown.
 */
#include "sonaveil/diarization/sortformer/SortformerStateUpdater.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sonaveil/diarization/sortformer/SortformerError.hpp"

namespace sonaveil {
namespace {

// 4 speakers and 512-value embeddings in the default configuration.
constexpr std::int64_t n = SortformerConfig::numSpeakers;
constexpr std::int64_t d = SortformerConfig::preEncoderDims;

// Frames whose embedding's first value and every prediction are first + i.
std::vector<float> ramp(std::int64_t frames, std::int64_t width, float first) {
    std::vector<float> out(static_cast<std::size_t>(frames * width), 0.0f);
    for (std::int64_t i = 0; i < frames; ++i) {
        // Embedding frames mark only their first value; prediction frames set every speaker to the
        // same value.
        for (std::int64_t k = 0; k < (width == d ? 1 : width); ++k) {
            out[static_cast<std::size_t>(i * width + k)] = first + static_cast<float>(i);
        }
    }
    return out;
}

// A small hand-made configuration: chunk 2 with contexts 1 and 2, queue 4, cache 16.
SortformerConfig small() { return SortformerConfig(std::nullopt, 2, 1, 2, 4, 16, 3); }

TEST(SortformerStateUpdater, FirstChunkSplitsSixConfirmedAndSevenTentative) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));

    // 13 frames with left context 0 and right context 7 leave 13 - 7 = 6 confirmed frames (values
    // 100 to 105) and 7 tentative ones (106 to 112).
    const auto result = updater.streamingUpdate(state, ramp(13, d, 1), ramp(13, n, 100), 0, 7);
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(result.confirmed.front(), 100.0f);
    EXPECT_EQ(result.tentative.front(), 106.0f);
    EXPECT_EQ(result.tentative.back(), 112.0f);
    // Only the confirmed embeddings enter the queue, and the cache stays empty with no
    // predictions.
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo.size(), 6u * 512u);
    EXPECT_EQ(state.fifo[0], 1.0f);
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_FALSE(state.spkcachePreds);
}

TEST(SortformerStateUpdater, QueueSpillsOnlyPastItsCapacityAndRefreshesItsPredictions) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    for (const auto& [queued, wantFifo, wantCache] :
         std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{{34, 40, 0},
                                                                           {35, 10, 31}}) {
        SortformerStreamingState state(config);
        state.fifo = ramp(queued, d, 1);
        state.fifoLength = queued;
        state.fifoPreds = std::vector<float>(static_cast<std::size_t>(queued * n), 0.9f);
        // The model's current view of the queue: all silent.
        std::vector<float> preds(static_cast<std::size_t>((queued + 14) * n), 0.0f);
        (void)updater.streamingUpdate(state, ramp(14, d, 1000), preds, 1, 7);
        EXPECT_EQ(state.fifoLength, wantFifo) << queued;
        EXPECT_EQ(state.fifo.size(), static_cast<std::size_t>(wantFifo * d));
        EXPECT_EQ(state.fifoPreds->size(), static_cast<std::size_t>(wantFifo * n));
        EXPECT_EQ(state.spkcacheLength, wantCache);
        EXPECT_FALSE(state.spkcachePreds);
        // The refreshed predictions said silence, so every spilled frame is silence.
        EXPECT_EQ(state.silenceFrameCount, wantCache);
        if (wantCache > 0) {
            // Spilled frames 1 to 31 go to the cache, and the queue now starts at frame 32.
            EXPECT_EQ(state.spkcache[30 * d], 31.0f);
            EXPECT_EQ(state.fifo[0], 32.0f);
            EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 16.0f);  // mean of 1 … 31
        }
    }
}

TEST(SortformerStateUpdater, SilenceNeedsASumStrictlyBelowTheThreshold) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const std::vector<float> embeddings = ramp(2, d, 5);
    // Frame 0 sums to 0.19 and counts as silence; frame 1 sums to 0.2, which is not strictly below
    // the threshold.
    const std::vector<float> preds = {0.05f, 0.05f, 0.05f, 0.04f, 0.1f, 0.1f, 0.0f, 0.0f};
    updater.updateSilenceProfile(state, embeddings, preds, 2);
    EXPECT_EQ(state.silenceFrameCount, 1);
    // With one silent frame the mean is that frame's own first value, 5.
    EXPECT_EQ(state.meanSilenceEmbedding[0], 5.0f);
}

TEST(SortformerStateUpdater, CompressionKeepsEachSpeakersBestFramesAndSilenceSlotsInOrder) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // 200 frames; frame f belongs to speaker f % 4.
    const std::int64_t frames = 200;
    state.spkcache = ramp(frames, d, 0);
    state.spkcacheLength = frames;
    state.spkcachePreds = std::vector<float>(static_cast<std::size_t>(frames * n), 0.05f);
    for (std::int64_t f = 0; f < frames; ++f) (*state.spkcachePreds)[f * n + f % 4] = 0.9f;
    // Silence slots are filled from this mean, so -1 marks them in the compressed cache.
    state.meanSilenceEmbedding.assign(512, -1.0f);
    updater.compressSpeakerCache(state);

    // 200 frames compress to 188 slots: 176 speech frames and 3 silence slots for each of the 4
    // speakers.
    ASSERT_EQ(state.spkcacheLength, 188);
    ASSERT_EQ(state.spkcache.size(), 188u * 512u);
    ASSERT_EQ(state.spkcachePreds->size(), 188u * 4u);
    // Every speaker's 3 newest frames and 30 oldest others get both boosts, the rest only the
    // weak one; the last places go to the earlier speakers. Speakers 0 and 1 keep all 50
    // frames, speaker 2 all but its last 7 older ones, speaker 3 the 33 boosted.
    std::vector<float> want;
    for (std::int64_t s = 0; s < n; ++s) {
        for (std::int64_t k = 0; k < 50; ++k) {
            const std::int64_t f = s + 4 * k;
            // Frames 188 to 199 are the 12 newest, 3 per speaker.
            const bool older = f < 188;
            // Speaker 2 keeps 43 frames and speaker 3 keeps 33, so the total is 50 + 50 + 43 + 33
            // = 176.
            if (s == 2 && older && k >= 40) continue;
            if (s == 3 && older && k >= 30) continue;
            want.push_back(static_cast<float>(f));
        }
        want.insert(want.end(), 3, -1.0f);
    }
    ASSERT_EQ(want.size(), 188u);
    for (std::size_t k = 0; k < 188; ++k) {
        EXPECT_EQ(state.spkcache[k * 512], want[k]) << "slot " << k;
        const bool silence = want[k] < 0;
        const float* p = state.spkcachePreds->data() + k * 4;
        // A speech slot's predictions sum to 0.9 + 3 * 0.05 = 1.05, and a silence slot's are all
        // zero.
        EXPECT_EQ(p[0] + p[1] + p[2] + p[3], silence ? 0.0f : 0.9f + 3 * 0.05f) << k;
    }

    // A speaker that never passes 0.5 has only its silence slots.
    SortformerStreamingState quiet(config);
    quiet.spkcache = ramp(frames, d, 0);
    quiet.spkcacheLength = frames;
    quiet.spkcachePreds = std::vector<float>(static_cast<std::size_t>(frames * n), 0.0f);
    for (std::int64_t f = 0; f < frames; ++f) (*quiet.spkcachePreds)[f * n] = 0.9f;
    updater.compressSpeakerCache(quiet);
    std::int64_t silenceSlots = 0;
    std::int64_t speechSlots = 0;
    for (std::int64_t k = 0; k < 188; ++k) {
        const float* p = quiet.spkcachePreds->data() + k * 4;
        silenceSlots += p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f && p[3] == 0.0f;
        speechSlots += p[0] == 0.9f;
    }
    // Speaker 0 fills all 176 speech slots.
    EXPECT_EQ(silenceSlots, 12);  // 3 for each speaker, the three quiet ones included
    EXPECT_EQ(speechSlots, 176);
}

TEST(SortformerStateUpdater, TopKBoostPrefersTheEarlierFrameAndSkipsDisabledScores) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    const float off = -std::numeric_limits<float>::infinity();
    // Speaker 0 over four frames: 3, 2, 2, -inf. Other speakers: -inf except frame 3.
    std::vector<float> scores = {3, off, off, off, 2,   off, off, off,
                                 2, off, off, off, off, 1,   off, off};
    // The two best enabled frames of each speaker get +10; an -inf score stays -inf.
    updater.boostTopkScores(scores, 2, 4, 10.0f);
    EXPECT_EQ(scores[0], 13.0f);
    EXPECT_EQ(scores[4], 12.0f);
    EXPECT_EQ(scores[8], 2.0f);  // equal to the last boosted one, but later
    EXPECT_EQ(scores[12], off);
    EXPECT_EQ(scores[13], 11.0f);  // speaker 1's only enabled frame
    EXPECT_EQ(scores[1], off);
}

TEST(SortformerStateUpdater, EveryErrorNamesWhatIsMissing) {
    // small() has left context 1, core 2 and right context 2. The state holds 1 cache and 2 queue
    // frames, so predictions must cover 1 + 2 + 1 + 2 + 2 = 8 frames.
    const SortformerConfig config = small();
    const SortformerStateUpdater updater(config);
    auto withMemories = [&] {
        SortformerStreamingState state(config);
        state.spkcache = ramp(1, d, 0);
        state.spkcacheLength = 1;
        state.fifo = ramp(2, d, 0);
        state.fifoLength = 2;
        state.fifoPreds = std::vector<float>(8, 0.0f);
        return state;
    };
    struct Case {
        std::int64_t embFrames, predFrames;
        SortformerError::Kind kind;
        const char* text;
    } cases[] = {
        {5, 2, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for FIFO in streaming update: 12 > 8"},
        {2, 8, SortformerError::Kind::insufficientChunkLength,
         "Insufficient chunk length: Not enough chunk embeddings for streaming update: 1536 > "
         "1024"},
        {5, 5, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for chunk in streaming update: 24 > "
         "20"},
        {5, 7, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for tentative predictions in "
         "streaming update: 32 > 28"},
    };
    for (const auto& c : cases) {
        auto state = withMemories();
        try {
            (void)updater.streamingUpdate(state, ramp(c.embFrames, d, 0),
                                          std::vector<float>(c.predFrames * n, 0.0f), 1, 2);
            ADD_FAILURE() << c.text;
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_STREQ(e.what(), c.text);
        }
        // A failed update leaves the queue and cache lengths as they were.
        EXPECT_EQ(state.fifoLength, 2);
        EXPECT_EQ(state.spkcacheLength, 1);
    }
}

TEST(SortformerStateUpdater, SmallQueueFillsTheCacheUntilItIsCompressed) {
    const SortformerConfig config = small();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Each chunk: left context 1, core 2, right context 2; speaker 0 speaks throughout.
    for (int chunk = 0; chunk < 12; ++chunk) {
        // Predictions must cover the cache, the queue and the 5 chunk frames.
        const std::int64_t frames = state.spkcacheLength + state.fifoLength + 5;
        std::vector<float> preds(static_cast<std::size_t>(frames * n), 0.0f);
        for (std::int64_t f = 0; f < frames; ++f) preds[f * n] = 0.8f;
        const auto result = updater.streamingUpdate(state, ramp(5, d, 1), preds, 1, 2);
        EXPECT_EQ(result.confirmedFrameCount(), 2);
        EXPECT_LE(state.fifoLength, 4);
        EXPECT_LE(state.spkcacheLength, 16);
    }
    // 12 chunks confirm 24 frames; with at most 4 in the queue, the cache reaches its 16-slot
    // limit and then holds predictions.
    EXPECT_EQ(state.spkcacheLength, 16);
    ASSERT_TRUE(state.spkcachePreds);
    EXPECT_EQ(state.spkcachePreds->size(), 16u * 4u);
    // applySigmoid maps 0 to 0.5.
    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f}),
              std::vector<float>{0.5f});
}

}  // namespace
}  // namespace sonaveil
