// The sliding-window session over model sets fetched from a loopback hub: first-use loading,
// one transcriber and one engine per source, removal and cleanup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "asr/support/SyntheticParakeet.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/streaming/SlidingWindowAsrSession.hpp"
#include "streaming/SlidingWindowTestSupport.hpp"
#include "streaming/StreamingModelSets.hpp"

namespace sonaveil::test::sliding {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

// Each test starts from a loopback hub that serves three repos: a v3 set whose vocabulary covers
// token ids 5, 6, 7 and 501 to 503, an EOU set in its "160ms" folder, and a Nemotron set in
// "nemotron_coreml_1120ms". The data home points at models()/"data", so the session's default
// model folders resolve there.
class SessionTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        // Held in an optional so that TearDown can restore XDG_DATA_HOME before the base fixture's
        // own teardown runs.
        dataHome_.emplace(models() / "data");
        const fs::path v3 = writeV3ModelSet(
            staging_.path(),
            R"({"5": "\u2581hel", "6": "lo", "7": "\u2581world", "501": "\u2581Belmora", "502": "\u2581meet", "503": "\u2581today"})");
        hubtest::FakeRepo("Veltrion/parakeet-tdt-0.6b-v3-coreml").contents(v3).publish(server());
        streaming::writeEouModelSet(staging_.path() / "eou", {{5, 1026}, {1026, 1026}},
                                    R"({"5": "▁hello"})");
        hubtest::FakeRepo eou("Veltrion/parakeet-realtime-eou-120m-coreml");
        eou.folder("160ms", staging_.path() / "eou");
        eou.publish(server());
        streaming::writeNemotronModelSet(staging_.path() / "nemotron", {{1, 8}, {8, 8}},
                                         R"({"1": "▁good"})");
        hubtest::FakeRepo nemotron("Veltrion/nemotron-speech-streaming-en-0.6b-coreml");
        nemotron.folder("nemotron_coreml_1120ms", staging_.path() / "nemotron");
        nemotron.publish(server());
        // Staging and publishing log too, so the log is cleared here and each test's expected
        // messages start with the session's own.
        log().clear();
    }
    void TearDown() override {
        dataHome_.reset();
        HubFixture::TearDown();
    }
    // Only the "SlidingWindowSession" category; the transcriber logs under "SlidingWindowASR",
    // which is checked separately.
    std::vector<std::string> messages() { return log().messages("SlidingWindowSession"); }

    testsupport::TempDir staging_;
    std::optional<ScopedDataHome> dataHome_;
};

TEST_F(SessionTest, FirstStreamLoadsTheModelsAndASourceKeepsItsTranscriber) {
    SlidingWindowAsrSession session;
    auto mic =
        session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortContext());
    EXPECT_THAT(messages(),
                ElementsAre("Created new SlidingWindowAsrSession",
                            "Loading ASR models for session...", "ASR models loaded successfully",
                            "Creating new stream for source: microphone"));
    EXPECT_EQ(mic->audioSource(), AudioSource::microphone);

    // The same source: the same transcriber, the second configuration ignored.
    log().clear();
    // The stream is not rebuilt: chunkSeconds stays 11.0 from shortContext even though longContext
    // was passed the second time.
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::longContext()),
              mic);
    EXPECT_EQ(mic->config().chunkSeconds, 11.0);
    EXPECT_THAT(messages(), ElementsAre("Stream already exists for source: microphone. Returning "
                                        "existing stream."));
    auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::shortContext());
    EXPECT_NE(system, mic);
    EXPECT_EQ(session.activeStreams().size(), 2u);

    // The shared models transcribe; a finished transcriber stays until it is removed.
    stream(*mic, helloWorldRecording(8192));
    EXPECT_EQ(mic->finish(), "hello world");
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortContext()),
              mic);
    log().clear();
    session.removeStream(AudioSource::microphone);
    // The second removal finds nothing, so it logs nothing; only one "Removed" line is expected.
    session.removeStream(AudioSource::microphone);
    EXPECT_THAT(messages(), ElementsAre("Removed stream for source: microphone"));
    EXPECT_EQ(session.stream(AudioSource::microphone), nullptr);
    // After removal the source gets a fresh transcriber, not the finished one.
    EXPECT_NE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortContext()),
              mic);
}

TEST_F(SessionTest, CreationsForOneSourceAreSerialised) {
    SlidingWindowAsrSession session;
    // Models are loaded up front, so the two threads race only over creating the stream for
    // AudioSource::system.
    session.loadModels();
    std::shared_ptr<SlidingWindowAsrManager> a;
    std::shared_ptr<SlidingWindowAsrManager> b;
    std::thread first([&] {
        a = session.createStream(AudioSource::system, SlidingWindowAsrConfig::shortContext());
    });
    std::thread second([&] {
        b = session.createStream(AudioSource::system, SlidingWindowAsrConfig::shortContext());
    });
    first.join();
    second.join();
    // If creation were not serialised, each thread could build its own manager and the pointers
    // would differ.
    EXPECT_EQ(a, b);
}

TEST_F(SessionTest, EnginesAreKeptWhateverTheVariantAndCleanupResetsThem) {
    SlidingWindowAsrSession session;
    // Cleanup on a session that has no streams or engines logs only its start and end lines.
    session.cleanup();
    EXPECT_THAT(messages(), ElementsAre("Created new SlidingWindowAsrSession",
                                        "Cleaning up SlidingWindowAsrSession...",
                                        "SlidingWindowAsrSession cleanup complete"));

    log().clear();
    auto eou =
        session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    EXPECT_EQ(eou->displayName(), "Parakeet EOU 120M (160ms)");
    // The microphone already has an EOU engine, so asking for a Nemotron variant returns that
    // engine unchanged.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::microphone),
              eou);
    auto nemotron =
        session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::system);
    EXPECT_EQ(session.engine(AudioSource::system), nemotron);
    EXPECT_THAT(messages(),
                ElementsAre("Creating Parakeet EOU 120M (160ms) engine for source: microphone",
                            "Engine already exists for source: microphone. Returning existing "
                            "engine.",
                            "Creating Nemotron 0.6B (1120ms) engine for source: system"));

    auto mic =
        session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortContext());
    // The update stream is taken before cleanup so the test can still see it end once the stream
    // has been cancelled.
    auto updates = mic->transcriptionUpdates();
    log().clear();
    session.cleanup();
    // Streams are cancelled first, then each source's engine is reset, microphone before system.
    EXPECT_THAT(messages(), ElementsAre("Cleaning up SlidingWindowAsrSession...",
                                        "Cancelled stream for source: microphone",
                                        "Reset engine for source: microphone",
                                        "Reset engine for source: system",
                                        "SlidingWindowAsrSession cleanup complete"));
    EXPECT_THAT(log().messages("SlidingWindowASR"), Contains("SlidingWindowAsrManager cancelled"));
    EXPECT_TRUE(updates->hasEnded());
    EXPECT_EQ(session.engine(AudioSource::microphone), nullptr);
    EXPECT_TRUE(session.activeStreams().empty());

    // Usable again: the models are loaded anew.
    log().clear();
    session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortContext());
    EXPECT_THAT(messages(), Contains("Loading ASR models for session..."));
}

TEST_F(SessionTest, FortySecondsWithATermInALaterWindowEndToEnd) {
    // shortContext over the on-disk set: windows [0, 13 s), [9 s, 24 s), [20 s, 35 s) and the
    // drain's [31 s, 40 s), all confirmed. "Belmora" is heard at 27.2 s, in the third window
    // only, where the audio says "Velmora".
    VelmoraCtc ctc;
    SlidingWindowAsrSession session;
    auto mic =
        session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortContext());
    // One term, "Velmora", with no filler terms.
    mic->configureVocabularyBoosting(ctc.vocabulary(1), ctc.models);
    auto updates = mic->transcriptionUpdates();
    auto audio = recording(
        40.0, {{20, {5}}, {21, {6}}, {30, {7}}, {200, {502}}, {340, {501}}, {450, {503}}});
    // The CTC logits for "velmora" begin at frame 340, the same frame where the Parakeet script
    // emits "Belmora".
    ctc.say(audio, {340});
    // Quarter-second buffers, so the window cuts fall inside buffers rather than on their edges.
    stream(*mic, audio, 0.25);
    EXPECT_EQ(mic->finish(), "hello world meet Velmora today");
    std::vector<std::string> texts;
    for (const auto& update : drain(*updates)) {
        EXPECT_TRUE(update.isConfirmed) << update.text;
        texts.push_back(update.text);
    }
    EXPECT_THAT(texts, ElementsAre("hello world", "meet", "Velmora", "today"));
    EXPECT_THAT(log().messages("SlidingWindowASR"),
                Contains("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"));
}

}  // namespace
}  // namespace sonaveil::test::sliding
