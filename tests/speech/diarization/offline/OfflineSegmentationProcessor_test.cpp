/*
 * Checks OfflineSegmentationProcessor, which cuts a recording into overlapping windows and runs
 * the segmentation model first on a single warm-up window, then on batches. It decodes each
 * frame's winning powerset class into weights for three local speakers and keeps the normalised
 * log-probabilities. Each finished chunk goes to an optional handler, whose true result stops
 * further hand-offs, and a stop token cancels the run. The tests cover window counts, offsets,
 * batch shapes and pooled input buffers, and window contents against fresh copies. They also cover
 * class decoding, handler and cancellation behaviour, refused inputs and outputs, and the debug
 * log of a run whose warm-up fails.
 */
#include "sonaveil/diarization/offline/OfflineSegmentationProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stop_token>

#include "diarization/offline/OfflineStageStubs.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"
#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {
namespace offlinesegmentation_test {

using Config = OfflineDiarizerConfig::Segmentation;
using testing::makeSegmentation;
using testing::SegmentationStubOptions;

// Sample i holds the class (i / 4000) % 7, so every frame of every window has a class of its own
// position in the recording.
ArrayAudioSampleSource classAudio(std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        samples[static_cast<std::size_t>(i)] = static_cast<float>((i / 4000) % 7);
    }
    return ArrayAudioSampleSource(std::move(samples));
}

std::vector<float> weightsOfClass(int c) {
    std::vector<float> w(3, 0.0f);
    // Sets to 1 each local speaker listed in powerset entry c, giving the weights a frame of that
    // class decodes to.
    for (const int s : OfflineSegmentationProcessor::powerset()[static_cast<std::size_t>(c)]) {
        w[static_cast<std::size_t>(s)] = 1.0f;
    }
    return w;
}

TEST(OfflineSegmentationTest, WindowPlansBatchesAndPooledBuffers) {
    struct Case {
        std::int64_t samples;
        std::int64_t windows;
        std::vector<std::int64_t> batches;
    };
    const Config config;
    // Default windows are 160000 samples with a 32000-sample step. One sample gives one window,
    // 160000 gives 5, and 6400001 gives ceil(6400001 / 32000) = 201, batched as six of 32 and one
    // of 9.
    for (const Case& c : std::vector<Case>{{1, 1, {1}},
                                           {160000, 5, {5}},
                                           {6400001, 201, {32, 32, 32, 32, 32, 32, 9}}}) {
        SCOPED_TRACE(c.samples);
        const auto audio = classAudio(c.samples);
        auto stub = makeSegmentation();
        const OfflineSegmentationProcessor processor;
        std::int64_t handled = 0;
        const auto out = processor.segment(audio, *stub.model, config, [&](const SegmentationChunk& chunk) {
            EXPECT_EQ(chunk.chunkIndex, handled++);
            // Returning false keeps the run going, and the index check shows chunks arrive in
            // order.
            return false;
        });
        EXPECT_EQ(out.numChunks, c.windows);
        EXPECT_EQ(handled, c.windows);
        EXPECT_EQ(out.numFrames, 10);
        EXPECT_EQ(out.numSpeakers, 3);
        EXPECT_DOUBLE_EQ(out.frameDuration, 1.0);
        ASSERT_EQ(out.chunkOffsets.size(), static_cast<std::size_t>(c.windows));
        // Every frame decodes the class of its own sample, or silence past the end.
        for (std::int64_t w = 0; w < c.windows; ++w) {
            EXPECT_DOUBLE_EQ(out.chunkOffsets[static_cast<std::size_t>(w)], 2.0 * static_cast<double>(w));
            for (std::int64_t t = 0; t < 10; ++t) {
                // Frame t of window w starts at sample w·32000 + t·16000. For example, window 1,
                // frame 2 starts at 64000, which is class (64000 / 4000) % 7 = 2.
                const std::int64_t at = w * 32000 + t * 16000;
                const int expected = at < c.samples ? static_cast<int>((at / 4000) % 7) : 0;
                ASSERT_EQ(out.speakerWeights[static_cast<std::size_t>(w)][static_cast<std::size_t>(t)],
                          weightsOfClass(expected))
                    << "window " << w << " frame " << t;
            }
        }
        const auto calls = stub.recorded();
        // One warm-up call with a batch of one comes before the batch calls.
        ASSERT_EQ(calls.size(), c.batches.size() + 1);
        EXPECT_EQ(calls[0].shape, (platform::ml::Shape{1, 1, 160000})) << "warm-up";
        for (std::size_t b = 0; b < c.batches.size(); ++b) {
            EXPECT_EQ(calls[b + 1].shape, (platform::ml::Shape{c.batches[b], 1, 160000}));
            // Batches of one size share one pooled buffer.
            if (b > 0 && c.batches[b] == c.batches[b - 1]) {
                // Consecutive batches of one size see the same data pointer, so the input buffer
                // was reused.
                EXPECT_EQ(calls[b + 1].data, calls[b].data);
            }
        }
        // A second run of the processor reuses the same buffers.
        (void)processor.segment(audio, *stub.model, config);
        // The recorder keeps the first run's calls, so the second run's calls start at index
        // calls.size().
        const auto again = stub.recorded();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(again[calls.size() + i].data, calls[i].data);
        }
    }
    const auto out = OfflineSegmentationProcessor().segment(classAudio(160000),
                                                            *makeSegmentation().model, config);
    // chunkOffsets are window starts in seconds, 32000 / 16000 = 2 s apart.
    EXPECT_EQ(out.chunkOffsets, (std::vector<double>{0, 2, 4, 6, 8}));
}

// Within a batch a window reuses the overlap of the one before; the windows the model sees must
// equal fresh copies of the recording (zeros past its end), also when the pool pads the rows.
TEST(OfflineSegmentationTest, WindowsEqualFreshCopies) {
    struct Case {
        std::int64_t rate;
        double seconds;
        double stepRatio;
        std::int64_t samples;
    };
    // The cases use a step of 0.3 windows, a step of 1.5 that leaves gaps between windows, a long
    // 11025 Hz recording, and a single sample.
    for (const Case& c : std::vector<Case>{{1000, 1.0, 0.3, 4321},
                                           {1000, 1.0, 1.5, 3500},
                                           {11025, 8.0, 0.2, 200000},
                                           {1000, 1.0, 0.2, 1}}) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.samples);
        Config config;
        config.sampleRate = c.rate;
        config.windowDurationSeconds = c.seconds;
        config.stepRatio = c.stepRatio;
        std::vector<float> samples(static_cast<std::size_t>(c.samples));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(testing::wobble(i, 7, 1.0)) + 2.0f;
        }
        const ArrayAudioSampleSource audio(samples);
        SegmentationStubOptions options;
        options.keepWindows = true;
        auto stub = makeSegmentation(options);
        const auto out = OfflineSegmentationProcessor().segment(audio, *stub.model, config);
        const std::int64_t size = config.chunkSize();
        const std::int64_t step = config.stepSize();
        std::int64_t window = 0;
        const auto calls = stub.recorded();
        // Call 0 is the warm-up, so the comparison starts at the first batch and walks the windows
        // across batches in order.
        for (std::size_t b = 1; b < calls.size(); ++b) {
            for (const auto& seen : calls[b].windows) {
                std::vector<float> fresh(static_cast<std::size_t>(size), 0.0f);
                // The expected window copies samples from window·step until the recording ends and
                // leaves the rest 0.
                for (std::int64_t i = 0; i < size && window * step + i < c.samples; ++i) {
                    fresh[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(window * step + i)];
                }
                ASSERT_EQ(seen, fresh) << "window " << window;
                ++window;
            }
        }
        // The window count is ceil(samples / step), so the last window may be mostly zeros; a
        // single sample still gives one window.
        EXPECT_EQ(window, (c.samples + step - 1) / step);
        EXPECT_EQ(out.numChunks, window);
    }
}

TEST(OfflineSegmentationTest, DecodesTheWinningClassOfEveryFrame) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float lowest = std::numeric_limits<float>::lowest();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::vector<float> weights;
        bool classesError;
    };
    // The highest score wins, with ties going to the lower class. A NaN score is never chosen, and
    // when no score exceeds the lowest float the frame is class 0, silence. A class past the eight
    // powerset entries is logged as an error and decoded as all three speakers.
    const std::vector<Case> cases = {
        {"silence", {5, 0, 0, 0, 0, 0, 0}, {0, 0, 0}, false},
        {"tie picks the lower class", {0, 0, 3, 3, 0, 0, 0}, {0, 1, 0}, false},
        {"NaN never wins", {nan, 1, 0, 2, 0, 0, 0}, {0, 0, 1}, false},
        {"nothing above the lowest float", {lowest, -inf, lowest, -inf, lowest, -inf, lowest},
         {0, 0, 0}, false},
        {"two speakers", {0, 0, 0, 0, 0, 0, 4}, {0, 1, 1}, false},
        {"eight classes, all three", {0, 0, 0, 0, 0, 0, 0, 4}, {1, 1, 1}, false},
        {"nine classes, the ninth as all three", {0, 0, 0, 0, 0, 0, 0, 0, 4}, {1, 1, 1}, true},
    };
    Config config;
    // 100 samples at 100 Hz with 1 s windows and a step ratio of 1 make exactly one window, of
    // options.frames frames.
    config.sampleRate = 100;
    config.windowDurationSeconds = 1.0;
    config.stepRatio = 1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordedLog log;
        SegmentationStubOptions options;
        options.frames = 2;
        options.classes = static_cast<std::int64_t>(c.scores.size());
        options.scores = [&](float, std::int64_t) { return c.scores; };
        auto stub = makeSegmentation(options);
        const auto out = OfflineSegmentationProcessor().segment(
            ArrayAudioSampleSource(std::vector<float>(100, 0.0f)), *stub.model, config);
        ASSERT_EQ(out.numChunks, 1);
        EXPECT_EQ(out.speakerWeights[0][0], c.weights);
        EXPECT_EQ(out.speakerWeights[0][1], c.weights);
        // logProbs keep one value per model class, even for a class count the powerset lacks.
        ASSERT_EQ(out.logProbs[0][0].size(), c.scores.size());
        EXPECT_EQ(testing::hasLine(log, SystemLogType::error,
                                   "Segmentation model returned 9 classes but only 8 powerset "
                                   "entries available"),
                  c.classesError);
    }
    // The log-probabilities are the row renormalised.
    SegmentationStubOptions options;
    options.frames = 1;
    // The row exponentiates to six 1s and one 3, summing to 9, so class 0 gets log(1/9) and class
    // 1 gets log(3/9).
    options.scores = [](float, std::int64_t) {
        return std::vector<float>{0, std::log(3.0f), 0, 0, 0, 0, 0};
    };
    const auto out = OfflineSegmentationProcessor().segment(
        ArrayAudioSampleSource(std::vector<float>(100, 0.0f)), *makeSegmentation(options).model,
        config);
    EXPECT_NEAR(out.logProbs[0][0][0], std::log(1.0f / 9.0f), 1e-5);
    EXPECT_NEAR(out.logProbs[0][0][1], std::log(3.0f / 9.0f), 1e-5);
}

TEST(OfflineSegmentationTest, HandlerCancellationAndEmptyFrames) {
    const Config defaults;
    {
        SCOPED_TRACE("a handler declining after one chunk");
        int calls = 0;
        // Returning true stops handler calls after the first chunk, yet the output still holds all
        // 5 windows.
        const auto out = OfflineSegmentationProcessor().segment(
            classAudio(160000), *makeSegmentation().model, defaults, [&](const SegmentationChunk&) {
                ++calls;
                return true;
            });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(out.numChunks, 5);
    }
    {
        SCOPED_TRACE("F = 0");
        SegmentationStubOptions options;
        // A model with zero frames per window still yields one chunk per window, each with empty
        // weights and log-probabilities.
        options.frames = 0;
        int calls = 0;
        const auto out = OfflineSegmentationProcessor().segment(
            classAudio(160000), *makeSegmentation(options).model, defaults,
            [&](const SegmentationChunk& chunk) {
                EXPECT_TRUE(chunk.speakerWeights.empty());
                ++calls;
                return false;
            });
        EXPECT_EQ(calls, 5);
        EXPECT_EQ(out.numChunks, 5);
        EXPECT_EQ(out.numFrames, 0);
        for (const auto& chunk : out.logProbs) EXPECT_TRUE(chunk.empty());
    }
    {
        SCOPED_TRACE("cancellation between batches");
        // 4000 samples at 100 Hz with 1 s windows and a one-window step give 40 windows. The
        // handler requests stop on its first call, so the run must end in CancellationError.
        Config config;
        config.sampleRate = 100;
        config.windowDurationSeconds = 1.0;
        config.stepRatio = 1.0;
        std::stop_source stop;
        int calls = 0;
        auto stub = makeSegmentation();
        EXPECT_THROW(OfflineSegmentationProcessor().segment(
                         ArrayAudioSampleSource(std::vector<float>(4000, 1.0f)), *stub.model, config,
                         [&](const SegmentationChunk&) {
                             ++calls;
                             stop.request_stop();
                             return false;
                         },
                         stop.get_token()),
                     CancellationError);
        EXPECT_EQ(calls, 32) << "the first batch is decoded to its end";
        EXPECT_EQ(stub.recorded().size(), 2u) << "warm-up and one batch of 40 windows";
    }
}

TEST(OfflineSegmentationTest, RefusedRecordingsAndOutputs) {
    struct Case {
        const char* name;
        std::int64_t samples;
        SegmentationStubOptions options;
        std::string text;
    };
    SegmentationStubOptions flatForBatch;
    // This model answers a batch with a two-dimensional [F, K] array, without the batch dimension.
    flatForBatch.singleWindowShape = true;
    SegmentationStubOptions noClasses;
    noClasses.classes = 0;
    // 160000 samples make five windows, so a [10, 7] answer cannot be split per window; an answer
    // with zero classes fails the shape check as well.
    const std::vector<Case> cases = {
        {"empty recording", 0, {}, "No speech detected in audio"},
        {"[F, K] for a batch of five", 160000, flatForBatch,
         "Processing failed: Unexpected segmentation output shape [10, 7]"},
        {"no classes", 1, noClasses,
         "Processing failed: Unexpected segmentation output shape [1, 10, 0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)OfflineSegmentationProcessor().segment(classAudio(c.samples),
                                                         *makeSegmentation(c.options).model, Config{});
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // One window may answer [F, K]; "segments" is chosen before "log_probs" and any other array.
    const auto one = OfflineSegmentationProcessor().segment(
        classAudio(1), *makeSegmentation(flatForBatch).model, Config{});
    EXPECT_EQ(one.numChunks, 1);

    using platform::ml::FeatureDescription;
    using platform::ml::MultiArray;
    platform::ml::ModelDescription description;
    description.inputDescriptions = {FeatureDescription::multiArray("audio", {})};
    // Builds a model that ignores its input and returns the given features, so the test controls
    // which outputs the processor can choose from.
    auto answering = [&](platform::ml::Model::Features features) {
        return platform::ml::CallableModel::make(
            description, [features](const platform::ml::FeatureProvider&, platform::ml::ModelState*) {
                return features;
            });
    };
    // speech puts 5 on class 1 (speaker 0 alone), and silence, stored as float64, puts 5 on class
    // 0, so the decoded weights show which array was read.
    MultiArray speech({1, 1, 7}, platform::ml::MultiArrayDataType::float32);
    speech.setValue(1, 5.0);
    MultiArray silence({1, 1, 7}, platform::ml::MultiArrayDataType::float64);
    silence.setValue(0, 5.0);
    // log_probs wins over an unknown name and segments wins over log_probs; with neither, the only
    // multiarray is used and a plain double is ignored.
    for (const auto& [features, expected] :
         std::vector<std::pair<platform::ml::Model::Features, std::vector<float>>>{
             {{{"a", silence}, {"log_probs", speech}}, {1, 0, 0}},
             {{{"log_probs", silence}, {"segments", speech}}, {1, 0, 0}},
             {{{"any", silence}, {"score", platform::ml::FeatureValue::fromDouble(1)}}, {0, 0, 0}}}) {
        const auto out =
            OfflineSegmentationProcessor().segment(classAudio(1), *answering(features), Config{});
        EXPECT_EQ(out.speakerWeights[0][0], expected);
    }
    // With no multiarray output at all, the error lists every available output name.
    try {
        (void)OfflineSegmentationProcessor().segment(
            classAudio(1),
            *answering({{"a", platform::ml::FeatureValue::fromDouble(1)},
                        {"b", platform::ml::FeatureValue::fromString("x")}}),
            Config{});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Processing failed: Segmentation model missing expected multiarray output. "
                  "Available: [\"a\", \"b\"]");
    }
}

TEST(OfflineSegmentationTest, DiagnosticsAndAFailedWarmUp) {
    // Two one-second windows of two frames: speaker 0 in the first, silence in the second. The
    // model refuses its first call, the warm-up.
    Config config;
    config.sampleRate = 100;
    config.windowDurationSeconds = 1.0;
    config.stepRatio = 1.0;
    // The first 100 samples carry class 1, speaker 0, and the second window is all 0, silence.
    std::vector<float> samples(200, 0.0f);
    std::fill_n(samples.begin(), 100, 1.0f);
    SegmentationStubOptions options;
    options.frames = 2;
    const auto stub = makeSegmentation(options);
    // Shared so that every copy of the callable counts the same calls.
    auto calls = std::make_shared<int>(0);
    const auto refusingFirst = platform::ml::CallableModel::make(
        stub.model->modelDescription(),
        [stub, calls](const platform::ml::FeatureProvider& input, platform::ml::ModelState*) {
            // Only the first call, the warm-up, throws; the batch calls that follow are answered
            // by the wrapped model.
            if ((*calls)++ == 0) throw std::runtime_error("not warm");
            return stub.model->predictionFeatures(input);
        });
    testing::RecordedLog log;
    const auto out =
        OfflineSegmentationProcessor().segment(ArrayAudioSampleSource(samples), *refusingFirst, config);
    EXPECT_EQ(out.numChunks, 2);
    // Two windows of two frames make 4 frames, 2 of them speech; at 0.5 s per frame that is ≈1.0 s
    // of speech. The failed warm-up is only logged, and the run goes on.
    for (const char* line : {
             "Offline segmentation: chunkSize=100, stepSize=100, totalSamples=200",
             "Segmentation warmup skipped due to error: not warm",
             "Chunk 0 speaker frame counts: [2, 0, 0]",
             "Segmentation histogram: speechFrames=2 totalFrames=4 speechRatio=0.500 "
             "avgNonSpeechProb=0.484",
             "Segmentation mask speech frames = 2 / 4 (ratio=0.500, speechSeconds≈1.0s)",
             "Winning speaker probability stats: count=2, avg=0.961, min=0.961, max=0.961",
             "Winning probability distribution ≥0.500:2, ≥0.700:2, ≥0.800:2, ≥0.900:2, "
             "≥0.950:2, ≥0.980:0, ≥0.990:0, ≥0.995:0, ≥0.999:0",
             "Empty-class probability on speech frames: avg=0.006"}) {
        EXPECT_TRUE(testing::hasLine(log, SystemLogType::debug, line)) << line;
    }
    bool timings = false;
    for (const auto& line : log->lines()) {
        // Timing values vary between runs, so only the line's prefix is checked.
        timings = timings || line.message.rfind("Segmentation timings: windows=2 prepareTotal=", 0) == 0;
    }
    EXPECT_TRUE(timings);
}

}  // namespace offlinesegmentation_test
}  // namespace sonaveil
