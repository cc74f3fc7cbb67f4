/*
 * Runs offline segmentation and embedding extraction at the same time on a planted two-speaker
 * recording, and checks every embedding the extractor yields against values rebuilt from the
 * planted spans. The segmentation task pushes each SegmentationChunk into a shared Channel. It
 * closes the channel with finish on success, or with fail when an exception is thrown. The
 * extraction task reads from that same channel on its own thread. Expected embeddings are derived
 * per window from where each speaker's speech overlaps it, with short overlaps dropped. They are
 * compared field by field, including all 256 embedding values and the first PLDA component.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "diarization/offline/OfflineStageStubs.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "sonaveil/diarization/offline/OfflineSegmentationProcessor.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"

namespace sonaveil {
namespace offlinemodelstages_test {

// Thirty seconds at 100 Hz: speaker A (powerset class 1, local speaker 0) until 14 s, silence,
// speaker B (class 2, local speaker 1) from 16 s. Segmentation runs on one thread and hands every
// chunk through the channel to the embedding stage on another.
TEST(OfflineModelStagesEndToEndTest, TwoPlantedSpeakersThroughTheChunkChannel) {
    constexpr int seconds = 30;
    constexpr int rate = 100;
    // Samples before 14 s hold 1 and those from 16 s hold 2; the 200 samples between them stay 0.
    std::vector<float> samples(seconds * rate, 0.0f);
    for (int i = 0; i < seconds * rate; ++i) {
        if (i < 14 * rate) samples[static_cast<std::size_t>(i)] = 1.0f;
        if (i >= 16 * rate) samples[static_cast<std::size_t>(i)] = 2.0f;
    }
    const ArrayAudioSampleSource source(samples);

    OfflineDiarizerConfig config;
    config.segmentation.sampleRate = rate;
    config.segmentation.windowDurationSeconds = 10.0;
    testing::FbankStubOptions fbankOptions;
    // Declares the fbank model's audio input as {1, 1, 1000}, one 10-second window at 100 Hz.
    fbankOptions.audio = {{1, 1, 10 * rate}};
    const auto segmentation = testing::makeSegmentation();  // 10 frames of 1 s per window
    const auto fbank = testing::makeFbank(fbankOptions);
    const auto embedding = testing::makeEmbedding();
    const auto plda = testing::makePlda();
    const OfflineEmbeddingExtractor extractor(fbank.model, embedding.model,
                                              PLDATransform(plda.model, {}), config);

    Channel<SegmentationChunk> chunks;
    auto segmented = std::async(std::launch::async, [&] {
        try {
            // A handler that returns true stops segmentation, so a send the channel refuses ends
            // the run early.
            auto out = OfflineSegmentationProcessor().segment(
                source, *segmentation.model, config.segmentation,
                [&](const SegmentationChunk& chunk) { return !chunks.send(chunk); });
            chunks.finish();
            return out;
        } catch (...) {
            // Ends the channel with the exception and rethrows it, so segmented.get() reports the
            // same failure.
            chunks.fail(std::current_exception());
            throw;
        }
    });
    auto embedded = std::async(std::launch::async, [&] { return extractor.extractEmbeddings(source, chunks); });
    const auto output = segmented.get();
    const auto embeddings = embedded.get();
    // With 10 s windows and a 2 s step over 3000 samples, windows start at 0, 2, …, 28: (3000 +
    // 200 − 1) / 200 = 15.
    EXPECT_EQ(output.numChunks, 15);

    // Expected from the planted speech: per window starting at s seconds, each speaker's frames.
    std::vector<TimedEmbedding> expected;
    for (int c = 0; c < 15; ++c) {
        // Example: window 6 starts at 12 s, so A spans [12, 14) with 2 frames and B spans [16, 22)
        // with 6. Window 7 gives A no frames. Window 0 gives B a negative span, so both of those
        // are skipped.
        const int s = 2 * c;
        const std::pair<int, int> spans[2] = {{s, std::min(14, s + 10)},
                                              {std::max(16, s), std::min(seconds, s + 10)}};
        for (int speaker = 0; speaker < 2; ++speaker) {
            const int frames = spans[speaker].second - spans[speaker].first;
            if (frames < 2) continue;  // under a fifth of the window
            TimedEmbedding e;
            e.chunkIndex = c;
            e.speakerIndex = speaker;
            e.startFrame = spans[speaker].first - s;
            // endFrame is the inclusive last frame of the span, while endTime is its exclusive end
            // in seconds.
            e.endFrame = spans[speaker].second - s - 1;
            e.startTime = spans[speaker].first;
            e.endTime = spans[speaker].second;
            // The expected embedding depends on the speaker's planted sample value (1 or 2) and on
            // how many frames it covers.
            e.embedding256 = testing::stubEmbedding(speaker + 1.0, frames);
            expected.push_back(e);
        }
    }
    ASSERT_EQ(embeddings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& got = embeddings[i];
        const auto& want = expected[i];
        EXPECT_EQ(got.chunkIndex, want.chunkIndex);
        EXPECT_EQ(got.speakerIndex, want.speakerIndex);
        EXPECT_EQ(got.startFrame, want.startFrame);
        EXPECT_EQ(got.endFrame, want.endFrame);
        EXPECT_DOUBLE_EQ(got.startTime, want.startTime);
        EXPECT_DOUBLE_EQ(got.endTime, want.endTime);
        ASSERT_EQ(got.embedding256.size(), 256u);
        for (std::size_t j = 0; j < 256; ++j) ASSERT_NEAR(got.embedding256[j], want.embedding256[j], 1e-5) << j;
        ASSERT_EQ(got.rho128.size(), 128u);
        // Only the first of the 128 PLDA values is compared with the reference projection.
        EXPECT_NEAR(got.rho128[0], testing::pldaOf(got.embedding256, 0), 1e-5);
    }
}

}  // namespace offlinemodelstages_test
}  // namespace sonaveil
