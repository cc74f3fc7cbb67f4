// Text to frames: budgets, the end-of-speech window, seeded noise and the Mimi state carried
// across chunks while the cache restarts from the voice, stopping, errors, the cache's room, and
// the collected operation's filtering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "sonaveil/foundation/Cancellation.hpp"
#include "sonaveil/tts/frontend/AudioPostProcessor.hpp"
#include "tts/pocket_tts/support/PocketTtsSynthesisSupport.hpp"

namespace sonaveil::pockettest::generation_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace PocketTtsSynthesizer;

constexpr auto kEnglish = PocketTtsLanguage::english;

// Each test starts with the fixture's store loaded and bound to the test thread, so synthesis
// calls that take a voice by name find their store without being handed one.
class PocketTtsGeneration : public SynthesisFixture {
  protected:
    // The store is loaded before the binding is made, and the binding is emplaced only after the
    // base SetUp has created store_.
    void SetUp() override {
        SynthesisFixture::SetUp();
        store_->loadIfNeeded();
        binding_.emplace(*store_);
    }
    // Defaults used by most tests: the voice "alba", temperature 0, seed 1 and a token limit of
    // 50, in English.
    FrameStream stream(std::string_view text, float temperature = 0.0f, std::uint64_t seed = 1,
                       std::int64_t maxTokens = 50) {
        return synthesizeStreaming(text, "alba", seed, temperature, maxTokens, kEnglish);
    }
    // Drains the whole stream into its frames plus the error, if any, that ended it.
    Drained run(std::string_view text, float temperature = 0.0f, std::uint64_t seed = 1,
                std::int64_t maxTokens = 50) {
        FrameStream s = stream(text, temperature, seed, maxTokens);
        return drain(s);
    }
    // The latent behind a frame: the echoing Mimi decoder adds 100 x its frame counter.
    static std::vector<float> latentOf(const AudioFrame& frame, std::int64_t counter) {
        // Only the first 32 samples are read; a frame with counter 3 whose first sample is
        // kVelocity + 300 gives back kVelocity there.
        std::vector<float> latent;
        for (std::size_t j = 0; j < 32; ++j) latent.push_back(frame.samples[j] - 100.0f * static_cast<float>(counter));
        return latent;
    }

    // Kept for the whole test, so this thread's model store context stays store_ until teardown.
    std::optional<ModelStoreBinding> binding_;
};

TEST_F(PocketTtsGeneration, AChunkWithoutEndOfSpeechFillsItsBudgetOfRawWords) {
    // No end-of-speech logit is scripted, so the single chunk runs to its budget; the pairs pin
    // the budgets for one, four and two words, the last text carrying a doubled space.
    const std::pair<const char*, std::size_t> cases[] = {{"Hello", 37}, {"a b a b", 75}, {"Hello  world", 50}};
    for (const auto& [text, budget] : cases) {
        SCOPED_TRACE(text);
        const Drained out = run(text);
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_EQ(out.frames.size(), budget);
        for (std::size_t i = 0; i < budget; ++i) {
            // Frame indices count from 0 within the chunk, and a lone chunk is index 0 of a count
            // of 1.
            EXPECT_EQ(out.frames[i].frameIndex, static_cast<std::int64_t>(i));
            EXPECT_EQ(out.frames[i].chunkIndex, 0);
            EXPECT_EQ(out.frames[i].chunkCount, 1);
            EXPECT_FALSE(out.frames[i].utteranceIndex);
            EXPECT_EQ(out.frames[i].samples.size(), 1920u);
        }
    }
}

TEST_F(PocketTtsGeneration, TheEndOfSpeechWindowOpensOnlyAboveTheThreshold) {
    // The logit is scripted at step 0: 0 and -3.999 open the window and end the chunk at 5 frames
    // after 6 step calls, while exactly -4.0 and NaN leave it shut, so the chunk fills its budget
    // of 37 with one call per frame; the threshold is a strict greater-than, which NaN never
    // passes.
    const struct {
        float logit;
        std::size_t frames;
        std::int64_t stepCalls;
    } cases[] = {{0.0f, 5, 6},
                 {-3.999f, 5, 6},
                 {-4.0f, 37, 37},
                 {std::numeric_limits<float>::quiet_NaN(), 37, 37}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logit);
        // Clears the recorded calls and scripted logits left by the previous case.
        log_->reset();
        log_->eosAtStep = {{0, c.logit}};
        const Drained out = run("Hello");  // a short chunk: a tail of 3 + 2 frames
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_EQ(out.frames.size(), c.frames);
        EXPECT_EQ(out.frames.back().frameIndex, static_cast<std::int64_t>(c.frames) - 1);
        EXPECT_EQ(log_->flowlmCalls(), c.stepCalls);
    }
    // The log counts chunks from 1, while frames carry chunkIndex from 0.
    EXPECT_THAT(log().messages("PocketTtsSynthesizer"), Contains("Stream chunk 1 EOS at step 0"));
}

TEST_F(PocketTtsGeneration, NoiseAndMimiStateRunOnAcrossChunksWhileTheCacheRestartsFromTheVoice) {
    // Two sentences make two chunks; the logit of 1.0 at step 2 opens the end-of-speech window,
    // and temperature 0.7 with seed 9 makes the noise matter.
    log_->eosAtStep = {{2, 1.0f}};
    const Drained out = run("Hello world. Hello world.", 0.7f, 9, 4);
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.frames.back().chunkCount, 2);
    std::vector<std::size_t> chunkStarts;
    // frameIndex restarts at 0 with each chunk, which is how chunk starts are found; chunkIndex
    // must equal the number of starts seen so far minus one.
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
        if (out.frames[i].frameIndex == 0) chunkStarts.push_back(i);
        EXPECT_EQ(out.frames[i].chunkIndex, chunkStarts.size() - 1) << i;
    }
    ASSERT_EQ(chunkStarts.size(), 2u);
    // The decoder's counter went on from chunk to chunk; the noise did too.
    const auto second = static_cast<std::int64_t>(chunkStarts[1]);
    for (std::size_t j = 0; j < 32; ++j) {
        EXPECT_LT(std::abs(latentOf(out.frames[chunkStarts[1]], second)[j]), 20.0f);
    }
    // Both chunks read the same text, so equal first latents would mean the noise had been
    // reseeded for the second chunk.
    EXPECT_NE(latentOf(out.frames[0], 0), latentOf(out.frames[chunkStarts[1]], second));

    // Each chunk's first step sees the voice's position (layer 0 at 10) plus its own text rows.
    std::lock_guard lock(log_->mutex);
    std::int64_t condSoFar = 0;
    int starts = 0;
    // condBefore is a running total of conditioning rows, so a chunk's rows are its difference
    // from the previous start; if the first chunk added 4 rows its first step is at 14, and the
    // second chunk is again at 10 plus its own rows, not after the first chunk's frames.
    for (std::size_t call = 0; call < log_->steps.size(); ++call) {
        if (log_->steps[call] != 0) continue;
        ++starts;
        const std::int64_t rows = log_->condBefore[call] - condSoFar;
        condSoFar = log_->condBefore[call];
        EXPECT_GT(rows, 0);
        EXPECT_EQ(log_->positions[call], static_cast<double>(10 + rows)) << call;
    }
    EXPECT_EQ(starts, 2);
}

TEST_F(PocketTtsGeneration, EqualSeedsGiveEqualSamples) {
    // Joins every sample of one run at temperature 0.7, where the seed changes the noise.
    const auto samplesOf = [&](std::uint64_t seed) {
        std::vector<float> all;
        for (const AudioFrame& f : run("Hello world", 0.7f, seed).frames) {
            all.insert(all.end(), f.samples.begin(), f.samples.end());
        }
        return all;
    };
    const std::vector<float> first = samplesOf(42);
    ASSERT_FALSE(first.empty());
    // Seed 42 twice gives identical samples, and seed 43 must give different ones.
    EXPECT_EQ(samplesOf(42), first);
    EXPECT_NE(samplesOf(43), first);
}

TEST_F(PocketTtsGeneration, AStoppedStreamMakesNoFurtherModelCall) {
    // The log holds one model call, so the stop lands while a step is in flight.
    log_->holdAtCall = 2;
    FrameStream s = stream("Hello world");
    ASSERT_TRUE(s.next());
    ASSERT_TRUE(s.next());
    log_->waitHeld();
    // Stop is requested before the held call is released, so once it returns no further step may
    // start; the count of 3 includes the held call.
    s.requestStop();
    log_->release();
    s.cancel();
    EXPECT_EQ(log_->flowlmCalls(), 3);
    const Drained rest = drain(s);
    EXPECT_FALSE(rest.error);
    EXPECT_LE(rest.frames.size(), 1u);  // the step that was in flight
    // Draining after the stop makes no further call.
    EXPECT_EQ(log_->flowlmCalls(), 3);
}

TEST_F(PocketTtsGeneration, ALaterChunkFailingEndsTheStreamAfterTheEarlierFrames) {
    // With the window open at step 0 the first chunk gives 5 frames from 6 calls, numbered 0 to 5,
    // which puts call 6 at the second chunk's start.
    log_->eosAtStep = {{0, 1.0f}};
    log_->failAtCall = 6;  // the first step of the second chunk
    const Drained out = run("Hello world. Hello world.", 0.0f, 1, 4);
    // The error arrives after the first chunk's frames, and none of the delivered frames belongs
    // to chunk 1.
    ASSERT_TRUE(out.error);
    EXPECT_THAT(*out.error, HasSubstr("flowlm_step failed"));
    ASSERT_EQ(out.frames.size(), 5u);
    for (const AudioFrame& f : out.frames) EXPECT_EQ(f.chunkIndex, 0);
}

TEST_F(PocketTtsGeneration, TheFrameBudgetIsBoundByTheCacheAndAnOverfullPrefillFails) {
    // Builds a voice whose cache snapshot has kLayers empty layers, each at the given position, so
    // the prefill starts there.
    const auto voiceAt = [](std::int64_t offset) {
        PocketTtsVoiceData voice;
        voice.cacheSnapshot.emplace();
        for (std::int64_t i = 0; i < kLayers; ++i) voice.cacheSnapshot->layers.push_back({{}, offset});
        return voice;
    };
    // Starting at 490 leaves 22 positions, fewer than the 37 frames "Hello" would get, so the
    // budget shrinks to the room left after the text rows: a first step at 500 would give 12
    // frames.
    FrameStream capped = synthesizeStreaming("Hello", voiceAt(490), 1, 0.0f, 50, kEnglish);
    const Drained out = drain(capped);
    ASSERT_FALSE(out.error) << *out.error;
    {
        std::lock_guard lock(log_->mutex);
        ASSERT_FALSE(log_->positions.empty());
        EXPECT_GT(log_->positions[0], 490);
        EXPECT_EQ(static_cast<double>(out.frames.size()), 512 - log_->positions[0]);
    }
    // The shrunken budget is announced by a warning about the cache positions left.
    bool warned = false;
    for (const std::string& m : log().messages("PocketTtsSynthesizer")) {
        warned = warned || m.find("key/value cache positions are left") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    log_->reset();
    // At 510 the text rows alone pass 512, and this is refused before any model call, so no frame
    // is given.
    FrameStream overfull = synthesizeStreaming("Hello", voiceAt(510), 1, 0.0f, 50, kEnglish);
    const Drained failed = drain(overfull);
    ASSERT_TRUE(failed.error);
    EXPECT_THAT(*failed.error, HasSubstr("more than the key/value cache's 512"));
    EXPECT_TRUE(failed.frames.empty());
    EXPECT_EQ(log_->allCalls(), 0);
}

TEST_F(PocketTtsGeneration, AnUnusableTemperatureIsRefusedBeforeAnyStreamExists) {
    // Negative, NaN and infinite temperatures are each refused when the call is made, for the
    // stream and for the collected operation, with processingFailed; 0 stays allowed, as the other
    // tests use it.
    for (const float t : {-0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(t);
        const auto error = caught<PocketTTSError>([&] { stream("Hello", t); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_TRUE(caught<PocketTTSError>([&] {
            synthesize("Hello", PocketTtsVoiceData{}, 1, t, false, 50, kEnglish);
        }));
    }
    // No model was called for any of them.
    EXPECT_EQ(log_->allCalls(), 0);
}

TEST_F(PocketTtsGeneration, AnEmptyTextMakesNoFrameAndNoModelCall) {
    // Texts that are empty or hold only whitespace.
    for (const char* text : {"", "   ", " \n\t "}) {
        SCOPED_TRACE(testing::PrintToString(text));
        const Drained out = run(text);
        EXPECT_FALSE(out.error);
        EXPECT_TRUE(out.frames.empty());
        // The collected call gives no samples and 44 bytes of audio, a WAV header with no data.
        const SynthesisResult collected = synthesize(text, "alba", 1, 0.0f, true, 50, kEnglish);
        EXPECT_EQ(collected.frameCount, 0);
        EXPECT_TRUE(collected.samples.empty());
        EXPECT_EQ(collected.audio.size(), 44u);
    }
    EXPECT_EQ(log_->allCalls(), 0);
}

TEST_F(PocketTtsGeneration, ACollectedSynthesisJoinsTheFramesAndAStopCancelsIt) {
    // The window opens at step 0, so "Hello" gives 5 frames.
    log_->eosAtStep = {{0, 1.0f}};
    const SynthesisResult result = synthesize("Hello", "alba", 1, 0.0f, false, 50, kEnglish);
    EXPECT_EQ(result.frameCount, 5);
    ASSERT_EQ(result.samples.size(), 5u * 1920u);
    // The first sample of frame 4 carries the decoder's counter of 4, 400 above kVelocity, so the
    // frames are joined in order.
    EXPECT_EQ(result.samples[4 * 1920], kVelocity + 400.0f);
    // 44 header bytes plus 2 bytes for each of the 9600 samples.
    EXPECT_EQ(result.audio.size(), 44u + 2u * 5u * 1920u);
    EXPECT_FALSE(result.eosStep);
    const auto messages = log().messages("PocketTtsSynthesizer");
    // One collected call logs both lines, the collected one and the streaming one.
    EXPECT_THAT(messages, Contains("PocketTTS synthesizing with custom voice: 'Hello'"));
    EXPECT_THAT(messages, Contains("PocketTTS streaming synthesis with custom voice: 'Hello'"));
    // 9600 samples at 24 kHz last 0.40 seconds.
    EXPECT_THAT(messages, Contains("Audio duration: 0.40s"));

    log_->reset();
    // The held call lets the stop be requested while a step runs on the caller's thread.
    log_->holdAtCall = 3;
    std::stop_source stop;
    std::optional<std::string> outcome;
    std::jthread caller([&] {
        const ModelStoreBinding bound(*store_);  // the binding belongs to its thread
        try {
            // The collected call watches this token and ends with CancellationError instead of
            // returning audio.
            synthesize("Hello world", "alba", 1, 0.0f, false, 50, kEnglish, stop.get_token());
            outcome = "returned audio";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        } catch (const std::exception& e) {
            outcome = e.what();
        }
    });
    log_->waitHeld();
    stop.request_stop();
    log_->release();
    caller.join();
    EXPECT_EQ(outcome, "cancelled");
    // Four calls were made, the held one included, and none after the stop.
    EXPECT_EQ(log_->flowlmCalls(), 4);
}

TEST_F(PocketTtsGeneration, TheLogShowsNoMoreOfTheTextThanItsFirstEightyCharacters) {
    log_->eosAtStep = {{0, 1.0f}};
    std::string text;
    for (int i = 0; i < 30; ++i) text += "\u00e9b ";  // 90 characters, 120 bytes
    FrameStream s = stream(text);
    drain(s);
    // é is two bytes in UTF-8, so the cut is by characters: the expected text is the first 80
    // characters, 26 groups of "éb " and then "éb".
    std::string shown;
    for (int i = 0; i < 80; ++i) shown += i % 3 == 0 ? "\u00e9" : i % 3 == 1 ? "b" : " ";
    const auto messages = log().messages("PocketTtsSynthesizer");
    EXPECT_THAT(messages, Contains("PocketTTS streaming synthesis with custom voice: '" + shown + "'"));
    // No message holds the whole 90-character text.
    for (const std::string& m : messages) EXPECT_EQ(m.find(text), std::string::npos) << m;
}

TEST_F(PocketTtsGeneration, MissingPiecesAreReportedInOrder) {
    // Gives the error's detail, or "(no error)" so that a missing throw shows in the comparison.
    const auto message = [](const std::function<void()>& call) {
        const auto error = caught<PocketTTSError>(call);
        return error ? error->detail() : std::string("(no error)");
    };
    // The fixture's binding makes store_ this thread's context.
    EXPECT_EQ(modelStoreContext(), store_.get());
    std::unique_ptr<PocketTtsModelStore> unloaded = makeStore();
    {
        // Binds the unloaded store in place of store_ for this scope only.
        ModelStoreBinding bound(*unloaded);
        // A voice by name is looked up first, and the store cannot before it is loaded.
        EXPECT_EQ(message([&] { stream("Hello"); }), "PocketTTS repository not loaded");
        // With voice data given no lookup happens, so the first missing piece reported is the
        // constants.
        EXPECT_EQ(message([&] { synthesizeStreaming("Hello", PocketTtsVoiceData{}, 1, 0, 50, kEnglish); }),
                  "PocketTTS constants not loaded");
    }
    // A new thread has no binding, so both the collected and the streaming call report the missing
    // context before anything else.
    std::jthread elsewhere([&] {
        EXPECT_EQ(modelStoreContext(), nullptr);  // the binding belongs to its thread
        EXPECT_EQ(message([&] { synthesize("Hello", PocketTtsVoiceData{}, 1, 0, false, 50, kEnglish); }),
                  "PocketTtsSynthesizer requires a model store context.");
        EXPECT_EQ(message([&] { synthesizeStreaming("Hello", "alba", 1, 0, 50, kEnglish); }),
                  "PocketTtsSynthesizer requires a model store context.");
    });
}

// Coefficients of a biquad from its impulse response h: h0 = b0, h1 = b1 - a1 h0,
// h2 = b2 - a1 h1 - a2 h0, and h3, h4 follow the poles alone.
TEST(PocketTtsPostProcessing, TheShelfHasItsFiveCoefficients) {
    // A unit impulse through the shelf leaves its impulse response in h; the shelf runs at 24000
    // Hz with a 6000 Hz corner and a gain of -3 dB.
    std::vector<float> h(5, 0.0f);
    h[0] = 1.0f;
    AudioPostProcessor::highShelf(h, 24000.0f, 6000.0f, -3.0f);
    // h3 = -a1 h2 - a2 h1 and h4 = -a1 h3 - a2 h2 form a 2x2 system in a1 and a2, solved by
    // Cramer's rule with this determinant.
    const double det = double(h[2]) * h[2] - double(h[3]) * h[1];
    const double a1 = (-double(h[3]) * h[2] + double(h[4]) * h[1]) / det;
    const double a2 = (-double(h[4]) * h[2] + double(h[3]) * h[3]) / det;
    // Once the poles are known, the numerators are read back from the first three response terms.
    const double b0 = h[0], b1 = h[1] + a1 * b0, b2 = h[2] + a1 * h[1] + a2 * h[0];
    EXPECT_NEAR(b0, 0.8413951, 1e-5);
    EXPECT_NEAR(b1, 0.0850316, 1e-5);
    EXPECT_NEAR(b2, 0.1458188, 1e-5);
    EXPECT_NEAR(a1, -0.1010604, 1e-5);
    EXPECT_NEAR(a2, 0.1733059, 1e-5);
}

TEST(PocketTtsPostProcessing, ShortArraysGetOnlyTheFiltersThatFit) {
    // Runs the high-pass alone, on a copy.
    const auto highPassed = [](std::vector<float> x) {
        AudioPostProcessor::highPass(x, 24000.0f, 80.0f);
        return x;
    };
    std::vector<float> one = {0.5f};
    // A single sample passes through unchanged.
    PocketTtsSynthesizer::postProcess(one);
    EXPECT_EQ(one, std::vector<float>{0.5f});
    std::vector<float> two = {0.5f, -0.25f};
    PocketTtsSynthesizer::postProcess(two);
    // Two samples get the high-pass but not the shelf.
    EXPECT_EQ(two, highPassed({0.5f, -0.25f}));
    std::vector<float> three = {0.5f, -0.25f, 1.0f};
    PocketTtsSynthesizer::postProcess(three);
    // The shelf in transposed direct form II from rest, after the high-pass.
    const std::vector<float> x = highPassed({0.5f, -0.25f, 1.0f});
    // The coefficients pinned by the previous test.
    const double b0 = 0.8413951, b1 = 0.0850316, b2 = 0.1458188, a1 = -0.1010604, a2 = 0.1733059;
    // Both state registers start at zero, the filter at rest.
    double z1 = 0, z2 = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const double y = b0 * x[i] + z1;
        z1 = b1 * x[i] - a1 * y + z2;
        z2 = b2 * x[i] - a2 * y;
        EXPECT_NEAR(three[i], y, 1e-5) << i;
    }
}

}  // namespace
}  // namespace sonaveil::pockettest::generation_test
