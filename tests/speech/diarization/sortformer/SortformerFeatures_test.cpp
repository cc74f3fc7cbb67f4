/*
 * Checks that the streaming mel-feature extractor takes a frame only once its whole window of
 * samples has arrived, and that it drops old audio one hop at a time. It also checks that streamed
 * output equals the whole-recording loader's for any block sizes, and that the stream and the
 * loader cut frames into chunks with the same left and right contexts. Every input is seeded
 * uniform noise, so each run sees the same samples.
 */
#include <gtest/gtest.h>

#include <random>

#include "diarization/sortformer/SortformerTestModels.hpp"
#include "sonaveil/diarization/sortformer/SortformerFeatureLoader.hpp"
#include "sonaveil/diarization/sortformer/SortformerFeatureStream.hpp"

namespace sonaveil {
namespace {

using namespace sortformertest;

// The same n and seed always give the same samples, drawn from [-0.5, 0.5).
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> out(n);
    for (float& x : out) x = u(rng);
    return out;
}

TEST(SortformerFeatures, FramesAreTakenOnlyWhenTheirWindowIsWholeAndStayOnOneGrid) {
    const auto audio = noise(560, 1);
    SortformerFeatureStream stream(SortformerConfig::defaultConfig());
    stream.append(std::span(audio).first(399));
    // With 399 samples not even the one requested frame is complete, so nothing is taken.
    stream.extractFeatures(1);
    EXPECT_EQ(stream.featureFrameCount(), 0);

    // 400 samples hold the windows of the frames centred on samples 0 and 160.
    stream.append(std::span(audio).subspan(399, 1));
    stream.extractFeatures(1);
    EXPECT_EQ(stream.featureFrameCount(), 2);
    // The buffer keeps every sample after the first extraction, and lastAudioSample is still 0
    // because nothing has been dropped yet.
    EXPECT_EQ(stream.audioBuffer().size(), 400u);
    EXPECT_EQ(stream.lastAudioSample(), 0.0f);

    // The next frame, centred on sample 320, needs samples up to 520; two hops of history stay.
    stream.append(std::span(audio).subspan(400, 119));
    // That makes 400 + 119 = 519 samples, one short of the 520 that frame 3 needs, so the count
    // stays at 2.
    stream.extractFeatures(3);
    EXPECT_EQ(stream.featureFrameCount(), 2);
    stream.append(std::span(audio).subspan(519, 41));
    stream.extractFeatures(3);
    EXPECT_EQ(stream.featureFrameCount(), 3);
    // 560 samples arrived and one hop of 160 was dropped, leaving 400; the last dropped sample is
    // audio[159].
    EXPECT_EQ(stream.audioBuffer().size(), 400u);
    EXPECT_EQ(stream.lastAudioSample(), audio[159]);
}

TEST(SortformerFeatures, StreamedFeaturesEqualTheWholeRecordingsInAnyBlocks) {
    // The 77 extra samples leave a partial hop at the end, so flushAudio has to finish trailing
    // frames.
    const auto audio = noise(16000 * 3 + 77, 2);
    const SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audio);
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::size_t> block(1, 3000);
    SortformerFeatureStream stream(SortformerConfig::defaultConfig());
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t n = std::min(block(rng), audio.size() - at);
        stream.append(std::span(audio).subspan(at, n));
        // Asking for one frame more than is held takes every frame whose window is whole after
        // each block.
        stream.extractFeatures(stream.featureFrameCount() + 1);
        at += n;
    }
    stream.flushAudio();
    EXPECT_EQ(stream.featureFrameCount(), loader.featLength);
    // The buffers are compared exactly, so block boundaries must not change a single value.
    EXPECT_EQ(stream.featureBuffer(), loader.featSeq);
}

TEST(SortformerFeatures, StreamingChunksCarryTheirContexts) {
    // 16680 samples fill the first chunk, and 48 more hops supply exactly one more core of 48
    // frames.
    const auto audio = noise(16680 + 48 * 160, 4);
    SortformerFeatureStream stream(SortformerConfig::defaultConfig());
    stream.append(std::span(audio).first(16679));
    stream.extractForNextChunk();
    EXPECT_EQ(stream.featureFrameCount(), 0);  // 103 frames are whole; the chunk needs 104
    EXPECT_FALSE(stream.nextStreamingChunk());

    stream.append(std::span(audio).subspan(16679, 1));
    stream.extractForNextChunk();
    auto first = stream.nextStreamingChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 104);
    EXPECT_EQ(first->leftContext, 0);
    // Each frame holds 128 mel values; the first chunk is 48 core frames plus 56 of right context
    // and has no left context.
    EXPECT_EQ(first->features.size(), 104u * 128u);
    EXPECT_FALSE(stream.nextStreamingChunk());

    stream.append(std::span(audio).subspan(16680));
    stream.extractForNextChunk();
    auto second = stream.nextStreamingChunk();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->length, 112);  // 8 + 48 + 56
    EXPECT_EQ(second->leftContext, 8);
    EXPECT_EQ(second->rightContext, 56);
    // Its left context is the first chunk's last core frames.
    EXPECT_TRUE(std::equal(second->features.begin(), second->features.begin() + 8 * 128,
                           first->features.begin() + 40 * 128));
}

TEST(SortformerFeatures, LoaderGivesOneChunkPerWholeCoreWithItsRightContext) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    for (const std::int64_t k : {1, 3}) {
        // (n + 112) / 160 + 1 frames for n samples.
        const std::int64_t frames = k * 48 + 56;
        for (const auto& [samples, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                 {(frames - 1) * 160 - 112, k}, {(frames - 2) * 160 - 112, k - 1}}) {
            SortformerFeatureLoader loader(config, noise(static_cast<std::size_t>(samples), 5));
            EXPECT_EQ(loader.numChunks, want);
            std::int64_t chunks = 0;
            while (auto chunk = loader.next()) {
                EXPECT_EQ(chunk->chunkLength, chunks == 0 ? 104 : 112);
                EXPECT_EQ(chunk->leftOffset, chunks == 0 ? 0 : 8);
                EXPECT_EQ(chunk->rightOffset, 56);
                ++chunks;
            }
            EXPECT_EQ(chunks, want) << samples;
        }
    }
    // Empty audio yields no frames, no chunk and no tail.
    SortformerFeatureLoader empty(config, {});
    EXPECT_EQ(empty.featLength, 0);
    EXPECT_FALSE(empty.next());
    EXPECT_FALSE(empty.tail());
}

}  // namespace
}  // namespace sonaveil
