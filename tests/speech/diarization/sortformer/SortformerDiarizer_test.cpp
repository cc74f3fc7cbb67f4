/*
 * Drives the streaming Sortformer diarizer through the tone test models. The tests check refusal
 * without models and of configurations that cannot run. They also check when the first chunk's
 * frames arrive, how tentative frames are promoted on finalizing, and that `processComplete`
 * starts fresh and keeps the frame count in step with the timeline. Release and re-initialisation
 * are checked last. Timing follows hops of 160 samples at 16 kHz, with 8 of these mel frames per
 * model frame at 12.5 Hz. A mel frame k is whole at sample k × 160 + 200.
 */
#include "sonaveil/diarization/sortformer/SortformerDiarizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "diarization/sortformer/SortformerTestModels.hpp"
#include "sonaveil/diarization/sortformer/SortformerError.hpp"

namespace sonaveil {
namespace {

using namespace sortformertest;

// Passes only if `f` throws a `SortformerError` of the given kind. An exception of any other type
// is not caught here, so it escapes and fails the test.
void expectError(SortformerError::Kind kind, const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
    }
}

// Without models, `addAudio` still accepts audio. Every call that needs the model throws
// `notInitialized`.
TEST(SortformerDiarizer, WithoutModelsOnlyBufferingWorks) {
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    std::vector<float> audio;
    appendTone(audio, 400, 2.0);
    diarizer.addAudio(audio, std::nullopt);
    using K = SortformerError::Kind;
    expectError(K::notInitialized, [&] { diarizer.process(); });
    expectError(K::notInitialized, [&] { diarizer.finalizeSession(); });
    expectError(K::notInitialized,
                [&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}); });
    expectError(K::notInitialized,
                [&] { diarizer.enrollSpeaker(audio, std::nullopt, "Alice", false); });
    // The message itself is checked only when `process` throws, which the `expectError` call above
    // already requires.
    try {
        diarizer.process();
    } catch (const SortformerError& e) {
        EXPECT_STREQ(e.what(), "Sortformer diarizer not initialized. Call initialize() first.");
    }

    // Every preset reports 16 kHz, four speakers and a four-speaker timeline before any model is
    // loaded. The frame rate is required to be close to 12.5 but not exactly 12.5.
    for (auto variant : ModelNames::Sortformer::allVariants()) {
        const SortformerDiarizer d(SortformerConfig::preset(variant));
        EXPECT_EQ(d.targetSampleRate(), 16000);
        EXPECT_EQ(d.numSpeakers(), 4);
        EXPECT_NEAR(*d.modelFrameHz(), 12.50000028, 1e-8);
        EXPECT_NE(*d.modelFrameHz(), 12.5);
        EXPECT_EQ(d.timeline()->config().numSpeakers, 4);
    }
}

// Zero chunk or FIFO lengths, negative cache or context lengths, and thresholds outside [0, 1] or
// NaN are all refused at construction. The message must begin with "Configuration error: "
// followed by the setting's name.
TEST(SortformerDiarizer, ConfigurationsThatCannotRunAreRefused) {
    struct Case {
        const char* what;
        std::function<void(SortformerConfig&)> change;
    } cases[] = {
        {"chunkLen", [](SortformerConfig& c) { c.setChunkLen(0); }},
        {"fifoLen", [](SortformerConfig& c) { c.setFifoLen(0); }},
        {"spkcacheLen", [](SortformerConfig& c) { c.setSpkcacheLen(-1); }},
        {"chunkLeftContext", [](SortformerConfig& c) { c.setChunkLeftContext(-1); }},
        {"chunkRightContext", [](SortformerConfig& c) { c.setChunkRightContext(-2); }},
        {"predScoreThreshold", [](SortformerConfig& c) { c.setPredScoreThreshold(1.5f); }},
        {"predScoreThreshold", [](SortformerConfig& c) { c.setPredScoreThreshold(-0.1f); }},
        {"predScoreThreshold", [](SortformerConfig& c) { c.setPredScoreThreshold(NAN); }},
    };
    for (const auto& c : cases) {
        SortformerConfig config = SortformerConfig::defaultConfig();
        c.change(config);
        try {
            SortformerDiarizer diarizer(config);
            ADD_FAILURE() << c.what;
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), SortformerError::Kind::configurationError);
            // `rfind` with a start position of 0 can only match at the beginning, so a result of 0
            // is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("Configuration error: ") + c.what, 0),
                      0u)
                << e.what();
        }
    }
    // The edges themselves are fine.
    SortformerConfig edges = SortformerConfig::defaultConfig();
    // Zero context on either side and a threshold of exactly 1 are accepted.
    edges.setChunkLeftContext(0);
    edges.setChunkRightContext(0);
    edges.setPredScoreThreshold(1.0f);
    EXPECT_NO_THROW(SortformerDiarizer{edges});
}

// Sample 16680 = 103 × 160 + 200 completes mel frame 103, giving 104 mel frames, which is 13 model
// frames. The first chunk yields 6 core frames as finalized and 7 right-context frames as
// tentative. One sample fewer gives nothing.
TEST(SortformerDiarizer, FirstResultNeedsTheWindowsOfTheFirstChunkAndNextStartsAtFrameSix) {
    std::vector<float> audio;
    appendTone(audio, kSlotTone[1], 3.0);
    auto diarizer = makeDiarizer();
    EXPECT_FALSE(diarizer->process());
    diarizer->addAudio(std::span(audio).first(16679), 16000.0);
    EXPECT_FALSE(diarizer->process());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);

    diarizer->addAudio(std::span(audio).subspan(16679, 1));
    const auto first = diarizer->process();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    EXPECT_EQ(diarizer->state().fifoLength, 6);

    // 48 × 160 = 7680 more samples bring in 48 mel frames, which is 6 model frames. That is enough
    // for the next core, which starts at frame 6 and finalizes frames 6–11 while the right context
    // stays at 7 tentative frames.
    const auto second = diarizer->process(std::span(audio).subspan(16680, 48 * 160), std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunkResult.startFrame, 6);
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
}

// Finalizing runs whatever is buffered as a last chunk and turns its frames final. A second call
// finds nothing left and returns empty.
TEST(SortformerDiarizer, FinalizingPromotesTheLastTentativeFramesOnce) {
    std::vector<float> audio;
    appendTone(audio, kSlotTone[0], 2.0);
    // 16527 samples: no whole chunk until the stream ends, then exactly one with no frames after
    // its right context. Its tentative frames become final.
    auto diarizer = makeDiarizer();
    EXPECT_FALSE(diarizer->process(std::span(audio).first(16527), std::nullopt));
    const auto update = diarizer->finalizeSession();
    ASSERT_TRUE(update);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 13);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 13);
    EXPECT_FALSE(diarizer->finalizeSession());

    // After a whole chunk, the frames after its core are run as one last chunk in place of
    // its tentative frames.
    diarizer->reset();
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    // With one whole chunk already run, finalizing gives 14 final frames, one more than the 6 + 7
    // shown before. The tail is rerun as a chunk instead of its tentative frames being promoted as
    // they stand.
    diarizer->process(std::span(audio).first(16680), std::nullopt);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
    ASSERT_TRUE(diarizer->finalizeSession());
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 14);  // 105 mel frames
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    EXPECT_FALSE(diarizer->finalizeSession());
}

// `processComplete` discards the streamed voice D and its speaker slot 3. Its memories, frame
// count and predictions then equal those of a new diarizer given the same recording.
TEST(SortformerDiarizer, WholeRecordingAfterStreamingStartsFresh) {
    std::vector<float> voiceD;
    appendTone(voiceD, kSlotTone[3], 3.0);
    std::vector<float> voiceA;
    appendTone(voiceA, kSlotTone[0], 3.0);
    auto diarizer = makeDiarizer();
    diarizer->process(voiceD, std::nullopt);
    ASSERT_TRUE(diarizer->timeline()->speakers().contains(3));

    std::vector<std::int64_t> progress;
    // The fourth argument is false, so the last frames stay tentative. The callback reports the
    // samples done out of 48000 (3 s at 16 kHz) and counts chunks from 1, ending with all samples
    // done.
    const auto timeline = diarizer->processComplete(
        voiceA, std::nullopt, std::nullopt, false,
        [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
            EXPECT_EQ(total, 48000);
            EXPECT_EQ(chunks, static_cast<std::int64_t>(progress.size()) + 1);
            progress.push_back(done);
        });
    EXPECT_FALSE(timeline->speakers().contains(3));
    EXPECT_TRUE(timeline->speakers().contains(0));
    EXPECT_EQ(progress.back(), 48000);

    auto fresh = makeDiarizer();
    fresh->processComplete(voiceA, std::nullopt, std::nullopt, false, {});
    EXPECT_EQ(diarizer->state().fifo, fresh->state().fifo);
    EXPECT_EQ(diarizer->numFramesProcessed(), fresh->numFramesProcessed());
    EXPECT_EQ(timeline->finalizedPredictions(), fresh->timeline()->finalizedPredictions());
    EXPECT_EQ(timeline->tentativePredictions(), fresh->timeline()->tentativePredictions());
    EXPECT_GT(timeline->numTentativeFrames(), 0);  // not finalized when not asked
}

// After `processComplete`, with or without finalizing, the processed frame count must stay equal
// to the timeline's finalized count. This holds after doing nothing, after finalizing, after more
// audio, and after both.
TEST(SortformerDiarizer, TheFrameCountIsTheTimelinesFinalizedCountAfterAWholeRecording) {
    // 3 s: whole chunks, then a tail whose frames stay tentative unless the run is finalized.
    std::vector<float> recording;
    appendTone(recording, kSlotTone[2], 3.0);
    std::vector<float> more;
    appendTone(more, kSlotTone[2], 2.0);
    struct Case {
        const char* then;
        std::function<void(SortformerDiarizer&)> step;
    } const cases[] = {
        {"nothing", [](SortformerDiarizer&) {}},
        {"finalizeSession", [](SortformerDiarizer& d) { d.finalizeSession(); }},
        {"more audio",
         [&](SortformerDiarizer& d) {
             // More audio resumes at the first unfinalized frame, so tentative frames left by the
             // run are computed again.
             const std::int64_t before = d.timeline()->numFinalizedFrames();
             const auto update = d.process(more, std::nullopt);
             ASSERT_TRUE(update);
             EXPECT_EQ(update->chunkResult.startFrame, before);
         }},
        {"more audio and finalizeSession",
         [&](SortformerDiarizer& d) {
             d.process(more, std::nullopt);
             d.finalizeSession();
         }},
    };
    for (const bool finalizeOnCompletion : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(finalizeOnCompletion ? "finalized run, then " : "run, then ") +
                         c.then);
            auto diarizer = makeDiarizer();
            const auto timeline =
                diarizer->processComplete(recording, std::nullopt, false, finalizeOnCompletion, {});
            ASSERT_EQ(timeline->numTentativeFrames() > 0, !finalizeOnCompletion);
            c.step(*diarizer);
            EXPECT_EQ(diarizer->numFramesProcessed(), timeline->numFinalizedFrames())
                << timeline->numTentativeFrames() << " tentative frames";
        }
    }
}

// 3039 × 160 + 200 = 486440 samples, about 30.4 s, completes mel frames 0–3039. These are 3040 mel
// frames, which is 380 model frames: 340 core frames and 40 right-context frames. The constant
// tone gives one tentative segment for speaker 0 and no finalized one.
TEST(SortformerDiarizer, HighContextPresetConfirmsItsFirstChunkAfterThirtySeconds) {
    const SortformerConfig& config = SortformerConfig::highContextV2_1();
    auto diarizer = makeDiarizer(config);
    std::vector<float> audio;
    appendTone(audio, kSlotTone[0], 30.5);
    // Frame 3039, the last of core and right context, is whole at sample 3039 * 160 + 200.
    const std::size_t needed = 3039 * 160 + 200;
    ASSERT_LT(needed, audio.size());
    EXPECT_FALSE(diarizer->process(std::span(audio).first(needed - 1), std::nullopt));
    const auto first = diarizer->process(std::span(audio).subspan(needed - 1, 1), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 340);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 40);
    EXPECT_EQ(first->finalizedSegments.size(), 0u);  // still speaking
    ASSERT_EQ(first->tentativeSegments.size(), 1u);
    EXPECT_EQ(first->tentativeSegments[0].speakerIndex, 0);
}

// After `cleanup` the diarizer refuses work again. Initialising it with new models resets its
// state, including a 512-value mean silence embedding, and lets processing resume.
TEST(SortformerDiarizer, CleanupReleasesTheModels) {
    auto diarizer = makeDiarizer();
    EXPECT_TRUE(diarizer->isAvailable());
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    expectError(SortformerError::Kind::notInitialized, [&] { diarizer->process(); });
    // A new initialisation starts from fresh memories.
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    diarizer->initialize(SortformerModels(config, makeModel(config), 0.0));
    EXPECT_EQ(diarizer->state().meanSilenceEmbedding.size(), 512u);
    std::vector<float> audio;
    appendTone(audio, kSlotTone[1], 2.0);
    EXPECT_TRUE(diarizer->process(audio, std::nullopt));
}

}  // namespace
}  // namespace sonaveil
