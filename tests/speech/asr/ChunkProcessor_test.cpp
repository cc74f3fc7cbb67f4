#include "sonaveil/asr/ChunkProcessor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "accel/BlasThreads.hpp"
#include "asr/support/ChunkTestSupport.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"
#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/foundation/SystemLog.hpp"
#include "system/System.hpp"

namespace sonaveil::test {
namespace {

using namespace std::chrono_literals;

std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto v = stream.tryNext()) values.push_back(*v);
    return values;
}

ChunkProcessor processorOver(std::vector<float> samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), n);
}

// Debug lines of the library, captured for one test.
class DebugLog : public SystemLog {
  public:
    bool isEnabled(SystemLogType) const override { return true; }
    void write(std::string_view, std::string_view category, SystemLogType,
               std::string_view message) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(category) + ": " + std::string(message));
    }
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(ChunkProcessorTest, ChunkGeometryFollowsContextAndVersion) {
    const ChunkProcessor p = processorOver(std::vector<float>(500000, 0.0f));
    using G = ChunkProcessor::ChunkGeometry;
    EXPECT_EQ(p.chunkGeometry(true, AsrModelVersion::v3), (G{238080, 32000, 206080, 1280, 0}));
    EXPECT_EQ(p.chunkGeometry(false, AsrModelVersion::v3), (G{239360, 32000, 207360, 0, 0}));
    const ChunkProcessor warm(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(10)), 10,
                              AppLogger("ChunkProcessor"), 2.0, 1280, 7);
    EXPECT_EQ(warm.chunkGeometry(false, AsrModelVersion::v3).warmupPrefixSamples, 8960);
    EXPECT_EQ(warm.chunkGeometry(false, AsrModelVersion::v2).warmupPrefixSamples, 0);
    EXPECT_EQ(warm.chunkGeometry(true, AsrModelVersion::v3).warmupPrefixSamples, 0);
    EXPECT_EQ(p.overlapSamples(2560), 1280) << "at most half the chunk";

    const auto grid = p.fixedChunkStarts(207360);
    ASSERT_EQ(grid.size(), 3u);
    EXPECT_EQ(grid[2], (ChunkStartDecision{414720, false}));
    EXPECT_EQ(processorOver({}).fixedChunkStarts(207360).size(), 1u);
}

// Which samples each chunk reads, with one and with four workers, and the progress reported.
TEST(ChunkProcessorTest, LongRecordingsAreReadAsOverlappingWindows) {
    struct Case {
        std::size_t samples;
        std::vector<ChunkRead> reads;  // first frame read, valid length, padded length
        std::vector<double> progress;
    };
    const std::vector<Case> cases = {
        {240001, {{0, 238080, 240000}, {160, 35201, 240000}}, {238080.0 / 240001}},
        {446000,
         {{0, 238080, 240000}, {160, 239360, 240000}, {321, 35120, 240000}},
         {238080.0 / 446000, 444160.0 / 446000}},
    };
    for (const auto& c : cases) {
        for (int workers : {1, 4}) {
            auto reads = std::make_shared<ChunkReads>();
            AsrManager manager(chunkConfig(workers), chunkModels(recordingPreprocessor(reads)));
            auto stream = manager.transcriptionProgressStream();
            EXPECT_EQ(stream->next(), 0.0);
            TdtDecoderState state;
            const auto samples = chunkRecording(c.samples, spacedTokens(3, 340, 9));
            const ASRResult result = manager.transcribe(samples, state);
            EXPECT_EQ(reads->sorted(), c.reads) << c.samples << " samples, " << workers;
            std::vector<double> expected = c.progress;
            expected.push_back(1.0);
            EXPECT_EQ(drain(*stream), expected) << c.samples;
            EXPECT_TRUE(stream->hasEnded());
            EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
        }
    }
}

// Tokens on both sides of every chunk seam, and a long recording: the chunked result is the
// one-pass result of models without a window limit, token for token and frame for frame.
TEST(ChunkProcessorTest, ChunkedTranscriptionMatchesOnePass) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::map<int, Frame> tokens;
        bool melChunkContext;
    };
    std::map<int, Frame> seams = spacedTokens(150, 200, 3);  // across the seam at frame 161
    seams.merge(spacedTokens(310, 345, 4));                  // across the seam at frame 322
    const std::vector<Case> cases = {
        {"seams", 446000, seams, true},
        {"last frames", 446000, spacedTokens(330, 349, 2), true},
        {"last frames, whole", 445440, spacedTokens(330, 348, 2), true},
        {"three minutes", 2880000, spacedTokens(2, 2230, 7), true},
        {"three minutes without mel context", 2880000, spacedTokens(2, 2230, 7), false},
    };
    for (const auto& c : cases) {
        const auto samples = chunkRecording(c.samples, c.tokens);
        const ASRResult expected = onePass(samples);
        ASSERT_TRUE(expected.tokenTimings);
        ASSERT_EQ(expected.tokenTimings->size(), c.tokens.size()) << c.name;

        AsrManager manager(chunkConfig(4, c.melChunkContext), chunkModels());
        TdtDecoderState state;
        const ASRResult result = manager.transcribe(samples, state);
        EXPECT_EQ(timingsText(result), timingsText(expected)) << c.name;
        EXPECT_EQ(result.tokenTimings, expected.tokenTimings) << c.name;
        EXPECT_FLOAT_EQ(result.confidence, expected.confidence) << c.name;
        EXPECT_DOUBLE_EQ(result.duration, expected.duration) << c.name;
    }
}

TEST(ChunkProcessorTest, CompletionOrderNeverChangesTheResult) {
    const auto samples = chunkRecording(2100000, spacedTokens(2, 1630, 5));  // eleven chunks
    // Runs with `held` (a chunk's index, or -1) kept back until chunk held + 4 has started, and
    // that one until `held` has. With four workers chunk held + 4 is handed out only once
    // held + 1 other chunks have finished, at least one of them later than `held` in the
    // recording: the chunks run side by side and finish out of order however the threads are
    // scheduled.
    auto run = [&](int workers, int held, std::vector<int>* finishOrder, int* mostAtOnce) {
        auto reads = std::make_shared<ChunkReads>();
        std::mutex mutex;
        std::condition_variable changed;
        int active = 0, most = 0;
        bool heldStarted = false, laterStarted = false;
        reads->hook = [&](const ChunkRead& read) {
            // Every chunk after the first reads one frame of context before its own.
            const int chunk = (read.firstFrame + 1) / 161;
            std::unique_lock lock(mutex);
            most = std::max(most, ++active);
            // Bounded, so chunks run one at a time fail the test instead of hanging it.
            const auto until = [&](const bool& flag) {
                EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return flag; }))
                    << "chunk " << chunk << " waited in vain";
            };
            if (held >= 0 && chunk == held) {
                heldStarted = true;
                changed.notify_all();
                until(laterStarted);
            } else if (held >= 0 && chunk == held + 4) {
                laterStarted = true;
                changed.notify_all();
                until(heldStarted);
            }
            --active;
            if (finishOrder) finishOrder->push_back(read.firstFrame);
        };
        AsrManager manager(chunkConfig(workers), chunkModels(recordingPreprocessor(reads)));
        TdtDecoderState state;
        ASRResult result = manager.transcribe(samples, state);
        if (mostAtOnce) *mostAtOnce = most;
        return result;
    };

    const ASRResult sequential = run(1, -1, nullptr, nullptr);
    ASSERT_TRUE(sequential.tokenTimings);
    EXPECT_EQ(sequential.tokenTimings->size(), spacedTokens(2, 1630, 5).size());

    // The first chunk held back, then the third.
    for (const int held : {0, 2}) {
        std::vector<int> finishOrder;
        int mostAtOnce = 0;
        const ASRResult parallel = run(4, held, &finishOrder, &mostAtOnce);
        EXPECT_EQ(parallel.text, sequential.text) << held;
        EXPECT_EQ(timingsText(parallel), timingsText(sequential)) << held;
        EXPECT_FALSE(std::is_sorted(finishOrder.begin(), finishOrder.end())) << held;
        EXPECT_LE(mostAtOnce, 4);
        EXPECT_GE(mostAtOnce, 2) << "chunks ran side by side";
    }
}

TEST(ChunkProcessorTest, PoolOfOneIsTheCallingManagerAlone) {
    auto log = std::make_shared<DebugLog>();
    const auto previous = SystemLog::install(log);
    const auto samples = chunkRecording(446000, spacedTokens(3, 340, 9));
    for (int workers : {1, 4}) {
        auto reads = std::make_shared<ChunkReads>();
        AsrManager manager(chunkConfig(workers), chunkModels(recordingPreprocessor(reads)));
        TdtDecoderState state;
        manager.transcribe(samples, state);
        std::vector<int> frames;
        for (const auto& r : reads->reads) frames.push_back(r.firstFrame);
        if (workers == 1) {
            EXPECT_EQ(frames, (std::vector<int>{0, 160, 321})) << "in order";
        }
    }
    SystemLog::install(previous);
    EXPECT_TRUE(log->contains("ChunkProcessor: ChunkProcessor using worker pool of size 4"));
    EXPECT_FALSE(log->contains("worker pool of size 1"));
}

// Workers calling BLAS at once compute single-threaded instead of each asking for every core; a
// lone worker has them all; the count comes back when the transcription ends.
TEST(ChunkProcessorTest, WorkersShareTheCoresForTheirMatrixProducts) {
    const int cores = platform::system::libraryComputeThreads();
    platform::accel::setBlasThreads(cores);
    const auto samples = chunkRecording(446000, spacedTokens(3, 340, 9));
    for (int workers : {1, 4}) {
        auto reads = std::make_shared<ChunkReads>();
        std::vector<int> seen;
        reads->hook = [&](const ChunkRead&) {
            const int threads = platform::accel::blasThreads();
            std::lock_guard lock(reads->mutex);
            seen.push_back(threads);
        };
        AsrManager manager(chunkConfig(workers), chunkModels(recordingPreprocessor(reads)));
        TdtDecoderState state;
        manager.transcribe(samples, state);
        ASSERT_FALSE(seen.empty());
        for (int threads : seen) {
            EXPECT_EQ(threads, workers == 1 ? cores : 1) << workers << " workers";
        }
        EXPECT_EQ(platform::accel::blasThreads(), cores);
    }
}

// A stop of the caller or a failing chunk stops every chunk; the call returns only once none is
// running any more.
TEST(ChunkProcessorTest, CancellationAndChunkErrorsStopEveryChunk) {
    const auto samples = chunkRecording(2100000, spacedTokens(2, 1630, 5));
    struct Case {
        const char* name;
        bool cancel;  // else the fourth chunk read fails
    };
    for (const Case c : {Case{"cancel", true}, Case{"chunk error", false}}) {
        auto reads = std::make_shared<ChunkReads>();
        std::stop_source caller;
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        bool stopped = false, returned = false, lateRead = false;
        // Set when the thread of the failing chunk ends: by then its failure has been handed
        // to the call and every chunk has been told to stop.
        struct AtThreadEnd {
            std::function<void()> run;
            ~AtThreadEnd() {
                if (run) run();
            }
        };
        reads->hook = [&](const ChunkRead& read) {
            std::unique_lock lock(mutex);
            if (returned) lateRead = true;
            ++running;
            if (read.firstFrame == 3 * 161 - 1) {  // the fourth chunk, with its context frame
                --running;
                const auto stop = [&] {
                    std::lock_guard guard(mutex);
                    stopped = true;
                    changed.notify_all();
                };
                if (c.cancel) {
                    lock.unlock();
                    caller.request_stop();
                    stop();
                    return;
                }
                thread_local AtThreadEnd atThreadEnd;
                atThreadEnd.run = stop;
                throw std::runtime_error("disk gone");
            }
            // The first chunks are held until the stop has gone out, so none of them can finish
            // and make room for more before it.
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; }))
                << c.name << ": the stop never came";
            --running;
        };
        {
            AsrManager manager(chunkConfig(4), chunkModels(recordingPreprocessor(reads)));
            auto stream = manager.transcriptionProgressStream();
            TdtDecoderState state;
            try {
                manager.transcribe(samples, state, std::nullopt, caller.get_token());
                ADD_FAILURE() << c.name << ": no error";
            } catch (const CancellationError&) {
                EXPECT_TRUE(c.cancel) << c.name;
            } catch (const std::runtime_error& e) {
                EXPECT_FALSE(c.cancel) << c.name;
                EXPECT_STREQ(e.what(), "disk gone");
            }
            {
                std::lock_guard lock(mutex);
                returned = true;
                EXPECT_EQ(running, 0) << c.name;
            }
            // No chunk finished before the stop, so none was handed out after the first four
            // (some of which may have stopped before reading).
            EXPECT_LE(reads->sorted().size(), 4u) << c.name;
            // The progress stream ends with the same error.
            EXPECT_ANY_THROW({
                while (stream->tryNext()) {
                }
            });
            EXPECT_TRUE(stream->hasEnded());
        }
        EXPECT_FALSE(lateRead) << c.name << ": a chunk ran after the call returned";
    }
}

TEST(ChunkProcessorTest, HypothesesBecomeTokensOrAMisalignmentError) {
    struct Case {
        std::vector<int> ids, frames, durations;
        std::vector<float> confidences;
        int encoderLength;
        std::vector<TimedToken> tokens;  // empty with misaligned
        bool misaligned;
    };
    const std::vector<Case> cases = {
        {{4, 5, 6},
         {10, 11, 13},
         {1, 2, 1},
         {0.5f, 0.6f, 0.7f},
         30,
         {{4, 10, 0.5f, 1}, {5, 11, 0.6f, 2}, {6, 13, 0.7f, 1}},
         false},
        {{4, 5, 6},
         {10, 11, 13},
         {},
         {0.5f, 0.6f, 0.7f},
         30,
         {{4, 10, 0.5f, 0}, {5, 11, 0.6f, 0}, {6, 13, 0.7f, 0}},
         false},
        {{4, 5, 6}, {10, 11, 13}, {1, 2, 1}, {0.5f, 0.6f}, 30, {}, true},
        {{4, 5, 6}, {10, 11}, {1, 2, 1}, {0.5f, 0.6f, 0.7f}, 30, {}, true},
        {{4, 5, 6}, {10, 11}, {1, 2, 1}, {0.5f, 0.6f, 0.7f}, 0, {}, false},
        {{}, {3}, {}, {}, 30, {}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        TdtHypothesis h;
        h.ySequence = c.ids;
        h.timestamps = c.frames;
        h.tokenDurations = c.durations;
        h.tokenConfidences = c.confidences;
        if (c.misaligned) {
            try {
                ChunkProcessor::zipTokens(h, c.encoderLength);
                ADD_FAILURE() << i;
            } catch (const ASRError& e) {
                EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
                EXPECT_EQ(e.detail(), "Token, timestamp, and confidence arrays are misaligned");
            }
        } else {
            EXPECT_EQ(ChunkProcessor::zipTokens(h, c.encoderLength), c.tokens) << i;
        }
    }
}

TEST(ChunkProcessorTest, SilenceGivesAnEmptyResult) {
    AsrManager manager(chunkConfig(4), chunkModels());
    TdtDecoderState state;
    const ASRResult result = manager.transcribe(chunkRecording(480000, {}), state);
    EXPECT_EQ(result.text, "");
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_TRUE(result.tokenTimings->empty());
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    EXPECT_DOUBLE_EQ(result.duration, 30.0);
}

}  // namespace
}  // namespace sonaveil::test
