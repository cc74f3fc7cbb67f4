/*
 * Checks that the Sortformer diarizer, fed audio in small blocks through streamInBlocks, gives the
 * same finalized segments and per-frame predictions as processComplete does on the whole
 * recording. It also checks that a trailing partial chunk is still diarized, that 48 kHz input
 * ends up with the same segments as 16 kHz input, and that a reader thread sees consistent
 * counters while streaming runs. Each test builds fresh diarizers with makeDiarizer and calls
 * finalizeSession after the last block, before it reads the timeline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "diarization/sortformer/SortformerTestModels.hpp"
#include "sonaveil/diarization/sortformer/SortformerDiarizer.hpp"
#include "sonaveil/foundation/AudioConverter.hpp"

namespace sonaveil {
namespace {

using namespace sortformertest;

// Voice A (slot 0) for 20 s, then voice B (slot 1) for 10 s.
std::vector<float> twoVoices() {
    std::vector<float> audio;
    appendTone(audio, kSlotTone[0], 20.0);
    appendTone(audio, kSlotTone[1], 10.0);
    return audio;
}

// The onset drift of voice B is printed before the strict comparisons, so a failing run still
// shows how far the streamed first segment of slot 1 moved from the whole-recording one.
TEST(SortformerStreaming, StreamedTimestampsMatchTheWholeRecording) {
    const auto audio = twoVoices();
    auto streaming = makeDiarizer();
    streamInBlocks(*streaming, audio, 2560);  // 160 ms
    streaming->finalizeSession();
    const Segments streamed = segmentsOf(*streaming->timeline());

    auto whole = makeDiarizer();
    const Segments expected =
        segmentsOf(*whole->processComplete(audio, std::nullopt, std::nullopt, true, {}));

    ASSERT_TRUE(expected.contains(1));
    ASSERT_TRUE(streamed.contains(1));
    // front().first is the start frame of the first finalized segment of slot 1, the voice that
    // begins after 20 s.
    const double wholeOnset = static_cast<double>(expected.at(1).front().first);
    const double streamedOnset = static_cast<double>(streamed.at(1).front().first);
    std::printf("voice B starts at frame %.0f streamed, %.0f whole: drift %.2f %%\n", streamedOnset,
                wholeOnset, 100.0 * (streamedOnset - wholeOnset) / wholeOnset);
    EXPECT_EQ(streamed, expected);
    // Equal segments could still hide different probabilities, so the raw finalized predictions of
    // both runs are compared as well.
    EXPECT_EQ(streaming->timeline()->finalizedPredictions(),
              whole->timeline()->finalizedPredictions());
}

// 2.3 s at 16 kHz is 36800 samples, which is 14 blocks of 2560 and a final block of 960.
TEST(SortformerStreaming, TheLastPartialChunkIsDiarized) {
    // 2.3 s of voice A: one whole chunk, and a tail shorter than a chunk.
    std::vector<float> audio;
    appendTone(audio, kSlotTone[0], 2.3);
    const double seconds = 2.3;
    auto streaming = makeDiarizer();
    streamInBlocks(*streaming, audio, 2560);
    streaming->finalizeSession();
    auto whole = makeDiarizer();
    whole->processComplete(audio, std::nullopt, std::nullopt, true, {});
    // Both diarizers get the same checks; the streamed message only labels which one failed.
    for (auto* d : {streaming.get(), whole.get()}) {
        const auto timeline = d->timeline();
        // At 0.08 s per finalized frame, the threshold of 2.3 - 0.08 = 2.22 s asks for at least 28
        // frames, i.e. all but the last partial frame.
        const double covered = static_cast<double>(timeline->numFinalizedFrames()) * 0.08;
        EXPECT_GE(covered, seconds - 0.08) << (d == whole.get() ? "whole" : "streamed");
        const auto segments = segmentsOf(*timeline);
        ASSERT_TRUE(segments.contains(0));
        // The last segment of slot 0 must end at frame 27 or later, since (2.3 - 0.16) / 0.08 =
        // 26.75.
        EXPECT_GE(static_cast<double>(segments.at(0).back().second) * 0.08, seconds - 0.16);
    }
}

TEST(SortformerStreaming, OtherRatesAreConvertedFirst) {
    std::vector<float> audio48;
    appendTone(audio48, kSlotTone[2], 3.0, 48000);
    std::vector<float> audio16;
    appendTone(audio16, kSlotTone[2], 3.0);
    auto fromHigh = makeDiarizer();
    // 7680 samples at 48 kHz and 2560 at 16 kHz are both 160 ms, so both diarizers get blocks of
    // the same duration.
    streamInBlocks(*fromHigh, audio48, 7680, 48000.0);
    fromHigh->finalizeSession();
    auto fromNative = makeDiarizer();
    streamInBlocks(*fromNative, audio16, 2560, 16000.0);
    fromNative->finalizeSession();
    EXPECT_EQ(segmentsOf(*fromHigh->timeline()), segmentsOf(*fromNative->timeline()));
    // Equal frame counts show that the converted 48 kHz stream ends up the same length as the
    // native one.
    EXPECT_EQ(fromHigh->numFramesProcessed(), fromNative->numFramesProcessed());
    EXPECT_TRUE(segmentsOf(*fromHigh->timeline()).contains(2));
}

TEST(SortformerStreaming, ReadersSeeAConsistentStreamWhileItRuns) {
    const auto audio = twoVoices();
    auto diarizer = makeDiarizer();
    // The stop flag is set only after finalizeSession, so the reader also polls during the final
    // flush.
    std::atomic<bool> done = false;
    std::thread reader([&] {
        std::int64_t last = 0;
        while (!done) {
            const std::int64_t frames = diarizer->numFramesProcessed();
            // The processed-frame counter may only grow between polls.
            EXPECT_GE(frames, last);
            last = frames;
            const auto state = diarizer->state();
            // The fifo buffer in a state snapshot must always hold exactly fifoLength rows of 512
            // values.
            EXPECT_EQ(state.fifo.size(), static_cast<std::size_t>(state.fifoLength * 512));
            // Read in this order: the counter is updated with the timeline under the diarizer's
            // lock, so a count read after the timeline's is never behind it.
            const std::int64_t finalized = diarizer->timeline()->numFinalizedFrames();
            EXPECT_LE(finalized, diarizer->numFramesProcessed());
        }
    });
    streamInBlocks(*diarizer, audio, 2560);
    diarizer->finalizeSession();
    done = true;
    // The reader is joined before the final check, so no EXPECT runs on the thread after the test
    // body returns.
    reader.join();
    // Once the session is finalized, every processed frame must also be finalized.
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), diarizer->numFramesProcessed());
}

}  // namespace
}  // namespace sonaveil
