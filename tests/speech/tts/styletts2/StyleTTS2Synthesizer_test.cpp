// The eight StyleTTS2 stages over synthetic models: what each stage is given, token lengths
// and buckets, the samples that spell the tokens, and the refusals of malformed outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonaveil/tts/styletts2/StyleTTS2Numerics.hpp"
#include "sonaveil/tts/styletts2/StyleTTS2Synthesizer.hpp"
#include "tts/styletts2/StyleTTS2TestSupport.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::styletts2test {
namespace {

using platform::ml::ComputeUnits;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ttstest::floats;

// Every default stage folder and each bucket's bert and sampler folder are written first, because
// the loader refuses folders without their marker file. The store's stages hold the script_ and
// recorder_ pointers taken here, so a test may change *script_ in place, but swapping in a new
// Script needs a new store.
class StyleTTS2SynthesizerTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        hubtest::HubFixture::SetUp();
        for (const auto& name : defaultFolders()) writeModelFolder(models() / "styletts2" / name);
        for (const int bucket : {64, 128, 256}) {
            writeModelFolder(models() / "styletts2" / ("bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"));
            writeModelFolder(models() / "styletts2" /
                             ("fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc"));
        }
        store_ = std::make_shared<StyleTTS2ModelStore>(models(), ComputeUnits::cpuOnly,
                                                       syntheticLoader(syntheticStages(script_, recorder_)));
        store_->loadIfNeeded();
    }
    // Runs one synthesis on a fresh synthesizer over the shared store; 0.3 and 0.7 are the
    // acoustic and prosodic mix weights checked below.
    std::vector<float> run(const std::vector<std::int32_t>& ids, std::uint64_t seed = 7,
                           std::vector<float> mel = std::vector<float>(80 * 3, 0.25f), std::int64_t frames = 3) {
        return StyleTTS2Synthesizer(store_).synthesize(ids, mel, frames, seed, 0.3f, 0.7f);
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

// Returns consecutive ids starting at first, cycling with period 170.
std::vector<std::int32_t> idsFrom(std::int32_t first, std::size_t count) {
    std::vector<std::int32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = first + static_cast<std::int32_t>(i % 170);
    return ids;
}

TEST_F(StyleTTS2SynthesizerTest, TenTokensRunEveryStageAndSpellTheirIds) {
    // Ten tokens fit within 57, so the unbucketed bert and sampler run.
    const std::vector<std::int32_t> ids = {0, 50, 51, 52, 16, 60, 61, 3, 16, 43};
    const auto samples = run(ids);
    EXPECT_EQ(samples, spelledSamples(ids));

    const auto encoder = recorder_->last("text_encoder");
    EXPECT_THAT(ttstest::ints(encoder.at("tokens")), ElementsAreArray(ids.begin(), ids.end()));
    EXPECT_THAT(ttstest::ints(encoder.at("input_lengths")), ElementsAre(10));
    // The text mask is 0 at every real token.
    EXPECT_THAT(floats(encoder.at("text_mask")), ElementsAreArray(std::vector<float>(10, 0.0f)));

    const auto bert = recorder_->last("bert");
    std::vector<std::int64_t> padded(ids.begin(), ids.end()), mask(10, 1);
    // Bert sees the ids zero-padded to its fixed 57 positions, with attention 1 on the ten real
    // tokens and 0 on the padding.
    padded.resize(57, 0);
    mask.resize(57, 0);
    EXPECT_EQ(ttstest::ints(bert.at("tokens")), padded);
    EXPECT_EQ(ttstest::ints(bert.at("attention_mask")), mask);

    // The 240 mel values arrive shaped [1, 1, 80, 3].
    EXPECT_EQ(recorder_->last("ref_encoder").at("mel").shape(), (Shape{1, 1, 80, 3}));

    const auto sampler = recorder_->last("fused_diffusion_sampler");
    StyleTTS2NoiseSource noise(7);
    // The sampler's noise is the seed-7 stream. Its first 256 values fill noise_init, and the next
    // 1024 fill the four auxiliary 256-value slices.
    const auto stream = noise.gaussian(1280);
    EXPECT_EQ(floats(sampler.at("noise_init")), std::vector<float>(stream.begin(), stream.begin() + 256));
    EXPECT_EQ(floats(sampler.at("noises_aux")), std::vector<float>(stream.begin() + 256, stream.end()));
    // The embedding keeps bert's padded length of 57.
    EXPECT_EQ(sampler.at("embedding").shape(), (Shape{1, 57, kH}));
    // The sampler's features are the reference style, which the synthetic ref encoder sets to 0.5
    // everywhere.
    EXPECT_THAT(floats(sampler.at("features")), Each(0.5f));

    // d_en is cropped to the first T columns of each row; the styles are mixed 0.3 and 0.7.
    const auto duration = recorder_->last("duration_predictor");
    const auto dEn = floats(duration.at("d_en"));
    // Bert's d_en is [1, 3, 57] with value t + 100 × row. After the crop to 10 columns, flat 9 is
    // row 0 column 9, flat 10 is row 1 column 0 (100), and flat 29 is row 2 column 9 (209).
    ASSERT_EQ(duration.at("d_en").shape(), (Shape{1, kC, 10}));
    EXPECT_EQ(dEn[0], 0.0f);
    EXPECT_EQ(dEn[9], 9.0f);
    EXPECT_EQ(dEn[10], 100.0f);
    EXPECT_EQ(dEn[29], 209.0f);
    // The duration predictor gets the prosodic half, 0.3 × reference 0.5 + 0.7 × predicted 1.0.
    // decoder_pre gets the acoustic half, 0.7 × 0.5 + 0.3 × 1.0.
    EXPECT_THAT(floats(duration.at("s")), Each(::testing::FloatEq(0.3f * 0.5f + 0.7f * 1.0f)));
    EXPECT_THAT(floats(recorder_->last("decoder_pre").at("ref")), Each(::testing::FloatEq(0.7f * 0.5f + 0.3f * 1.0f)));

    // "en" is the prosody features spread over each token's frames, shifted one frame.
    std::int64_t m = 0;
    // Total frames m is the sum of the synthetic durations, 1 + id % 3 per token.
    for (const auto id : ids) m += defaultDuration(id);
    const auto en = recorder_->last("fused_f0n_har_source").at("en");
    ASSERT_EQ(en.shape(), (Shape{1, kD, m}));
    // Token 0 (id 0) has one frame; frame 1 repeats it, frame 2 is token 1's.
    EXPECT_EQ(en.value(0), 0.0f);
    EXPECT_EQ(en.value(1), 0.0f);
    // Flat m + 2 is feature 1 at frame 2, which is token 1's second feature, 2 × 1 + 1 = 3.
    EXPECT_EQ(en.value(2), 2.0f);  // token 1's first feature (row t of T x D is 2t, 2t + 1)
    EXPECT_EQ(en.value(m + 2), 3.0f);
    // The f0 stage's curves and source come out at 2 and 300 values per frame and are passed on at
    // those lengths.
    EXPECT_EQ(recorder_->last("decoder_pre").at("f0_pred").shape(), (Shape{1, 2 * m}));
    EXPECT_EQ(recorder_->last("decoder_upsample").at("har_source").shape(), (Shape{1, 1, 300 * m}));
    EXPECT_THAT(log().messages("StyleTTS2Synthesizer"),
                Contains("StyleTTS2 alignment: 10 tokens \u2192 " + std::to_string(m) + " frames"));
}

// Up to 57 tokens use the unbucketed length 57; above that, the smallest bucket of 64, 128 or 256
// that holds the count is used. The text encoder always gets the unpadded count.
TEST_F(StyleTTS2SynthesizerTest, TokenCountsChooseTheirLength) {
    const struct {
        std::size_t count;
        std::int64_t length;
    } cases[] = {{1, 57}, {57, 57}, {58, 64}, {64, 64}, {65, 128}, {256, 256}};
    for (const auto& c : cases) {
        const auto ids = idsFrom(17, c.count);
        EXPECT_EQ(run(ids), spelledSamples(ids)) << c.count;
        EXPECT_EQ(recorder_->last("bert").at("tokens").shape(), (Shape{1, c.length})) << c.count;
        EXPECT_EQ(recorder_->last("fused_diffusion_sampler").at("embedding").shape(), (Shape{1, c.length, kH}));
        EXPECT_EQ(recorder_->last("text_encoder").at("tokens").shape(), (Shape{1, static_cast<std::int64_t>(c.count)}));
    }
    // Calls are cleared so the emptiness check covers only the 257-token run, which must fail on
    // bucket choice before any stage records input.
    const auto before = recorder_->calls.size();
    recorder_->calls.clear();
    const auto error = errorOf([&] { run(idsFrom(17, 257)); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(error.tokenCount(), 257);
    EXPECT_TRUE(recorder_->calls.empty()) << "no stage runs; " << before;
}

TEST_F(StyleTTS2SynthesizerTest, ScriptedDurationsAndSeeds) {
    script_->duration = [](std::int32_t id) -> std::int64_t { return id == 20 ? 1 : 2; };
    const std::vector<std::int32_t> ids = {20, 21, 22};
    // Durations 1, 2, 2 make 5 frames, which is 5 × 300 = 1500 samples less the last 50.
    EXPECT_EQ(run(ids).size(), 5u * 300u - 50u);
    EXPECT_THAT(log().messages("StyleTTS2Synthesizer"), Contains("StyleTTS2 alignment: 3 tokens \u2192 5 frames"));

    const auto noiseOf = [&](std::uint64_t seed) {
        run(ids, seed);
        return floats(recorder_->last("fused_diffusion_sampler").at("noises_aux"));
    };
    // Seed 0 draws the same noise as the explicit constant seed. The same seed repeats its noise
    // on every synthesis, and a different seed changes it.
    EXPECT_EQ(noiseOf(0), noiseOf(0xDEADBEEFCAFEBABEull));
    EXPECT_EQ(noiseOf(5), noiseOf(5));
    EXPECT_NE(noiseOf(5), noiseOf(6));
}

TEST_F(StyleTTS2SynthesizerTest, TheLastFiftySamplesAreCut) {
    // The last 50 decoded samples are dropped, and a shorter output leaves nothing: 12000 keeps
    // 11950, 51 keeps 1, and 50 and 10 keep 0.
    const std::pair<std::int64_t, std::size_t> cases[] = {{12000, 11950}, {51, 1}, {50, 0}, {10, 0}};
    for (const auto& [decoded, kept] : cases) {
        script_->waveformLength = decoded;
        EXPECT_EQ(run({1, 2}).size(), kept) << decoded;
    }
}

TEST_F(StyleTTS2SynthesizerTest, MalformedInputsAndOutputsAreRefused) {
    const struct {
        std::string name;
        std::function<void(Script&)> setup;
        std::vector<std::int32_t> ids;
        std::vector<float> mel;
        std::int64_t frames;
        StyleTTS2Error::Kind kind;
        std::string text;
    } cases[] = {
        {"no tokens", {}, {}, std::vector<float>(80, 0), 1, StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 text_encoder tensor shape mismatch: expected [1, T], T >= 1, got [1, 0]"},
        {"mel of 79 rows", {}, {1, 2}, std::vector<float>(79 * 2, 0), 2, StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, F], F >= 1, got 158 values for 2 frames"},
        {"mel of no frames", {}, {1, 2}, {}, 0, StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, F], F >= 1, got 0 values for 0 frames"},
        {"bert with three outputs", [](Script& s) { s.bert = BertKind::threeOutputs; }, {1, 2}, std::vector<float>(80, 0), 1,
         StyleTTS2Error::Kind::inferenceFailed, "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
        {"d_en of another length", [](Script& s) { s.bert = BertKind::wrongDEn; }, {1, 2}, std::vector<float>(80, 0), 1,
         StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 3, 58]"},
        {"reference style of 255", [](Script& s) { s.refStyleValues = 255; }, {1, 2}, std::vector<float>(80, 0), 1,
         StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 ref_encoder tensor shape mismatch: expected 256 values, got 255 values"},
        {"prosody not a multiple of T", [](Script& s) { s.prosodyExtra = 1; }, {1, 2}, std::vector<float>(80, 0), 1,
         StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 duration_predictor tensor shape mismatch: expected [1, T, D], got 5 values"},
        {"logits not a number", [](Script& s) { s.durationNaN = true; }, {1, 2}, std::vector<float>(80, 0), 1,
         StyleTTS2Error::Kind::inferenceFailed,
         "StyleTTS2 duration_predictor inference failed: duration logits of token 0 are not a number"},
        {"short decoder front", [](Script& s) { s.decoderPreShortBy = 1; }, {1, 2}, std::vector<float>(80, 0), 1,
         StyleTTS2Error::Kind::invalidTensorShape, ""},
        {"encoder without declared output", [](Script& s) { s.encoderDeclaresNoOutput = true; }, {1, 2},
         std::vector<float>(80, 0), 1, StyleTTS2Error::Kind::inferenceFailed,
         "StyleTTS2 text_encoder inference failed: no output value"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh script, a fresh recorder and a store built over them, so the
        // stages see this case's script.
        script_ = std::make_shared<Script>();
        if (c.setup) c.setup(*script_);
        recorder_ = std::make_shared<Recorder>();
        store_ = std::make_shared<StyleTTS2ModelStore>(models(), ComputeUnits::cpuOnly,
                                                       syntheticLoader(syntheticStages(script_, recorder_)));
        store_->loadIfNeeded();
        const auto error = errorOf([&] { run(c.ids, 1, c.mel, c.frames); });
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        // The decoder_pre text ends with extents that depend on the frame count, so only its fixed
        // start is compared.
        if (!c.text.empty()) {
            EXPECT_EQ(error.what(), c.text) << c.name;
        } else {
            EXPECT_THAT(error.what(), ::testing::StartsWith("StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, "))
                << c.name;
        }
        // Empty tokens, zero frames and a mel that does not divide into rows of 80 are all refused
        // before any stage runs.
        if (c.frames == 0 || c.ids.empty() || c.mel.size() % 80 != 0) {
            EXPECT_EQ(recorder_->calls.size(), 0u) << c.name;
        }
    }

    // A store that lost its models.
    store_->unload();
    // After unload, synthesis reports notInitialized instead of running.
    EXPECT_EQ(errorOf([&] { run({1}); }).kind(), StyleTTS2Error::Kind::notInitialized);
}

}  // namespace
}  // namespace sonaveil::styletts2test
