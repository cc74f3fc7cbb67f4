/*
 * Checks the offline embedding stage end to end against stub filter-bank, embedding and PLDA
 * models, whose recorded inputs and batch sizes the tests read back. Each test builds a Rig from a
 * config and queues segmentation chunks into a finished Channel through run. It then inspects the
 * timed embeddings returned, along with the debug lines the extractor logs. The cases cover which
 * speaker masks pass, fitting masks to the model's weight input, mask-similarity reuse, batching,
 * repair of bad chunk timings, error handling, and the overload that takes a finished segmentation
 * output. The stubs' recorded inputs include warm-up calls, which the counts allow for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stop_token>

#include "diarization/offline/OfflineStageStubs.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/diarization/offline/OfflineEmbeddingExtractor.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"
#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {
namespace offlineembeddingstage_test {

using Range = std::pair<int, int>;  // frames [first, second)

// Bundles the stubs with an extractor built from their models, so a test can run the extractor and
// then read what each stub was fed.
struct Rig {
    testing::FbankStub fbank;
    testing::EmbeddingStub embedding;
    testing::PldaStub plda;
    OfflineEmbeddingExtractor extractor;

    // Embedding predictions after the warm-up's.
    std::size_t embeddingCalls() const { return embedding.seen().size() - 1; }
};

// One-second windows of 100 samples.
OfflineDiarizerConfig stageConfig() {
    OfflineDiarizerConfig config;
    config.segmentation.sampleRate = 100;
    config.segmentation.windowDurationSeconds = 1.0;
    // With a zero minimum duration and overlap kept, the active-frame count alone decides which
    // masks pass; cases that test those rules override both.
    config.embedding.minSegmentDurationSeconds = 0.0;
    config.embedding.excludeOverlap = false;
    return config;
}

Rig makeRig(const OfflineDiarizerConfig& config, testing::EmbeddingStubOptions embedding = {},
            testing::FbankStubOptions fbank = {}) {
    auto f = testing::makeFbank(std::move(fbank));
    auto e = testing::makeEmbedding(std::move(embedding));
    auto p = testing::makePlda();
    // The extractor shares the stubs' models, so each prediction it makes is recorded on this
    // Rig's stubs.
    return Rig{f, e, p, OfflineEmbeddingExtractor(f.model, e.model, PLDATransform(p.model, {}), config)};
}

// Sample i is 1 + (i / 100) % 5: every one-second window has a level of its own.
std::vector<float> levels(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 1.0f + static_cast<float>((i / 100) % 5);
    return samples;
}

// F frame rows of three local speakers, each active over its ranges.
std::vector<std::vector<float>> rows(int frames, const std::vector<std::vector<Range>>& speakers) {
    // There are always three columns, so unlisted speakers stay all zero. For example, rows(50,
    // {{{0, 10}}}) gives one 10-frame mask and two empty ones, which is why the summaries report
    // emptyMasks=2.
    std::vector<std::vector<float>> out(static_cast<std::size_t>(frames), std::vector<float>(3, 0.0f));
    for (std::size_t s = 0; s < speakers.size(); ++s) {
        for (const auto& [from, to] : speakers[s]) {
            for (int t = from; t < to; ++t) out[static_cast<std::size_t>(t)][s] = 1.0f;
        }
    }
    return out;
}

SegmentationChunk chunk(std::int64_t index, double offset, std::vector<std::vector<float>> weights,
                        double frameDuration = -1.0) {
    // A negative duration spreads the frames over exactly one second, matching the window: 50 rows
    // give 0.02 s frames and 100 rows give 0.01 s frames.
    const double duration =
        frameDuration < 0.0 ? 1.0 / static_cast<double>(weights.size()) : frameDuration;
    return {index, offset, duration, {}, std::move(weights)};
}

std::vector<TimedEmbedding> run(const Rig& rig, const std::vector<float>& audio,
                                std::vector<SegmentationChunk> chunks, const std::stop_token& stop = {}) {
    Channel<SegmentationChunk> channel;
    for (auto& c : chunks) channel.send(std::move(c));
    // Finishing the channel lets extraction return after the queued chunks instead of waiting for
    // more.
    channel.finish();
    return rig.extractor.extractEmbeddings(ArrayAudioSampleSource(audio), channel, stop);
}

std::string timingsTail(testing::RecordedLog& log) {
    for (const auto& line : log->lines()) {
        const auto at = line.message.find("ms), batches(");
        if (line.message.rfind("Embedding timings: ", 0) == 0 && at != std::string::npos) {
            // Skips the five characters of "ms), " so only the batch counts onward are compared,
            // never the timings. An empty result means no timing line was logged.
            return line.message.substr(at + 5);
        }
    }
    return "";
}

float sum(const std::vector<float>& values) { return std::accumulate(values.begin(), values.end(), 0.0f); }

// With overlap excluded, speaker 0 over frames 0 to 20 and speaker 1 over frames 8 to 20 keep only
// frames 0 to 7 and nothing, so no mask passes. With overlap kept, they weigh 20 and 12, for a
// mean of 16.
TEST(OfflineEmbeddingStageTest, ActivityOverlapAndFallback) {
    struct Case {
        const char* name;
        int frames;
        double minSeconds;
        bool excludeOverlap;
        std::vector<std::vector<Range>> speakers;
        std::vector<std::int64_t> accepted;
        std::vector<float> weightSums;
        std::string summary;
    };
    // The pass mark lies between 9 and 10 active frames of 50. In the fallback cases, frames last
    // 0.01 s, so speaker 0's clean mask over frames 0 to 29 lasts 0.3 s. Under a 0.5 s minimum it
    // falls back to its full 60-frame mask; over a 0.2 s minimum it is used as is.
    const std::vector<Case> cases = {
        {"9 of 50 frames is too little", 50, 0.0, false, {{{0, 9}}}, {}, {}, ""},
        {"10 of 50 frames passes", 50, 0.0, false, {{{0, 10}}}, {0}, {10},
         "(meanActiveFrames=10.00, fallbackMasks=0, emptyMasks=2)"},
        {"overlap excluded leaves 8 of 20", 50, 0.0, true, {{{0, 20}}, {{8, 20}}}, {}, {}, ""},
        {"overlapped frames counted for both", 50, 0.0, false, {{{0, 20}}, {{8, 20}}}, {0, 1},
         {20, 12}, "(meanActiveFrames=16.00, fallbackMasks=0, emptyMasks=1)"},
        {"too short without overlap: the full mask", 100, 0.5, true, {{{0, 60}}, {{30, 60}}}, {0},
         {60}, "(meanActiveFrames=60.00, fallbackMasks=1, emptyMasks=2)"},
        {"long enough without overlap: the clean mask", 100, 0.2, true, {{{0, 60}}, {{30, 60}}},
         {0}, {30}, "(meanActiveFrames=30.00, fallbackMasks=0, emptyMasks=2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = stageConfig();
        config.embedding.minSegmentDurationSeconds = c.minSeconds;
        config.embedding.excludeOverlap = c.excludeOverlap;
        testing::RecordedLog log;
        const Rig rig = makeRig(config);
        const auto out = run(rig, levels(400), {chunk(2, 2.0, rows(c.frames, c.speakers))});
        std::vector<std::int64_t> speakers;
        std::vector<float> sums;
        for (const auto& e : out) {
            speakers.push_back(e.speakerIndex);
            sums.push_back(sum(e.frameWeights));
            EXPECT_EQ(e.chunkIndex, 2);
            EXPECT_EQ(e.frameWeights.size(), static_cast<std::size_t>(c.frames));
            ASSERT_EQ(e.rho128.size(), 128u);
            // Comparing one index against the PLDA stub confirms that rho128 comes from
            // transforming this very embedding.
            EXPECT_EQ(e.rho128[5], testing::pldaOf(e.embedding256, 5));
        }
        EXPECT_EQ(speakers, c.accepted);
        EXPECT_EQ(sums, c.weightSums);
        if (c.summary.empty()) {
            EXPECT_TRUE(testing::hasLine(log, SystemLogType::debug,
                                         "Embedding extractor produced no valid speaker masks"));
        } else {
            EXPECT_TRUE(testing::hasLine(log, SystemLogType::debug,
                                         "Embedding masks generated: " +
                                             std::to_string(c.accepted.size()) + " " + c.summary));
        }
        // The filter bank runs once for the chunk even when no mask passes, while PLDA runs only
        // when there is an embedding to transform.
        EXPECT_EQ(timingsTail(log), "batches(fbank=1, plda=" + std::to_string(c.accepted.empty() ? 0 : 1) + ")");
    }
    // Frames and times of a mask over frames 10 to 59 of a chunk at 2 s.
    const Rig rig = makeRig(stageConfig());
    // endFrame is the last active frame, 59, while endTime is the end of that frame: 2 + 60 × 0.01
    // = 2.6. startTime is 2 + 10 × 0.01 = 2.1.
    const auto out = run(rig, levels(400), {chunk(2, 2.0, rows(100, {{{10, 60}}}))});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].startFrame, 10);
    EXPECT_EQ(out[0].endFrame, 59);
    EXPECT_DOUBLE_EQ(out[0].startTime, 2.1);
    EXPECT_DOUBLE_EQ(out[0].endTime, 2.6);
}

TEST(OfflineEmbeddingStageTest, MasksAreFittedToTheWeightInput) {
    testing::EmbeddingStubOptions fifty;
    // The stub's weight input takes 50 frames, so the 50-frame chunk passes its mask as is and the
    // 20-frame chunk must be resampled.
    fifty.weights = {{1, 50}};
    const Rig rig = makeRig(stageConfig(), fifty);
    const auto same = rows(50, {{{0, 30}}});
    const auto other = rows(20, {{{0, 12}}});
    const auto out = run(rig, levels(400), {chunk(0, 0.0, same), chunk(1, 1.0, other)});
    ASSERT_EQ(out.size(), 2u);
    // Entry 0 is the warm-up, followed by one entry per chunk in order.
    const auto seen = rig.embedding.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], out[0].frameWeights) << "a mask of the input's length goes unchanged";
    EXPECT_EQ(out[1].frameWeights.size(), 20u) << "the timed embedding keeps the segmentation frames";
    // The model sees the mask stretched to 50 frames, while the output keeps the 20-frame
    // original.
    EXPECT_EQ(seen[2], FrameWeightResampler(20, 50).apply(out[1].frameWeights));
}

TEST(OfflineEmbeddingStageTest, MaskSimilaritySkip) {
    struct Case {
        const char* name;
        float threshold;
        std::vector<SegmentationChunk> chunks;
        std::size_t computed;
        std::string tail;
    };
    const auto mask = rows(50, {{{5, 40}}});
    std::vector<SegmentationChunk> acrossBatches;
    // Each chunk sits at c seconds with the same mask, so after the first chunk of a batch, every
    // other chunk can reuse its embedding.
    for (int c = 0; c < 33; ++c) acrossBatches.push_back(chunk(c, c, mask));
    // With 33 chunks, the batches hold 32 and 1, and reuse never crosses a batch: the first chunk
    // of each batch is computed and the other 31 are skipped. A threshold of 0 even matches the
    // 50-frame mask with a 40-frame one.
    const std::vector<Case> cases = {
        {"identical masks in one batch", 0.9f, {chunk(0, 0, mask), chunk(1, 1, mask)}, 1,
         "batches(fbank=1, plda=1), skipped=1/2"},
        {"identical masks across batches", 0.9f, acrossBatches, 2,
         "batches(fbank=2, plda=2), skipped=31/33"},
        {"a threshold above 1 never reuses", 1.5f, {chunk(0, 0, mask), chunk(1, 1, mask)}, 2,
         "batches(fbank=1, plda=1)"},
        {"a threshold of 0 reuses masks of any length", 0.0f,
         {chunk(0, 0, mask), chunk(1, 1, rows(40, {{{0, 30}}}))}, 1,
         "batches(fbank=1, plda=1), skipped=1/2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = stageConfig();
        // Similarity reuse is switched on only in this test, with each case's own threshold.
        config.embedding.skipStrategy = OfflineDiarizerConfig::MaskSimilarity{c.threshold};
        testing::RecordedLog log;
        const Rig rig = makeRig(config);
        const auto out = run(rig, levels(4000), c.chunks);
        ASSERT_EQ(out.size(), c.chunks.size());
        EXPECT_EQ(rig.embeddingCalls(), c.computed);
        EXPECT_EQ(timingsTail(log), c.tail);
        // A reused embedding still has its own chunk, weights and times.
        EXPECT_EQ(out[1].chunkIndex, 1);
        EXPECT_EQ(out[1].frameWeights.size(), c.chunks[1].speakerWeights.size());
        // Times come from the reusing chunk's own 1 s offset and frame count, not from the chunk
        // whose embedding it borrowed.
        EXPECT_DOUBLE_EQ(out[1].startTime, 1.0 + static_cast<double>(out[1].startFrame) /
                                                      static_cast<double>(c.chunks[1].speakerWeights.size()));
        // Reuse shows up as equal embedding vectors, since computed embeddings of chunks 0 and 1
        // differ here.
        EXPECT_EQ(out[1].embedding256 == out[0].embedding256, c.computed < c.chunks.size())
            << "chunks of different audio share an embedding only when it was reused";
        if (out.size() == 33) {
            EXPECT_NE(out[32].embedding256, out[31].embedding256) << "the next batch computes afresh";
        }
    }
}

TEST(OfflineEmbeddingStageTest, FilterBankBatchesAndPldaGroups) {
    struct Case {
        std::int64_t batchSize;
        int chunks;
        int speakersPerChunk;
        std::vector<std::int64_t> pldaCalls;  // each group after its warm-up
        std::string tail;
    };
    // With 35 two-speaker chunks at batch size 32, the filter bank takes 32 then 3 chunks, while
    // PLDA groups the 70 embeddings as 32, 32 and 6. With 10 such chunks at batch size 8, the
    // filter bank takes 8 and 2 chunks, and PLDA takes 8, 8 and 4 embeddings.
    for (const Case& c : std::vector<Case>{
             {32, 35, 2, {1, 32, 1, 32, 1, 6}, "batches(fbank=2, plda=3)"},
             {32, 33, 1, {1, 32, 1, 1}, "batches(fbank=2, plda=2)"},
             {8, 10, 2, {1, 8, 1, 8, 1, 4}, "batches(fbank=2, plda=3)"}}) {
        SCOPED_TRACE(c.chunks);
        auto config = stageConfig();
        config.embedding.batchSize = c.batchSize;
        testing::RecordedLog log;
        const Rig rig = makeRig(config);
        std::vector<SegmentationChunk> chunks;
        for (int i = 0; i < c.chunks; ++i) {
            chunks.push_back(chunk(i, i, rows(20, c.speakersPerChunk == 2
                                                      ? std::vector<std::vector<Range>>{{{0, 10}}, {{10, 20}}}
                                                      : std::vector<std::vector<Range>>{{{0, 20}}})));
        }
        const auto out = run(rig, levels(4000), chunks);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(c.chunks * c.speakersPerChunk));
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Output runs chunk by chunk, with speakers in order within each chunk.
            EXPECT_EQ(out[i].chunkIndex, static_cast<std::int64_t>(i) / c.speakersPerChunk);
            EXPECT_EQ(out[i].speakerIndex, static_cast<std::int64_t>(i) % c.speakersPerChunk);
        }
        EXPECT_EQ(rig.plda.batchSizes(), c.pldaCalls);
        EXPECT_EQ(timingsTail(log), c.tail);
    }
}

TEST(OfflineEmbeddingStageTest, RepairedTimingsAndDroppedChunks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double offset;
        double frameDuration;
        double start;
        double end;
    };
    // Chunk 4 has 10 frames, active over frames 2 to 4. A zero or NaN frame duration is replaced
    // by the window over the frames, 1.0 / 10 = 0.1, giving 3.2 and 3.5. A non-finite offset is
    // replaced by index × window, 4 × 1.0, giving 4.2 and 4.5.
    for (const Case& c : std::vector<Case>{{"no frame duration", 3.0, 0.0, 3.2, 3.5},
                                           {"NaN frame duration", 3.0, nan, 3.2, 3.5},
                                           {"NaN offset", nan, 0.1, 4.2, 4.5},
                                           {"infinite offset", inf, 0.1, 4.2, 4.5}}) {
        SCOPED_TRACE(c.name);
        const Rig rig = makeRig(stageConfig());
        const auto out = run(rig, levels(1000), {chunk(4, c.offset, rows(10, {{{2, 5}}}), c.frameDuration)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_DOUBLE_EQ(out[0].startTime, c.start);
        EXPECT_DOUBLE_EQ(out[0].endTime, c.end);
    }
    {
        SCOPED_TRACE("nothing to embed: no chunk, no weights, or a start past the end");
        testing::RecordedLog log;
        const Rig rig = makeRig(stageConfig());
        EXPECT_TRUE(run(rig, levels(300), {}).empty());
        // The second chunk starts at 3 s, exactly where the 300 samples end. The same Rig serves
        // both runs.
        EXPECT_TRUE(run(rig, levels(300), {chunk(0, 0.0, {}), chunk(1, 3.0, rows(10, {{{0, 10}}}))}).empty());
        EXPECT_EQ(rig.fbank.seen().size(), 2u) << "the two warm-ups only";
        EXPECT_TRUE(testing::hasLine(log, SystemLogType::debug,
                                     "Embedding extractor produced no valid speaker masks"));
        EXPECT_EQ(timingsTail(log), "") << "nothing was counted";
    }
    {
        SCOPED_TRACE("a window 3 s before the end");
        auto config = stageConfig();
        config.segmentation.windowDurationSeconds = 10.0;
        testing::FbankStubOptions fbank;
        // The filter-bank stub takes 1000 samples, which is the 10 s window at 100 samples a
        // second.
        fbank.audio = {{1, 1, 1000}};
        const Rig rig = makeRig(config, {}, fbank);
        const auto audio = levels(2000);
        (void)run(rig, audio, {chunk(0, 17.0, rows(10, {{{0, 10}}}))});
        const auto seen = rig.fbank.seen();
        ASSERT_EQ(seen.size(), 2u);
        for (std::int64_t i = 0; i < 1000; ++i) {
            // The chunk at 17 s reads samples 1700 to 1999, the 300 that remain of 2000; the other
            // 700 are zero padding.
            ASSERT_EQ(seen[1][i], i < 300 ? audio[static_cast<std::size_t>(1700 + i)] : 0.0f) << i;
        }
    }
}

TEST(OfflineEmbeddingStageTest, FailuresEndTheRun) {
    // Passes only if the call throws OfflineDiarizationError with exactly this text; other
    // exception types propagate and fail the test.
    const auto expectError = [](const std::function<void()>& call, const std::string& text) {
        try {
            call();
            ADD_FAILURE() << "no error: " << text;
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    testing::EmbeddingStubOptions short255;
    short255.variant = testing::EmbeddingVariant::values255;
    const Rig shortRig = makeRig(stageConfig(), short255);
    expectError([&] { run(shortRig, levels(300), {chunk(0, 0.0, rows(10, {{{0, 10}}}))}); },
                "Invalid configuration: Expected 256-dim embeddings, got 255");

    const Rig rig = makeRig(stageConfig());
    auto ragged = rows(10, {{{0, 10}}});
    // Frame 4 shrinks to 2 values, and the valid chunk queued ahead of it does not prevent the
    // error.
    ragged[4].resize(2);
    expectError([&] { run(rig, levels(600), {chunk(0, 0.0, rows(10, {{{0, 10}}})), chunk(5, 5.0, ragged)}); },
                "Processing failed: Speaker weights of chunk 5 have a frame of 2 values, fewer than "
                "the first frame's 3");

    {
        // A model that refuses the warm-up's silent weights: logged, and the run goes on.
        testing::RecordedLog log;
        const auto stub = testing::makeEmbedding();
        // Wraps the normal stub but throws when the first weight is zero, as in the warm-up's
        // silent mask. The real chunk's frame 0 is active, so its prediction goes through.
        const auto refusingSilence = platform::ml::CallableModel::make(
            stub.model->modelDescription(),
            [stub](const platform::ml::FeatureProvider& input, platform::ml::ModelState*) {
                const auto weights = *input.featureValue("weights")->multiArrayValue();
                if (weights[0] == 0.0) throw OfflineDiarizationError::processingFailed("silent");
                return stub.model->predictionFeatures(input);
            });
        const OfflineEmbeddingExtractor extractor(testing::makeFbank().model, refusingSilence,
                                                  PLDATransform(testing::makePlda().model, {}),
                                                  stageConfig());
        Channel<SegmentationChunk> one;
        one.send(chunk(0, 0.0, rows(10, {{{0, 10}}})));
        one.finish();
        EXPECT_EQ(extractor.extractEmbeddings(ArrayAudioSampleSource(levels(300)), one).size(), 1u);
        EXPECT_TRUE(testing::hasLine(log, SystemLogType::debug,
                                     "Embedding warmup skipped due to error: Processing failed: silent"));
    }

    std::stop_source stop;
    // Stop is requested before the run, so cancellation is raised instead of any output.
    stop.request_stop();
    EXPECT_THROW(run(rig, levels(300), {chunk(0, 0.0, rows(10, {{{0, 10}}}))}, stop.get_token()),
                 CancellationError);
    Channel<SegmentationChunk> failing;
    failing.send(chunk(0, 0.0, rows(10, {{{0, 10}}})));
    // The channel carries a chunk and then an error, and the stored error is what the extractor
    // throws.
    failing.fail(std::make_exception_ptr(OfflineDiarizationError::noSpeechDetected()));
    expectError([&] { rig.extractor.extractEmbeddings(ArrayAudioSampleSource(levels(300)), failing); },
                "No speech detected in audio");
}

TEST(OfflineEmbeddingStageTest, FinishedSegmentationSkipsChunksWithoutFrames) {
    const Rig rig = makeRig(stageConfig());
    // Three chunks of 10 frames: the middle one has no weights and is skipped, and only chunk 0
    // has an offset.
    SegmentationOutput segmentation;
    segmentation.numChunks = 3;
    segmentation.numFrames = 10;
    segmentation.frameDuration = 0.1;
    segmentation.speakerWeights = {rows(10, {{{0, 10}}}), {}, rows(10, {{}, {{0, 10}}})};
    segmentation.chunkOffsets = {0.5};
    const auto out = rig.extractor.extractEmbeddings(levels(400), segmentation);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].chunkIndex, 0);
    EXPECT_DOUBLE_EQ(out[0].startTime, 0.5);
    EXPECT_EQ(out[1].chunkIndex, 2);
    // Speaker 0 of chunk 2 is empty, so its only embedding is speaker 1's.
    EXPECT_EQ(out[1].speakerIndex, 1);
    EXPECT_DOUBLE_EQ(out[1].startTime, 2.0) << "a chunk without an offset sits at its index × the window";
}

}  // namespace offlineembeddingstage_test
}  // namespace sonaveil
