// Sessions: texts taken piece by piece into one frame stream, the end-of-speech tails, stopping
// from outside and from the generation itself, errors, a dropped session, seeded noise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "sonaveil/tts/pocket_tts/PocketTtsSession.hpp"
#include "tts/pocket_tts/support/PocketTtsSynthesisSupport.hpp"

namespace sonaveil::pockettest::session_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace PocketTtsSynthesizer;

constexpr auto kEnglish = PocketTtsLanguage::english;

// Sessions made on this thread find the store through binding_; the last test shows that a thread
// with no such binding is refused. The store is loaded before it is bound because a session on an
// unloaded store fails with "constants not loaded".
class PocketTtsSessionTest : public SynthesisFixture {
  protected:
    void SetUp() override {
        SynthesisFixture::SetUp();
        store_->loadIfNeeded();
        binding_.emplace(*store_);
        alba_ = store_->voiceData("alba");
    }
    // Temperature 0 and seed 1 unless a test wants noise. The voice is the shipped alba one, which
    // carries a cache snapshot.
    std::unique_ptr<PocketTtsSession> session(float temperature = 0.0f, std::uint64_t seed = 1) {
        return makeSession(*alba_, seed, temperature, kEnglish);
    }
    // Frames of the given texts, the queue then closed.
    Drained speak(const std::vector<std::string>& texts, float temperature = 0.0f, std::uint64_t seed = 1) {
        auto s = session(temperature, seed);
        for (const auto& text : texts) s->enqueue(text);
        s->finish();
        return drain(s->frames());
    }

    std::optional<ModelStoreBinding> binding_;
    std::shared_ptr<const PocketTtsVoiceData> alba_;
};

// The voice prefill runs when the session is made, before any text arrives. It is logged even
// though no flow step ever runs.
TEST_F(PocketTtsSessionTest, FinishWithoutTextEndsTheFramesAtOnce) {
    const Drained out = speak({});
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.frames.empty());
    EXPECT_EQ(log_->flowlmCalls(), 0);
    EXPECT_THAT(log().messages("PocketTtsSynthesizer"), Contains("Session voice prefill at position 10"));
}

// A NaN position from the model is logged as 0 and does not fail the session. The cloned voice is
// one 1024-value frame with no cache snapshot, so its prompt goes through cond_step, where the NaN
// is read.
TEST_F(PocketTtsSessionTest, APositionThatIsNoNumberIsLoggedAsZero) {
    log_->condPosition = std::numeric_limits<double>::quiet_NaN();
    const PocketTtsVoiceData cloned{std::vector<float>(1024, 0.5f), 1, std::nullopt};
    auto s = makeSession(cloned, 1, 0.0f, kEnglish);  // its prompt goes through cond_step
    s->finish();
    EXPECT_FALSE(drain(s->frames()).error);
    EXPECT_THAT(log().messages("PocketTtsSynthesizer"),
                Contains("Session voice prefill at position 0"));
}

// The fake model ends speech at step 0, and the short text "Hello." then gets four tail frames,
// five in all. A text of only spaces takes no utterance index, so Hello's frames still carry index
// 0.
TEST_F(PocketTtsSessionTest, AWhiteSpaceTextIsSkippedAndDoesNotCount) {
    log_->eosAtStep = {{0, 1.0f}};
    const Drained out = speak({"  ", "Hello."});
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.frames.size(), 5u);
    for (const AudioFrame& f : out.frames) EXPECT_EQ(f.utteranceIndex, 0);
    EXPECT_THAT(log().messages("PocketTtsSession"), Contains("Session enqueued 'Hello.', 1 chunk(s)"));
}

// The last frame is the end-of-speech step plus the tail. "Hello" (one word) gives 1 + 4 = 5,
// while "a b a b a b" (six words) gives 1 + 2 = 3. Indexes start at 0, so the frame count is the
// last index plus one.
TEST_F(PocketTtsSessionTest, TheEndOfSpeechTailDependsOnTheChunkLength) {
    const struct {
        const char* text;
        std::int64_t lastFrame;
    } cases[] = {{"Hello", 1 + 4}, {"a b a b a b", 1 + 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        log_->reset();
        log_->eosAtStep = {{1, 0.5f}};
        const Drained out = speak({c.text});
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_FALSE(out.frames.empty());
        EXPECT_EQ(out.frames.back().frameIndex, c.lastFrame);
        EXPECT_EQ(static_cast<std::int64_t>(out.frames.size()), c.lastFrame + 1);
    }
}

// Frame 0 marks the start of each chunk, because the frame index restarts for every chunk. The
// first text is utterance 0, chunk 0 of 1, and the last start belongs to utterance 1.
TEST_F(PocketTtsSessionTest, TextsAreNumberedAndTheirChunksRestart) {
    log_->eosAtStep = {{0, 1.0f}};
    const Drained out = speak({"Hello.", "Hello world. Hello world."});
    ASSERT_FALSE(out.error) << *out.error;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> starts;  // utterance, chunk, count
    for (const AudioFrame& f : out.frames) {
        if (f.frameIndex == 0) starts.emplace_back(*f.utteranceIndex, f.chunkIndex, f.chunkCount);
    }
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), std::make_tuple(std::int64_t{0}, std::int64_t{0}, std::int64_t{1}));
    EXPECT_EQ(std::get<0>(starts.back()), 1);
}

// No finish() is called here. Cancelling during the third model call still lets that call yield
// its frame, so exactly three frames and three calls come out.
TEST_F(PocketTtsSessionTest, CancelFromTheGenerationItselfLetsTheStepInFlightFinish) {
    auto s = session();
    log_->onCall = [&] {
        // Reached on the generation thread: must not wait for itself.
        if (log_->flowlmCalls() == 3) s->cancel();
    };
    s->enqueue("Hello world");
    const Drained out = drain(s->frames());
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.frames.size(), 3u);
    EXPECT_EQ(log_->flowlmCalls(), 3);
}

// The model is held inside its second call. cancel() returns only after generation has stopped, so
// it runs on its own thread while this thread releases the held call. A text enqueued after
// cancel() adds no model call.
TEST_F(PocketTtsSessionTest, CancelFromTheOwnerEndsTheFramesAndTheModelCalls) {
    auto s = session();
    log_->holdAtCall = 2;
    s->enqueue("Hello world");
    log_->waitHeld();
    // The stop may reach the generation some steps after the release (or after the chunk);
    // once cancel() has returned, however, the frames have ended and nothing runs any more.
    std::jthread canceller([&] { s->cancel(); });
    log_->release();
    canceller.join();
    const std::int64_t calls = log_->flowlmCalls();
    const Drained out = drain(s->frames());
    EXPECT_FALSE(out.error);
    EXPECT_EQ(static_cast<std::int64_t>(out.frames.size()), calls);
    s->enqueue("Hello");  // dropped
    EXPECT_EQ(log_->flowlmCalls(), calls);
}

// The second model call fails. The one frame from the first call is still delivered, then the
// error ends the stream, and the second text never runs.
TEST_F(PocketTtsSessionTest, AnErrorEndsTheFramesAfterTheEarlierOnes) {
    log_->failAtCall = 1;
    const Drained out = speak({"Hello", "Hello"});
    ASSERT_TRUE(out.error);
    EXPECT_THAT(*out.error, HasSubstr("flowlm_step failed"));
    EXPECT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(log_->flowlmCalls(), 2);
}

// The session's thread holds a reference to the flow model, which raises its use count while
// frames are read. Dropping the session with neither finish() nor cancel() must stop that thread
// and return the count to its earlier value.
TEST_F(PocketTtsSessionTest, ADroppedSessionEndsItsThread) {
    const auto flowModel = store_->flowlmStep();
    const long before = flowModel.use_count();
    log_->eosAtStep = {{0, 1.0f}};
    auto s = session();
    s->enqueue("Hello");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->frames().next());
    EXPECT_GT(flowModel.use_count(), before);
    s.reset();  // neither finished nor cancelled
    EXPECT_EQ(flowModel.use_count(), before);
}

// Two runs with the same seed at temperature 0.7 must match sample for sample. Each text gives
// five frames, so frames[5] is the first frame of the second text.
TEST_F(PocketTtsSessionTest, OneSeedGivesEqualSamplesAndTextsContinueTheNoise) {
    const auto samplesOf = [](const Drained& d) {
        std::vector<float> all;
        for (const AudioFrame& f : d.frames) all.insert(all.end(), f.samples.begin(), f.samples.end());
        return all;
    };
    log_->eosAtStep = {{0, 1.0f}};
    const Drained first = speak({"Hello", "Hello"}, 0.7f, 11);
    const Drained second = speak({"Hello", "Hello"}, 0.7f, 11);
    ASSERT_EQ(first.frames.size(), 10u);
    EXPECT_EQ(samplesOf(first), samplesOf(second));
    // Frame 0 of each text, less the decoder's counter (100 per frame): another draw of noise.
    std::vector<float> a, b;
    for (std::size_t j = 0; j < 32; ++j) {
        a.push_back(first.frames[0].samples[j]);
        b.push_back(first.frames[5].samples[j] - 500.0f);
    }
    EXPECT_NE(a, b);
}

// A bad temperature, an unloaded store and a thread with no bound store are each refused with a
// PocketTTSError when the session is made, and no model call of any kind happens. The unloaded
// store's binding is confined to its own block.
TEST_F(PocketTtsSessionTest, ASessionIsRefusedBeforeAnyThreadStarts) {
    const auto message = [](const std::function<void()>& call) {
        const auto error = caught<PocketTTSError>(call);
        return error ? error->detail() : std::string("(no error)");
    };
    EXPECT_THAT(message([&] { session(-1.0f); }), HasSubstr("temperature"));
    EXPECT_THAT(message([&] { session(std::numeric_limits<float>::quiet_NaN()); }), HasSubstr("temperature"));
    std::unique_ptr<PocketTtsModelStore> unloaded = makeStore();
    {
        ModelStoreBinding bound(*unloaded);
        EXPECT_EQ(message([&] { session(); }), "PocketTTS constants not loaded");
    }
    std::jthread elsewhere([&] {
        EXPECT_EQ(message([&] { session(); }), "PocketTtsSynthesizer requires a model store context.");
    });
    elsewhere.join();
    EXPECT_EQ(log_->allCalls(), 0);
}

}  // namespace
}  // namespace sonaveil::pockettest::session_test
