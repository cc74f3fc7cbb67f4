// The sliding-window transcriber over synthetic Parakeet models: which windows reach the
// models, the running texts and their confirmation, update streams, reset, recovery and times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "streaming/SlidingWindowTestSupport.hpp"

namespace sonaveil::test::sliding {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

// Every test shares one recording log, so it is cleared before each test to keep earlier tests'
// lines out of messages(). messages() returns only lines logged under "SlidingWindowASR".
struct Fixture : ::testing::Test {
    void SetUp() override {
        log = hubtest::RecordingLog::shared();
        log->clear();
    }
    std::vector<std::string> messages() { return log->messages("SlidingWindowASR"); }

    std::shared_ptr<hubtest::RecordingLog> log;
};

using SlidingWindowAsrManagerTest = Fixture;

// Builds a manager, loads the synthetic models and starts it on the microphone. reads records each
// window the models see, and fixedWindow selects models that take input of one fixed length.
std::unique_ptr<SlidingWindowAsrManager> started(SlidingWindowAsrConfig config,
                                                 std::shared_ptr<ModelLog> reads = nullptr,
                                                 bool fixedWindow = false) {
    auto manager = std::make_unique<SlidingWindowAsrManager>(config);
    manager->initialize(models(std::move(reads), fixedWindow));
    manager->start(AudioSource::microphone);
    return manager;
}

TEST_F(SlidingWindowAsrManagerTest, WindowsReachTheModelAsCutForBothPresets) {
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        std::vector<Read> reads;
    };
    // Frames are 0.08 s, so the window starts map to frame indices: 5 s is 62.5 frames, stored as
    // 62; 9 s is 112.5, stored as 112; 20 s is 250. At 16 000 samples a second, 17 s is 272000
    // samples and 15 s is 240000.
    const std::vector<Case> cases = {
        // [0, 17 s), [5 s, 32 s), then the drain's [20 s, 32 s), padded to 15 s.
        {"longContext",
         SlidingWindowAsrConfig::longContext(),
         {{0, 272000, 272000}, {62, 432000, 432000}, {250, 192000, 240000}}},
        // [0, 13 s), [9 s, 24 s), then the drain's [20 s, 32 s).
        {"shortContext",
         SlidingWindowAsrConfig::shortContext(),
         {{0, 208640, 240000}, {112, 240000, 240000}, {250, 192000, 240000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<ModelLog>();
        auto manager = started(c.config, reads);
        // Every window is recorded as the models read it, including the last one that finish()
        // drains.
        stream(*manager, recording(32.0, {{1, {7}}}));
        manager->finish();
        EXPECT_THAT(reads->all(), ElementsAreArray(c.reads));
    }
}

TEST_F(SlidingWindowAsrManagerTest, ConfirmsAfterTenSecondsAndPromotesTheVolatileText) {
    // Processed at 5, 8, 11 and 14 s; one confident word in each.
    auto manager = started(threeSecond());
    auto updates = manager->transcriptionUpdates();
    // Script keys are frame indices, so frame 30 is 2.4 s and frame 142 is 11.36 s. Each entry
    // gives the token id, here with the default confidence.
    stream(*manager, recording(14.0, {{30, {1}}, {67, {2}}, {105, {3}}, {142, {4}}}));
    std::vector<bool> confirmed;
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i) {
        const auto update = updates->next();
        ASSERT_TRUE(update);
        confirmed.push_back(update->isConfirmed);
        texts.push_back(update->text);
    }
    // Only the windows processed at 11 and 14 s are confirmed, which agrees with the ten-second
    // rule in the test name.
    EXPECT_THAT(confirmed, ElementsAre(false, false, true, true));
    EXPECT_THAT(texts, ElementsAre("w1", "w2", "w3", "w4"));
    // w1 was replaced by w2 while volatile; w2 and w3 were promoted by the confirmed windows.
    EXPECT_EQ(manager->confirmedTranscript(), "w2 w3");
    EXPECT_EQ(manager->volatileTranscript(), "w4");
    // Without boosting the final text is every decoded token, so w1 is back.
    EXPECT_EQ(manager->finish(), "w1 w2 w3 w4");
    // "w1 w2 w3 w4" is 11 characters.
    EXPECT_THAT(messages(), Contains("Final transcription: 11 characters"));
}

TEST_F(SlidingWindowAsrManagerTest, LowConfidenceStaysVolatileWhateverTheContext) {
    auto manager = started(threeSecond());
    auto updates = manager->transcriptionUpdates();
    // These tokens come at a confidence of 0.6, and none of them is ever confirmed, even in
    // windows past 10 s.
    stream(*manager, recording(14.0, {{105, {3, 0.6f}}, {142, {4, 0.6f}}}));
    manager->finish();
    for (const auto& update : drain(*updates)) EXPECT_FALSE(update.isConfirmed) << update.text;
    EXPECT_EQ(manager->confirmedTranscript(), "");
}

TEST_F(SlidingWindowAsrManagerTest, ReplacedUpdateStreamEndsAndTheCurrentOneEndsAfterFinish) {
    auto manager = started(threeSecond());
    auto first = manager->transcriptionUpdates();
    auto second = manager->transcriptionUpdates();
    // Asking for a new update stream ends the previous one, so its reader is not left waiting.
    EXPECT_TRUE(first->hasEnded()) << "a replaced stream's reader would wait for ever";
    first.reset();  // its reader going away silences nobody else
    stream(*manager, recording(8.0, {{30, {1}}, {67, {2}}}));
    manager->finish();
    EXPECT_TRUE(second->hasEnded());
    const auto got = drain(*second);
    // Three updates arrive: one for each of the two windows processed, then one from the drain in
    // finish().
    ASSERT_EQ(got.size(), 3u);  // two windows and the drain
    EXPECT_EQ(got[0].text, "w1");
    EXPECT_EQ(got[1].text, "w2");
}

TEST_F(SlidingWindowAsrManagerTest, TokenTimesAreShiftedByTheWindowStartInSeconds) {
    // The second longContext window starts at 5 s, 62.5 frames in; the token at 18.4 s lies on
    // its frame 168, reported (one frame of emission delay) at 5 + 167 x 0.08 s.
    auto manager = started(SlidingWindowAsrConfig::longContext());
    auto updates = manager->transcriptionUpdates();
    stream(*manager, recording(32.0, {{10, {1}}, {230, {2}}}));
    manager->finish();
    const auto got = drain(*updates);
    ASSERT_GE(got.size(), 2u);
    ASSERT_EQ(got[0].tokenTimings.size(), 1u);
    // The token at frame 10 of the first window, which starts at 0, is reported one frame early,
    // at 9 × 0.08 s.
    EXPECT_DOUBLE_EQ(got[0].tokenTimings[0].startTime, 9 * 0.08);
    ASSERT_EQ(got[1].tokenTimings.size(), 1u);
    EXPECT_EQ(got[1].tokenIds, std::vector<int>{2});
    EXPECT_NEAR(got[1].tokenTimings[0].startTime, 5.0 + 167 * 0.08, 1e-9);
    // Each token string carries its leading word space.
    EXPECT_THAT(got[1].tokens(), ElementsAre(" w2"));
}

TEST_F(SlidingWindowAsrManagerTest, WindowsLongerThanTheModelInputAreDecodedInChunks) {
    // The real preprocessor takes 15 s; every longContext window is longer.
    auto reads = std::make_shared<ModelLog>();
    // fixedWindow makes the models take 15 s of input, so every longer window has to be split into
    // chunks before decoding.
    auto manager = started(SlidingWindowAsrConfig::longContext(), reads, true);
    auto updates = manager->transcriptionUpdates();
    stream(*manager, recording(32.0, {{10, {1}}, {230, {2}}}));
    EXPECT_EQ(manager->finish(), "w1 w2");
    const auto got = drain(*updates);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "w1");
    EXPECT_EQ(got[1].text, "w2");
    ASSERT_EQ(got[1].tokenTimings.size(), 1u);
    // Chunking keeps the token time the same as decoding the whole window at once.
    EXPECT_NEAR(got[1].tokenTimings[0].startTime, 5.0 + 167 * 0.08, 1e-9);
    EXPECT_THAT(messages(), Not(Contains(::testing::StartsWith("Model processing error"))));
    // Every read the models receive is exactly 15 s long.
    for (const auto& read : reads->all()) EXPECT_EQ(read.length, 240000);
}

TEST_F(SlidingWindowAsrManagerTest, AFailingWindowIsRecoveredAndTheStreamGoesOn) {
    auto reads = std::make_shared<ModelLog>();
    // The first window, which starts at frame 0, throws, so w1 is lost. Decoding then goes on with
    // the next window.
    reads->hook = [](const Read& read) {
        if (read.firstFrame == 0) throw std::runtime_error("encoder fell over");
    };
    auto manager = started(threeSecond(), reads);
    auto updates = manager->transcriptionUpdates();
    stream(*manager, recording(8.0, {{30, {1}}, {67, {2}}}));
    manager->finish();
    const auto got = drain(*updates);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].text, "w2");
    const auto lines = messages();
    // These four log lines trace the recovery path: the failure, the kind being recovered, the
    // decoder reset, and its success.
    EXPECT_THAT(lines, Contains("Model processing error: encoder fell over"));
    EXPECT_THAT(
        lines,
        Contains("Attempting error recovery for: Model processing failed: encoder fell over"));
    EXPECT_THAT(lines,
                Contains("Recovering from model processing error - resetting decoder state"));
    EXPECT_THAT(lines, Contains("Successfully reset decoder state during error recovery"));
}

TEST_F(SlidingWindowAsrManagerTest, RecoveryTableTexts) {
    SlidingWindowAsrManager manager(SlidingWindowAsrConfig::shortContext());
    manager.initialize(models());
    const std::runtime_error cause("boom");
    const std::string reset = "Successfully reset decoder state during error recovery";
    struct Case {
        SlidingWindowAsrError error;
        std::vector<std::string> lines;
    };
    // Each error kind logs the attempt followed by its own outcome line. Only model processing
    // failure goes on to reset the decoder state.
    const std::vector<Case> cases = {
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
         {"Attempting error recovery for: A stream already exists for source: system",
          "Stream already exists - cannot recover automatically"}},
        {SlidingWindowAsrError::audioBufferProcessingFailed(cause),
         {"Attempting error recovery for: Audio buffer processing failed: boom",
          "Recovering from audio buffer error"}},
        {SlidingWindowAsrError::audioConversionFailed(cause),
         {"Attempting error recovery for: Audio conversion failed: boom",
          "Recovering from audio conversion error"}},
        {SlidingWindowAsrError::modelProcessingFailed(cause),
         {"Attempting error recovery for: Model processing failed: boom",
          "Recovering from model processing error - resetting decoder state", reset}},
        {SlidingWindowAsrError::invalidConfiguration("x"),
         {"Attempting error recovery for: Invalid configuration: x",
          "Configuration error cannot be recovered automatically"}},
        {SlidingWindowAsrError::bufferOverflow(),
         {"Attempting error recovery for: Audio buffer overflow occurred",
          "Buffer overflow handled automatically"}},
        {SlidingWindowAsrError::modelsNotLoaded(),
         {"Attempting error recovery for: ASR models have not been loaded",
          "Models not loaded - cannot recover automatically"}},
    };
    for (const auto& c : cases) {
        log->clear();
        manager.recover(c.error);
        EXPECT_EQ(messages(), c.lines);
    }
    log->clear();
    // A plain exception, one that is not a SlidingWindowAsrError, gets the generic prefix and the
    // decoder reset.
    manager.recover(cause);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Attempting error recovery for: boom", reset}));
}

TEST_F(SlidingWindowAsrManagerTest, StartNeedsModelsAndOneStreamAtATime) {
    SlidingWindowAsrManager manager(SlidingWindowAsrConfig::shortContext());
    // Starting before initialize() loads the models fails with ASRError.
    EXPECT_THROW(manager.start(AudioSource::system), ASRError);
    manager.initialize(models());
    manager.start(AudioSource::system);
    EXPECT_EQ(manager.audioSource(), AudioSource::system);
    try {
        manager.start(AudioSource::microphone);
        FAIL() << "a second start while the first runs";
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::streamAlreadyExists);
        // The error names the source that was refused, and the running stream keeps its own
        // source.
        EXPECT_STREQ(e.what(), "A stream already exists for source: microphone");
    }
    EXPECT_EQ(manager.audioSource(), AudioSource::system);
    manager.cancel();
    // A chunk length of 0 is refused when the manager is built.
    EXPECT_THROW(SlidingWindowAsrManager(SlidingWindowAsrConfig::withChunk(0.0, 0.8)),
                 SlidingWindowAsrError);
}

TEST_F(SlidingWindowAsrManagerTest, ResetLandsBetweenWindowsAndStartsAfresh) {
    // The second window is held in the model while reset() is called from another thread.
    auto reads = std::make_shared<ModelLog>();
    std::latch inSecond(1);
    std::latch release(1);
    // The window starting at frame 37 blocks inside the model until the test releases it. This
    // lets reset() be called while a window is being decoded.
    reads->hook = [&](const Read& read) {
        if (read.firstFrame == 37) {  // [3 s, 11 s) starts at frame 37.5
            inSecond.count_down();
            release.wait();
        }
    };
    auto manager = started(threeSecond(), reads);
    auto updates = manager->transcriptionUpdates();
    // After the reset at 8 s: w3 at 2.4 s, w4 at 11.44 s and w5 at 14.4 s of the new count.
    const auto audio = recording(30.0, {{30, {1}}, {67, {2}}, {130, {3}}, {243, {4}}, {280, {5}}});
    // Only the first 8 s are streamed, which is enough to reach the held second window.
    stream(*manager, std::vector<float>(audio.begin(), audio.begin() + 8 * kSampleRate));
    inSecond.wait();
    std::thread resetter([&] { manager->reset(); });
    // The pause gives reset() time to begin while the window is still held, before it is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.count_down();
    resetter.join();
    // The window decoded before the reset left nothing behind it.
    EXPECT_EQ(manager->volatileTranscript(), "");
    EXPECT_EQ(manager->confirmedTranscript(), "");

    // The rest of the audio counts from sample 0 again: its first window has no left context,
    // and nothing is confirmed before 10 s of it.
    stream(*manager, std::vector<float>(audio.begin() + 8 * kSampleRate, audio.end()));
    EXPECT_EQ(manager->finish(), "w3 w4 w5");
    const auto all = reads->all();
    ASSERT_GE(all.size(), 3u);
    // The first window after the reset starts at frame 100, which is 8 s of the whole recording.
    EXPECT_EQ(all[2].firstFrame, 100);  // 8 s
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& update : drain(*updates)) {
        if (!update.text.empty()) seen.emplace_back(update.text, update.isConfirmed);
    }
    // w3, at 2.4 s of the new count, is still volatile. w4 and w5 come after 10 s of it and are
    // confirmed.
    EXPECT_THAT(seen, ElementsAre(std::pair<std::string, bool>{"w1", false},
                                  std::pair<std::string, bool>{"w2", false},
                                  std::pair<std::string, bool>{"w3", false},
                                  std::pair<std::string, bool>{"w4", true},
                                  std::pair<std::string, bool>{"w5", true}));
}

TEST_F(SlidingWindowAsrManagerTest, SixteenKilohertzBuffersAreCopiedAndOthersConverted) {
    auto reads = std::make_shared<ModelLog>();
    auto manager = started(SlidingWindowAsrConfig::shortContext(), reads);
    // Values no resampler keeps: the token id itself in the samples.
    stream(*manager, recording(3.0, {{5, {1}}}));
    auto format = platform::audiofile::AudioFormat::make(platform::audiofile::CommonFormat::float32,
                                                         48000, 1, false);
    // One second of 48 kHz audio has to be converted, and it adds 16000 samples.
    auto buffer = AudioConverter::PcmBuffer::make(*format, 48000);
    buffer->setFrameLength(48000);
    manager->streamAudio(*buffer);
    EXPECT_EQ(manager->finish(), "w1");
    const auto all = reads->all();
    ASSERT_EQ(all.size(), 1u);
    // All the audio fits in a single window: 48000 samples copied plus 16000 converted.
    EXPECT_EQ(all[0].validLength, 48000 + 16000);
}

TEST_F(SlidingWindowAsrManagerTest, SeamRepeatsAreDroppedAtSpeechRates) {
    // shortContext windows overlap by 4 s (2 s left context, 2 s right context), all of it
    // decoded twice; every word must come out once, up to 6.25 tokens a second.
    for (const int spacing : {2, 3, 4, 6}) {
        SCOPED_TRACE("a token every " + std::to_string(spacing) + " frames");
        Script script;
        std::vector<int> ids;
        // Token ids cycle through 1 to 900 for frames 3 to 489. The expected text is those ids in
        // order, each exactly once.
        for (int frame = 3, n = 0; frame < 490; frame += spacing, ++n) {
            script[frame] = Token{1 + n % 900};
            ids.push_back(1 + n % 900);
        }
        auto manager = started(SlidingWindowAsrConfig::shortContext());
        stream(*manager, recording(40.0, script));
        EXPECT_EQ(manager->finish(), words(ids));
    }
}

}  // namespace
}  // namespace sonaveil::test::sliding
