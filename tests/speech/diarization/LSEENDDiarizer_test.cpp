/*
 * Tests LSEENDDiarizer against the tiny fixture models, along both its streaming path (addAudio,
 * then process, then finalizeSession) and its whole-recording path (processComplete from samples
 * or from a file). The tests cover its behaviour without a model and how the model's metadata
 * overrides the timeline config. They also cover the warm-up frames dropped from the first chunk,
 * repeated finalization, cleanup and re-initialization, progress reporting, recovery after a
 * failed model call, and replacing the timeline while other threads read it.
 */
#include <gtest/gtest.h>

#include <audiofile/AudioFileWriter.hpp>

#include <atomic>
#include <thread>

#include "LSEENDFixtures.hpp"
#include "TempDir.hpp"
#include "sonaveil/diarization/lseend/LSEENDDiarizer.hpp"
#include "sonaveil/diarization/lseend/LSEENDError.hpp"

namespace sonaveil {
namespace {

using lseendtest::makeModel;
using lseendtest::ModelOptions;
using lseendtest::tinyMetadata;

// Returns true only when f throws an LSEENDError of kind notInitialized. Any other LSEENDError
// kind, or a normal return, gives false; other exception types propagate to the test.
bool isNotInitialized(const std::function<void()>& f) {
    try {
        f();
    } catch (const LSEENDError& e) {
        return e.kind() == LSEENDError::Kind::notInitialized;
    }
    return false;
}

// Gathers each slot's finalized segments as (start frame, end frame) pairs keyed by slot index, so
// two timelines can be compared by value after cleanup.
std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> segmentsOf(
    const DiarizerTimeline& timeline) {
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& s : speaker->finalizedSegments())
            out[slot].emplace_back(s.startFrame, s.endFrame);
    }
    return out;
}

// Without a model nothing is reported and the timeline has one slot of 0.1 s frames. Empty audio
// is a no-op, but any real audio or processing call throws notInitialized.
TEST(LSEENDDiarizer, WithoutAModelOnlyEmptyAudioIsAccepted) {
    LSEENDDiarizer d;
    EXPECT_FALSE(d.isAvailable());
    EXPECT_FALSE(d.targetSampleRate());
    EXPECT_FALSE(d.modelFrameHz());
    EXPECT_FALSE(d.numSpeakers());
    EXPECT_EQ(d.timeline()->config().numSpeakers, 1);
    EXPECT_EQ(d.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_NO_THROW(d.addAudio({}, std::nullopt));
    const std::vector<float> some(100, 0.1f);
    EXPECT_TRUE(isNotInitialized([&] { d.addAudio(some, std::nullopt); }));
    EXPECT_TRUE(isNotInitialized([&] { d.process(); }));
    EXPECT_TRUE(isNotInitialized([&] { d.finalizeSession(); }));
    EXPECT_TRUE(
        isNotInitialized([&] { d.processComplete(some, std::nullopt, std::nullopt, true, {}); }));
    EXPECT_TRUE(isNotInitialized([&] { d.enrollSpeaker(some, std::nullopt, "A", false); }));
}

// The given config asks for 2 slots and 0.08 s frames, yet the model's 4 slots and 0.1 s frames
// win; the onset threshold, which the model does not set, is kept. 0.1f as a float lies just below
// 0.1, hence a frame rate of 9.99999985… Hz rather than 10.
TEST(LSEENDDiarizer, TheModelDecidesSlotsAndFrameDuration) {
    ModelOptions o;
    o.metadata.frameDurationSeconds = 0.1f;
    DiarizerTimelineConfig given = LSEENDDiarizer::defaultTimelineConfig();
    given.numSpeakers = 2;
    given.frameDurationSeconds = 0.08f;
    given.onsetThreshold = 0.7f;
    LSEENDDiarizer d(makeModel(o), given);
    EXPECT_TRUE(d.isAvailable());
    EXPECT_EQ(d.targetSampleRate(), 16000);
    EXPECT_NEAR(*d.modelFrameHz(), 9.99999985098839, 1e-12);
    EXPECT_EQ(d.numSpeakers(), 4);
    EXPECT_EQ(d.timeline()->config().numSpeakers, 4);
    EXPECT_EQ(d.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_EQ(d.timeline()->config().onsetThreshold, 0.7f);
}

TEST(LSEENDDiarizer, FirstChunkDropsTheWarmupFramesThenWholeChunksFollow) {
    ModelOptions o;
    o.metadata.chunkSize = 10;
    o.metadata.convDelay = 2;
    LSEENDDiarizer d(makeModel(o));
    // 10 output frames × 2 mel frames each × a 160-sample hop = 3200 samples.
    const std::int64_t chunk = 10 * 2 * 160;
    // The first window: the chunk, the FFT's right context and the mel context (2 frames
    // before, one after).
    const std::vector<float> audio = lseendtest::twoToneRecording();
    d.addAudio(std::span(audio).first(chunk), std::nullopt);
    EXPECT_FALSE(d.process()) << "less than one window";
    EXPECT_EQ(d.numFramesProcessed(), 0);
    std::size_t at = chunk;
    std::vector<std::int64_t> added;
    // Each 800-sample step adds 5 mel frames. Audio is fed until three updates arrive: the first
    // drops the convDelay of 2 warm-up frames and finalizes 8, and later ones finalize whole
    // chunks of 10.
    while (added.size() < 3) {
        d.addAudio(std::span(audio).subspan(at, 800), std::nullopt);
        at += 800;
        if (auto update = d.process()) added.push_back(update->chunkResult.finalizedFrameCount);
    }
    EXPECT_EQ(added, (std::vector<std::int64_t>{8, 10, 10}));
    // 28 = 8 + 10 + 10 finalized frames, while 30 frames (three whole chunks) went through the
    // model, warm-up included.
    EXPECT_EQ(d.numFramesProcessed(), 28);
    EXPECT_EQ(d.framesFedToModel(), 30);
}

TEST(LSEENDDiarizer, FinalizingTwiceChangesNothingTheSecondTime) {
    LSEENDDiarizer d(makeModel());
    const auto audio = lseendtest::twoToneRecording();
    d.addAudio(std::span(audio).first(20000), std::nullopt);
    d.process();
    EXPECT_TRUE(d.finalizeSession());
    const auto frames = d.numFramesProcessed();
    const auto predictions = d.timeline()->finalizedPredictions();
    // The second call returns false and must leave the frame count and predictions untouched.
    EXPECT_FALSE(d.finalizeSession());
    EXPECT_EQ(d.numFramesProcessed(), frames);
    EXPECT_EQ(d.timeline()->finalizedPredictions(), predictions);
    // Audio added after finalization is still processed and appended.
    d.addAudio(std::span(audio).subspan(20000, 6000), std::nullopt);
    EXPECT_TRUE(d.process());
    EXPECT_GT(d.numFramesProcessed(), frames);
}

// A whole run on a timeline that already has segments drops its speakers, so the first rename is
// lost. After reset(true) keeps speakers but no segments, the file-based run keeps the very same
// speaker object, with its name, and fills in its segments.
TEST(LSEENDDiarizer, WholeRunsKeepSpeakersOnlyWhenTheTimelineHasNoSegments) {
    LSEENDDiarizer d(makeModel());
    const auto audio = lseendtest::twoToneRecording();
    auto timeline = d.processComplete(audio, std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(timeline->hasSegments());
    timeline->speakers().at(0)->rename("Named");
    timeline = d.processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_FALSE(timeline->speakers().at(0)->name()) << "segments present: speakers dropped";

    timeline->speakers().at(0)->rename("Named");
    const auto named = timeline->speakers().at(0);
    timeline->reset(true);  // as after an enrollment: speakers without segments
    testsupport::TempDir dir;
    const auto file = dir.path() / "two-tone.wav";
    platform::audiofile::writeAudioFile(file, platform::audiofile::FileType::wav,
                                        platform::audiofile::SampleEncoding::float32, 16000, 1,
                                        audio);
    timeline = d.processComplete(file, std::nullopt, true, {});
    EXPECT_EQ(timeline->speakers().at(0), named);
    EXPECT_EQ(named->name(), "Named");
    EXPECT_TRUE(named->hasSegments());
    // The run ends finalized, with every processed frame also finalized in the timeline.
    EXPECT_EQ(d.numFramesProcessed(), timeline->numFinalizedFrames());
    EXPECT_TRUE(d.isFinalized());
}

// cleanup releases the model, so the diarizer is unavailable and process throws notInitialized.
// The same timeline object survives with its segments. Initializing with a new model replaces the
// timeline, and reset zeroes the frame count.
TEST(LSEENDDiarizer, CleanupReleasesTheModelButKeepsTheTimeline) {
    LSEENDDiarizer d(makeModel());
    const auto audio = lseendtest::twoToneRecording();
    const auto timeline = d.processComplete(audio, std::nullopt, std::nullopt, true, {});
    const auto segments = segmentsOf(*timeline);
    ASSERT_FALSE(segments.empty());
    d.cleanup();
    EXPECT_FALSE(d.isAvailable());
    EXPECT_FALSE(d.numSpeakers());
    EXPECT_TRUE(isNotInitialized([&] { d.process(); }));
    EXPECT_EQ(d.timeline(), timeline);
    EXPECT_EQ(segmentsOf(*d.timeline()), segments);
    d.initialize(makeModel());
    EXPECT_NE(d.timeline(), timeline) << "a new model brings a new timeline";
    d.reset();
    EXPECT_EQ(d.numFramesProcessed(), 0);
}

// The callback receives (samples done, total samples, call number). The total already equals the
// number of calls × 1280 on the first call, so it counts the windows ready when processing starts,
// and each call advances one chunk of kChunkSamples.
TEST(LSEENDDiarizer, ProgressCountsSamplesOfTheWindowsReadyAtTheStart) {
    LSEENDDiarizer d(makeModel());
    const auto audio = lseendtest::twoToneRecording();
    std::vector<std::array<std::int64_t, 3>> calls;
    d.processComplete(audio, std::nullopt, std::nullopt, true,
                      [&](std::int64_t a, std::int64_t b, std::int64_t c) {
                          calls.push_back({a, b, c});
                      });
    ASSERT_GT(calls.size(), 10u);
    const std::int64_t total = static_cast<std::int64_t>(calls.size()) * lseendtest::kChunkSamples;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i + 1);
        EXPECT_EQ(calls[i], (std::array<std::int64_t, 3>{n * lseendtest::kChunkSamples, total, n}));
    }
}

// The model throws on its sixth call while the recording is fed in 3000-sample pieces. Exactly one
// failure must occur, and the final predictions must equal those of a clean run. So the failed
// step leaves the stream unchanged, and a later process handles the same chunk again.
TEST(LSEENDDiarizer, AFailedStepLeavesTheStreamAsItWas) {
    const auto audio = lseendtest::twoToneRecording();
    LSEENDDiarizer reference(makeModel());
    const auto expected = reference.processComplete(audio, std::nullopt, std::nullopt, true, {})
                              ->finalizedPredictions();

    ModelOptions o;
    o.failOnCall = 6;
    LSEENDDiarizer d(makeModel(o));
    int failures = 0;
    for (std::size_t at = 0; at < audio.size(); at += 3000) {
        d.addAudio(std::span(audio).subspan(at, std::min<std::size_t>(3000, audio.size() - at)),
                   std::nullopt);
        try {
            d.process();
        } catch (const std::runtime_error&) {
            ++failures;
        }
    }
    d.finalizeSession();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(d.timeline()->finalizedPredictions(), expected);
}

// Two readers repeatedly fetch the timeline while the main thread swaps in fresh timelines of the
// same config; every fetch must see a non-null 4-slot timeline with no frames.
TEST(LSEENDDiarizer, TheTimelineCanBeReplacedWhileOtherThreadsReadIt) {
    LSEENDDiarizer d(makeModel());
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> reads{0};
    auto reader = [&] {
        while (!done.load()) {
            const auto timeline = d.timeline();
            ASSERT_TRUE(timeline);
            ASSERT_EQ(timeline->config().numSpeakers, 4);
            ASSERT_EQ(timeline->numFrames(), 0);
            ++reads;
        }
    };
    std::thread first(reader), second(reader);
    const auto config = d.timeline()->config();
    // Each replaced timeline is freed at once unless a reader holds it.
    for (int i = 0; i < 200000; ++i) d.setTimeline(std::make_shared<DiarizerTimeline>(config));
    while (reads.load() < 1000) std::this_thread::yield();
    done = true;
    first.join();
    second.join();
}

}  // namespace
}  // namespace sonaveil
