/*
 * Tests MagpieSynthesizer over scripted engine models. The fixture writes an engine repository
 * into the hub fixture's models directory, loads a MagpieModelStore through engineLoader and pairs
 * it with a MagpieTokenizer. Each test's EngineScript sets every decoder step's hidden output
 * through its hidden callback. The script also records encoder rows, step embeddings, prefill and
 * step counts and codec calls, which the assertions read back. Cases cover how the frame loop
 * stops, guidance, rejected output backings, chunk joining and decode overlap, seeding, warm-up,
 * blank input and failures from an unloaded or invalid store.
 */
#include "sonaveil/tts/magpie/MagpieSynthesizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/hub/HubTestSupport.hpp"
#include "tts/magpie/MagpieEngineSupport.hpp"

namespace sonaveil::magpietest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Two English sentences the chunker keeps apart.
constexpr const char* kTwoSentences =
    "Hello world, hello world, hello world now. Don't say hello to the world again today.";

// topK 1 makes the scripted hidden outputs fix every code. Peak normalisation is off so samples
// keep the codec's raw values, and the fixed seed makes runs repeatable.
MagpieSynthesisOptions greedy(std::int64_t maxSteps, std::int64_t minFrames = 0) {
    MagpieSynthesisOptions o;
    o.topK = 1;
    o.temperature = 1;
    o.maxSteps = maxSteps;
    o.minFrames = minFrames;
    o.seed = 1;
    o.peakNormalize = false;
    return o;
}

class MagpieSynthesizerTest : public hubtest::HubFixture {
  protected:
    // A loaded engine over the script.
    std::shared_ptr<MagpieSynthesizer> engine(std::shared_ptr<EngineScript> script = nullptr,
                                              const EngineConfig& config = {}) {
        // Each call replaces script_, so script_ always belongs to the most recently built engine;
        // a null script gets a fresh default one.
        script_ = script ? script : std::make_shared<EngineScript>();
        const fs::path repo = models() / "magpie-tts";
        // The repository is written only if it is absent, so a config passed to a later engine
        // call in the same test has no effect.
        if (!fs::exists(repo)) writeEngineRepository(repo, config);
        store_ = std::make_shared<MagpieModelStore>(
            models(), platform::ml::ComputeUnits::cpuOnly, std::set{MagpieLanguage::english},
            MagpieNanocodecPrecision::fp32,
            engineLoader(makeEngineModels(script_), script_->prefillModel));
        store_->load();
        // The 99 given here ends every encoder row these tests expect.
        tokenizer_ = std::make_shared<MagpieTokenizer>(repo / "tokenizer", 99);
        return std::make_shared<MagpieSynthesizer>(store_, tokenizer_);
    }
    // Fixed ids 10, 11 and 12 reach the encoder as {10, 11, 12, 99}.
    MagpieTokenizedText tokens() { return tokenizer_->tokenize({10, 11, 12}); }

    std::shared_ptr<EngineScript> script_;
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
};

TEST_F(MagpieSynthesizerTest, FrameLoopEndsByItsRules) {
    // At step at, the hidden pair is (1, code0); with code0 10 the first value is 0 instead, which
    // the codebook-3 case relies on. Every other step gives (0, step % 10).
    const auto eosAt = [](std::int64_t at, float code0 = 1) {
        return [at, code0](std::int64_t step) {
            return step == at ? std::pair<float, float>{code0 == 10 ? 0.0f : 1.0f, code0}
                              : std::pair<float, float>{0.0f, static_cast<float>(step % 10)};
        };
    };
    struct Case {
        const char* name;
        std::function<std::pair<float, float>(std::int64_t)> hidden;
        std::int64_t maxSteps, minFrames;
        std::int64_t frames;  // 0: "no audio frames generated"
        bool onEos;
    };
    // maxSteps 0 or end of speech at step 0 leave no frames and must throw. With minFrames 4 above
    // maxSteps 3, an early end is kept and the loop runs to 3 frames. minFrames 5 equal to
    // maxSteps 5 ignores end of speech on every step. The cache case has 24 − 3 = 21 frames.
    const Case cases[] = {
        {"no steps", eosAt(-1), 0, 0, 0, false},
        {"end of speech at step 0", eosAt(0), 10, 0, 0, false},
        {"end of speech before minFrames is kept", eosAt(1), 3, 4, 3, false},
        {"minFrames at maxSteps: never honoured", [](std::int64_t) {
             return std::pair<float, float>{1.0f, 0.0f};
         }, 5, 5, 5, false},
        {"end of speech in codebook 3", eosAt(5, 10), 10, 0, 5, true},
        {"end of speech after minFrames", eosAt(6), 10, 4, 6, true},
        // 24 cache rows, 3 of them the speaker's.
        {"the cache's end", eosAt(-1), 500, 0, 21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<EngineScript>();
        script->hidden = c.hidden;
        const auto synth = engine(script);
        log().clear();
        // A zero frame count means generateFrames must throw inferenceFailed under the name
        // "synthesize" instead of returning.
        if (c.frames == 0) {
            const MagpieError e =
                magpieErrorOf([&] { synth->generateFrames(tokens(), MagpieSpeaker::john, greedy(c.maxSteps, c.minFrames)); });
            EXPECT_EQ(e.kind(), MagpieError::Kind::inferenceFailed);
            EXPECT_EQ(e.name(), "synthesize");
            EXPECT_EQ(e.reason(), "no audio frames generated");
            continue;
        }
        const auto frames =
            synth->generateFrames(tokens(), MagpieSpeaker::john, greedy(c.maxSteps, c.minFrames));
        EXPECT_EQ(frames.numFrames, c.frames);
        EXPECT_EQ(frames.finishedOnEos, c.onEos);
        // Four codebook rows are returned, each as long as numFrames.
        ASSERT_EQ(frames.codebookRows.size(), 4u);
        for (const auto& row : frames.codebookRows) EXPECT_EQ(static_cast<std::int64_t>(row.size()), c.frames);
        // Only the maxSteps 500 case reaches the cache end, so exactly one "Decoder cache full"
        // line is expected there and none in any other case.
        const bool cacheFull = c.maxSteps == 500;
        const auto lines = log().messages("MagpieSynthesizer");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& m) { return m.starts_with("Decoder cache full"); }),
                  cacheFull ? 1 : 0);
        if (cacheFull) {
            EXPECT_THAT(lines, Contains("Decoder cache full at position 24 after 21 frames; the "
                                        "chunk ends without the end-of-speech code"));
        }
        if (c.onEos) {
            // The end-of-speech frame is not counted, so the EOS line names a step equal to the
            // frame count.
            EXPECT_THAT(lines, Contains("EOS at step " + std::to_string(c.frames)));
        }
    }
    // The kept end-of-speech frame holds the code in codebook 0.
    auto script = std::make_shared<EngineScript>();
    script->hidden = eosAt(1);
    const auto kept = engine(script)->generateFrames(tokens(), MagpieSpeaker::john, greedy(3, 4));
    // The kept end-of-speech frame at step 1 puts 15 in codebook 0 between the scripted codes 0
    // and 2.
    EXPECT_EQ(kept.codebookRows[0], (std::vector<std::int32_t>{0, 15, 2}));
}

TEST_F(MagpieSynthesizerTest, RowsAreCodebooksAndEmbeddingsTheirMean) {
    const auto synth = engine();
    const auto frames = synth->generateFrames(tokens(), MagpieSpeaker::leo, greedy(6));
    // Codebook c of frame t: t + c.
    for (std::int32_t c = 0; c < 4; ++c) {
        std::vector<std::int32_t> expected;
        for (std::int32_t t = 0; t < 6; ++t) expected.push_back(t + c);
        // With the default script, codebook c of frame t is t + c, so codebook 2 reads 2, 3, 4, 5,
        // 6, 7.
        EXPECT_EQ(frames.codebookRows[static_cast<std::size_t>(c)], expected) << c;
    }
    ASSERT_EQ(script_->stepEmbeds.size(), 6u);
    // The start codes' rows are zero; frame 0's codes 0..3 have rows [0, 1..4, 0, 0].
    EXPECT_EQ(script_->stepEmbeds[0], (std::vector<float>{0, 0, 0, 0}));
    // Frame 0's codes give second-column values 1, 2, 3 and 4, whose mean (1 + 2 + 3 + 4) / 4 =
    // 2.5 is step 1's embedding.
    EXPECT_EQ(script_->stepEmbeds[1], (std::vector<float>{0, 2.5f, 0, 0}));
    EXPECT_EQ(script_->encoderRows, (std::vector<std::vector<std::int32_t>>{{10, 11, 12, 99}}));
}

TEST_F(MagpieSynthesizerTest, GuidanceDoublesTheDecoderWork) {
    struct Case {
        float cfg;
        bool prefillModel;
        int prefillCalls, uncondSteps;
    };
    // A scale of 1 runs one prefill and no unconditional steps, while 2 doubles both; NaN is
    // expected to act like 2. Without a prefill model no prefill call is made and the log reports
    // the slow loop.
    const Case cases[] = {{1.0f, true, 1, 0},
                          {2.0f, true, 2, 4},
                          {std::numeric_limits<float>::quiet_NaN(), true, 2, 4},
                          {1.0f, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        auto script = std::make_shared<EngineScript>();
        script->prefillModel = c.prefillModel;
        const auto synth = engine(script);
        log().clear();
        MagpieSynthesisOptions o = greedy(4);
        o.cfgScale = c.cfg;
        EXPECT_EQ(synth->generateFrames(tokens(), MagpieSpeaker::john, o).numFrames, 4);
        EXPECT_EQ(script->prefillCalls, c.prefillCalls);
        // Conditional steps always match the four frames, whatever the guidance.
        EXPECT_EQ(script->conditionalSteps, 4);
        EXPECT_EQ(script->unconditionalSteps, c.uncondSteps);
        const auto lines = log().messages("MagpieSynthesizer");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& m) {
                                    return m.starts_with("Prefill done in ") &&
                                           m.ends_with(c.prefillModel ? "(fast batched)" : "(slow loop)");
                                }),
                  1);
    }
}

TEST_F(MagpieSynthesizerTest, DeclinedBackingsSwitchOnceAndTheChunkCompletes) {
    struct Case {
        bool accepts, strided;
    };
    // Accepted backings log nothing. Declined ones, with either hidden layout, must log one switch
    // per cache and still finish on end of speech.
    for (const auto [accepts, strided] : {Case{true, false}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(strided);
        auto script = std::make_shared<EngineScript>();
        script->acceptsBackings = accepts;
        script->stridedHidden = strided;
        const auto synth = engine(script);
        log().clear();
        MagpieSynthesisOptions o = greedy(5);
        o.cfgScale = 3;
        const auto frames = synth->generateFrames(tokens(), MagpieSpeaker::john, o);
        // Against the unconditional state's zeros, scale 3 makes codebook 0 pick 3 × step; at
        // step 4 that is 12, whose row brings the end-of-speech code in codebook 1.
        EXPECT_EQ(frames.codebookRows[0], (std::vector<std::int32_t>{0, 3, 6, 9}));
        EXPECT_TRUE(frames.finishedOnEos);
        const auto lines = log().messages("MagpieSynthesizer");
        // One line per cache: the conditional and the unconditional one.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& m) {
                                    return m.starts_with("decoder_step outputBackings rejected (") &&
                                           m.ends_with("); switching to fresh-alloc fallback for "
                                                       "the rest of the run");
                                }),
                  accepts ? 0 : 2);
    }
}

TEST_F(MagpieSynthesizerTest, PausesJoinChunksAndPeaksAreNormalised) {
    const std::vector<float> a(3, 0.5f), b(2, -0.25f);
    struct Case {
        std::vector<std::int64_t> pauses;
        std::size_t silence;
    };
    // The first pause fixes the gap between the two chunks: 250 gives 5512 zeros, which is 250 ×
    // 22.05 rounded down. A zero or negative first pause gives none, and the trailing pause value
    // has no effect.
    for (const Case& c : {Case{{250, 80}, 5512}, Case{{0, 250}, 0}, Case{{-40, 0}, 0}}) {
        const std::vector<float> joined = MagpieSynthesizer::joinChunks({a, b}, c.pauses);
        ASSERT_EQ(joined.size(), 5 + c.silence);
        EXPECT_EQ(std::vector<float>(joined.begin(), joined.begin() + 3), a);
        EXPECT_EQ(std::count(joined.begin() + 3, joined.end() - 2, 0.0f),
                  static_cast<std::ptrdiff_t>(c.silence));
        EXPECT_EQ(std::vector<float>(joined.end() - 2, joined.end()), b);
    }
    std::vector<float> quiet = {0.1f, -0.3f, 0.2f};
    // The peak of 0.3 is scaled to 0.9, so every sample is multiplied by 3.
    MagpieSynthesizer::peakNormalize(quiet);
    EXPECT_FLOAT_EQ(quiet[0], 0.3f);
    EXPECT_FLOAT_EQ(quiet[1], -0.9f);
    EXPECT_FLOAT_EQ(quiet[2], 0.6f);
    std::vector<float> silence(4, 0.0f);
    // All-zero input stays all zeros.
    MagpieSynthesizer::peakNormalize(silence);
    EXPECT_EQ(silence, std::vector<float>(4, 0.0f));
}

// Chunk 0's decode is held until chunk 1's has started: the jobs overlap and finish in the
// reverse order, and each chunk's samples still land in its place.
TEST_F(MagpieSynthesizerTest, ChunksDecodeWhileTheNextIsMadeAndKeepTheirOrder) {
    auto script = std::make_shared<EngineScript>();
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> overlapped = false;
    // Codec call 0 blocks until call 1 opens the gate. overlapped then records that chunk 1's
    // decode had started before chunk 0's finished.
    script->codecGate = [gate, &overlapped](int call) {
        if (call == 0) {
            gate->wait();
            overlapped = gate->open;
        } else {
            gate->release();
        }
    };
    // Chunk 0 ends on the end-of-speech code at step 3, chunk 1 runs out of steps at 5.
    int starts = 0;
    script->hidden = [&starts](std::int64_t step) {
        if (step == 0) ++starts;
        if (starts == 1 && step == 3) return std::pair<float, float>{1.0f, 0.0f};
        // starts counts chunk starts. Chunk 2's codes are offset by 3, so the two chunks emit
        // codes 0–2 and 3–7.
        return std::pair<float, float>{0.0f, static_cast<float>(step + 3 * (starts - 1))};
    };
    const auto synth = engine(script);
    const auto result = synth->synthesize(kTwoSentences, MagpieSpeaker::john,
                                          MagpieLanguage::english, greedy(5));
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(script->encoderRows.size(), 2u);
    // 3 + 5 frames make 8 codes. finishedOnEos is false because the last chunk ran out of steps.
    EXPECT_EQ(result.codeCount, 8);
    EXPECT_FALSE(result.finishedOnEos);
    EXPECT_EQ(result.sampleRate, 22050);
    // Eight frames of 1024 samples, plus the one 5512-sample pause between the two chunks.
    ASSERT_EQ(result.samples.size(), 8u * 1024 + 5512);
    std::vector<float> firsts;
    for (std::size_t f = 0; f < 3; ++f) firsts.push_back(result.samples[f * 1024]);
    for (std::size_t f = 0; f < 5; ++f) firsts.push_back(result.samples[3 * 1024 + 5512 + f * 1024]);
    // Code n decodes to (n + 1) × 0.01, so the frame starts read 0.01 to 0.08 in chunk order
    // despite the reversed decode order.
    EXPECT_EQ(firsts, (std::vector<float>{0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.08f}));
    EXPECT_EQ(std::count(result.samples.begin() + 3 * 1024, result.samples.begin() + 3 * 1024 + 5512, 0.0f),
              5512);
    EXPECT_THAT(log().messages("MagpieSynthesizer"),
                Contains("Chunker produced 2 chunk(s) from 84-char input (lang=en)"));
}

TEST_F(MagpieSynthesizerTest, ASeedRestartsForEveryChunk) {
    auto script = std::make_shared<EngineScript>();
    const auto synth = engine(script);
    // minFrames equal to maxSteps gives each chunk exactly 6 frames. Because topK 16 samples with
    // the seed restarted per chunk, both chunks' samples and a whole second run must match.
    MagpieSynthesisOptions o = greedy(6, 6);
    o.topK = 16;
    o.seed = 7;
    const auto run = synth->synthesize(kTwoSentences, MagpieSpeaker::john, MagpieLanguage::english, o);
    ASSERT_EQ(run.samples.size(), 12u * 1024 + 5512);
    const std::vector<float> first(run.samples.begin(), run.samples.begin() + 6 * 1024);
    const std::vector<float> second(run.samples.end() - 6 * 1024, run.samples.end());
    EXPECT_EQ(first, second);
    EXPECT_EQ(synth->synthesize(kTwoSentences, MagpieSpeaker::john, MagpieLanguage::english, o).samples,
              run.samples);
}

TEST_F(MagpieSynthesizerTest, AFailedSynthesisDoesNotWaitForItsDecode) {
    auto script = std::make_shared<EngineScript>();
    auto gate = std::make_shared<Gate>();
    // Every codec call blocks on the gate, and encoder call 1 fails. synthesize must throw while
    // chunk 0's decode is still blocked, and the release at the end lets that decode finish.
    script->codecGate = [gate](int) { gate->wait(); };
    script->failingEncoderCall = 1;
    const auto synth = engine(script);
    EXPECT_THROW(synth->synthesize(kTwoSentences, MagpieSpeaker::john, MagpieLanguage::english,
                                   greedy(4)),
                 std::runtime_error);
    EXPECT_EQ(script->codecFinished, 0);
    gate->release();
}

TEST_F(MagpieSynthesizerTest, BlankTextSaysNothing) {
    // Empty and whitespace-only text return no samples without any encoder or codec call, yet
    // still report 22050 Hz.
    for (const char* text : {"", "   \n\t "}) {
        auto script = std::make_shared<EngineScript>();
        const auto synth = engine(script);
        const auto result = synth->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english,
                                              MagpieSynthesisOptions{});
        EXPECT_TRUE(result.samples.empty());
        EXPECT_EQ(result.codeCount, 0);
        EXPECT_EQ(result.sampleRate, 22050);
        EXPECT_TRUE(script->encoderRows.empty());
        EXPECT_EQ(script->codecCalls, 0);
    }
}

TEST_F(MagpieSynthesizerTest, OneChunkIsTokenizedWholeAndNormalised) {
    auto script = std::make_shared<EngineScript>();
    const auto synth = engine(script);
    MagpieSynthesisOptions o = greedy(4);
    o.peakNormalize = true;
    const auto result = synth->synthesize("  Hello world. ", MagpieSpeaker::john,
                                          MagpieLanguage::english, o);
    // Leading and trailing spaces become blanks (1), and the text is passed to the encoder as one
    // row.
    EXPECT_EQ(script->encoderRows,
              (std::vector<std::vector<std::int32_t>>{{1, 1, 40, 41, 42, 43, 1, 47, 48, 42, 44, 6, 1, 99}}));
    ASSERT_EQ(result.samples.size(), 4u * 1024);
    // Codes 0..3 give 0.01..0.04, scaled to a peak of 0.9.
    EXPECT_FLOAT_EQ(result.samples[3 * 1024], 0.9f);
    // The peak 0.04 is scaled to 0.9, so 0.01 becomes 0.225.
    EXPECT_FLOAT_EQ(result.samples[0], 0.225f);
    // Phoneme tokens skip the tokenizer: the encoder gets {10, 11, 99}, and maxSteps 2 gives 2
    // codes.
    const auto phonemes = synth->synthesize(MagpiePhonemeTokens{{10, 11}, MagpieLanguage::mandarin},
                                            MagpieSpeaker::john, greedy(2));
    EXPECT_EQ(script->encoderRows.back(), (std::vector<std::int32_t>{10, 11, 99}));
    EXPECT_EQ(phonemes.codeCount, 2);
}

TEST_F(MagpieSynthesizerTest, WarmUpRunsSixteenStepsEvenWithoutEnglish) {
    for (const bool english : {true, false}) {
        SCOPED_TRACE(english);
        auto script = std::make_shared<EngineScript>();
        // Every step signals end of speech, yet the warm-up still runs 16 conditional steps and
        // one codec call.
        script->hidden = [](std::int64_t) { return std::pair<float, float>{1.0f, 0.0f}; };
        const auto synth = engine(script);
        // With the English phoneme file removed after loading, the warm-up's encoder row is
        // expected to hold only 99.
        if (!english) fs::remove(models() / "magpie-tts" / "tokenizer" / "english_phoneme_token2id.json");
        log().clear();
        synth->warmUp();
        EXPECT_EQ(script->conditionalSteps, 16);
        EXPECT_EQ(script->codecCalls, 1);
        EXPECT_EQ(script->encoderRows,
                  (std::vector<std::vector<std::int32_t>>{english ? std::vector<std::int32_t>{6, 99}
                                                                  : std::vector<std::int32_t>{99}}));
        EXPECT_THAT(log().messages("MagpieSynthesizer"),
                    Contains("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)"));
    }
}

TEST_F(MagpieSynthesizerTest, AnUnloadedStoreRunsNoModel) {
    auto script = std::make_shared<EngineScript>();
    const auto synth = engine(script);
    // After unload, generateFrames and warmUp must report notInitialized before any encoder call.
    store_->unload();
    EXPECT_EQ(magpieErrorOf([&] { synth->generateFrames(tokens(), MagpieSpeaker::john, greedy(3)); }).kind(),
              MagpieError::Kind::notInitialized);
    EXPECT_EQ(magpieErrorOf([&] { synth->warmUp(); }).kind(), MagpieError::Kind::notInitialized);
    EXPECT_TRUE(script->encoderRows.empty());
}

TEST_F(MagpieSynthesizerTest, ABundleWithoutCodebooksRunsNoModel) {
    EngineConfig config;
    // A bundle naming zero codebooks must fail with invalidConstants before the encoder runs.
    config.codebooks = 0;
    auto script = std::make_shared<EngineScript>();
    const auto synth = engine(script, config);
    const MagpieError e =
        magpieErrorOf([&] { synth->generateFrames(tokens(), MagpieSpeaker::john, greedy(3)); });
    EXPECT_EQ(e.kind(), MagpieError::Kind::invalidConstants);
    EXPECT_STREQ(e.what(), "Magpie constants invalid: the model configuration names no codebooks");
    EXPECT_TRUE(script->encoderRows.empty());
}

}  // namespace
}  // namespace sonaveil::magpietest
