// One Supertonic-3 synthesis with in-process models, and the manager around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/supertonic/Supertonic3Manager.hpp"
#include "tts/supertonic/Supertonic3TestSupport.hpp"

namespace sonaveil::supertonictest {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using K = Supertonic3Error::Kind;

// Uniform words giving u1 = 0.5 and u2 = 0 for every value: each noise value is
// sqrt(-2 ln 0.5).
void halfAndZero(std::span<std::uint64_t> words) {
    // Even indices get the nonzero word and odd ones zero, so the words pair up and every noise
    // value comes out equal to kNoise, which the tests compare with exact equality.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = i % 2 == 0 ? 0xFF800000u : 0;
}
// The value every latent entry holds before any estimator step runs, since halfAndZero feeds the
// same pair of words for each value.
const float kNoise = std::sqrt(-2.0f * std::log(0.5f));

// Each test gets a fresh temp folder and its own Script, Recorder and load list; the synthetic
// models share these pointers, so a test can change script_ after building a manager and the next
// call sees the change.
class Supertonic3SynthesisTest : public ::testing::Test {
  protected:
    // Runs before each test, so the supertonic-3 folder with the small configuration exists before
    // any manager is built.
    void SetUp() override { writePlaceholderFolder(dir_.path() / "supertonic-3"); }

    // The manager is returned uninitialised; its hooks load the synthetic models, recording each
    // folder name in loads_, and draw noise from halfAndZero.
    std::unique_ptr<Supertonic3Manager> manager(platform::ml::ComputeUnits units =
                                                    platform::ml::ComputeUnits::cpuOnly) {
        return std::make_unique<Supertonic3Manager>(
            dir_.path(), units,
            Supertonic3Manager::Hooks{syntheticLoader(syntheticModels(script_, rec_), loads_),
                                      halfAndZero});
    }
    std::unique_ptr<Supertonic3Manager> ready() {
        auto m = manager();
        m->initialize();
        return m;
    }
    // 44100 Hz, chunk size 3072, 144 channels.
    void useDefaultConfiguration() {
        // Replaces the small tts.json with the defaults; the script must match their chunk size
        // and channel count, or the vocoder's sample count and the models' declared input shapes
        // disagree with the configuration.
        writeFile(dir_.path() / "supertonic-3" / "tts.json", Supertonic3Config().encode());
        script_->chunkSize = 3072;
        script_->channels = 144;
    }

    testsupport::TempDir dir_;
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
    std::shared_ptr<std::vector<std::string>> loads_ = std::make_shared<std::vector<std::string>>();
    // A per-test copy, so a test may damage it without affecting others.
    Supertonic3VoiceStyle voice_ = testVoice();
    std::shared_ptr<hubtest::RecordingLog> log_ = hubtest::RecordingLog::shared();
};

// The script's 0.5 s is divided by the speed and held between a floor and a ceiling of 10 s: speed
// 2 gives 0.25 s, while 0.01, 0 and -1 all give 10 s. At the small configuration's 100 Hz, 0.25 s
// yields 25 samples.
TEST_F(Supertonic3SynthesisTest, SpeedDividesThePredictedDuration) {
    auto m = ready();
    const std::vector<std::pair<float, float>> cases = {
        {1.0f, 0.5f}, {2.0f, 0.25f}, {0.0f, 10.0f}, {-1.0f, 10.0f}, {0.01f, 10.0f}};
    for (const auto& [speed, duration] : cases) {
        const auto r = m->synthesize("Hi.", "en", voice_, 1, speed, 0.3f);
        EXPECT_FLOAT_EQ(r.duration, duration) << speed;
        EXPECT_EQ(r.samples.size(), static_cast<std::size_t>(duration * 100)) << speed;
    }
    // The manager is already loaded and reads the new duration through the shared script; 0.001 s
    // is raised to 0.05 s.
    script_->durations = {0.001f};
    EXPECT_FLOAT_EQ(m->synthesize("Hi.", "en", voice_, 1, 1.0f, 0.3f).duration, 0.05f);
}

TEST_F(Supertonic3SynthesisTest, HalfASecondAtTheDefaultRate) {
    useDefaultConfiguration();
    auto m = ready();
    const auto r = m->synthesize("Hi.", "en", voice_, 0, 1.0f, 0.3f);
    // 0.5 s at 44100 Hz is 22050 samples, while the vocoder answers 8 frames of 3072, or 24576, so
    // the output is trimmed to the duration.
    EXPECT_EQ(r.samples.size(), 22050u);
    ASSERT_EQ(rec_->vocoder.size(), 1u);
    const MultiArray& latent = rec_->vocoder[0].at("latent");
    // 8 frames is 22050 samples divided by 3072 and rounded up.
    EXPECT_EQ(latent.shape(), (platform::ml::Shape{1, 144, 8}));
    // No steps: the vocoder decodes the noise itself.
    EXPECT_THAT(values(latent), Each(kNoise));
    EXPECT_TRUE(rec_->estimator.empty());

    const auto& in = rec_->duration[0];
    // Text rows are padded to 128 ids, stored as int32, with a matching 1x1x128 mask.
    EXPECT_EQ(in.at("text_ids").shape(), (platform::ml::Shape{1, 128}));
    EXPECT_EQ(in.at("text_ids").dataType(), MultiArrayDataType::int32);
    EXPECT_EQ(in.at("text_mask").shape(), (platform::ml::Shape{1, 1, 128}));
    EXPECT_EQ(in.at("style_dp").shape(), (platform::ml::Shape{1, 8, 16}));
    EXPECT_EQ(rec_->encoder[0].at("style_ttl").shape(), (platform::ml::Shape{1, 50, 256}));
}

// The estimator adds its step index to the latent, so the vocoder's input reveals whether every
// step's output fed the next.
TEST_F(Supertonic3SynthesisTest, EveryStepFeedsTheNextWithTheSameEmbedding) {
    auto m = ready();
    m->synthesize("Hi.", "en", voice_, 5, 1.0f, 0.3f);
    ASSERT_EQ(rec_->estimator.size(), 5u);
    for (std::size_t step = 0; step < 5; ++step) {
        const auto& in = rec_->estimator[step];
        EXPECT_EQ(in.at("current_step").value(0), static_cast<double>(step));
        EXPECT_EQ(in.at("total_step").value(0), 5.0);
        // Compared by identity: the encoder's one embedding reaches every step without being
        // copied.
        EXPECT_TRUE(in.at("text_emb").isSameArray(rec_->embeddings[0]));
        EXPECT_EQ(in.at("latent_mask").shape(), (platform::ml::Shape{1, 1, 13}));
    }
    // Steps 0 to 4 add 0+1+2+3+4 = 10 to the starting noise.
    EXPECT_THAT(values(rec_->vocoder[0].at("latent")), Each(kNoise + 10.0f));

    // In float16 mode the estimator answers a flat half-precision array; the synthesizer must
    // restore the 1x6x13 shape and float32 type before the vocoder.
    script_->latent = LatentKind::float16;
    m->synthesize("Hi.", "en", voice_, 2, 1.0f, 0.3f);
    const MultiArray& converted = rec_->vocoder[1].at("latent");
    EXPECT_EQ(converted.shape(), (platform::ml::Shape{1, 6, 13}));
    EXPECT_EQ(converted.dataType(), MultiArrayDataType::float32);
    // Two steps add 0 and then 1 to the half-rounded noise, so the tolerance allows for half
    // precision.
    EXPECT_NEAR(converted.value(0), static_cast<double>(static_cast<_Float16>(kNoise)) + 1.0, 1e-2);
}

TEST_F(Supertonic3SynthesisTest, NoiseStopsAtEachRowsLength) {
    // 0.5 s and 0.1 s at 100 Hz with chunk size 4: rows of 13 and 3 frames.
    const auto latent = Supertonic3Synthesizer::sampleNoisyLatent({0.5f, 0.1f}, 100, 2, 2, 3, halfAndZero);
    // The latent is as long as its longest row: 50 samples over 4 rounds up to 13.
    ASSERT_EQ(latent.length, 13);
    ASSERT_EQ(latent.channels, 6);
    for (std::int64_t c = 0; c < 6; ++c) {
        for (std::int64_t t = 0; t < 13; ++t) {
            EXPECT_EQ(latent.noise[static_cast<std::size_t>(c * 13 + t)], kNoise);
            // Values are laid out by row, then channel, then frame, so row 1 channel c starts at
            // (6 + c) * 13; past its 3 frames the second row stays zero.
            EXPECT_EQ(latent.noise[static_cast<std::size_t>((6 + c) * 13 + t)], t < 3 ? kNoise : 0.0f);
        }
    }
    // The mask marks each row's own frames: 13 for the first and 3 for the second.
    EXPECT_EQ(std::count(latent.mask.begin(), latent.mask.end(), 1.0f), 13 + 3);
    // A zero uniform is raised to 0.0001 before its logarithm.
    const auto clamped = Supertonic3Synthesizer::sampleNoisyLatent(
        {0.01f}, 100, 2, 2, 3, [](std::span<std::uint64_t> w) { std::fill(w.begin(), w.end(), 0); });
    EXPECT_FLOAT_EQ(clamped.noise[0], std::sqrt(-2.0f * std::log(0.0001f)));
    // No durations give an empty latent rather than an error.
    EXPECT_EQ(Supertonic3Synthesizer::sampleNoisyLatent({}, 100, 2, 2, 3, halfAndZero).length, 0);
    // The widest configuration at the longest duration asks for more than any latent may hold.
    EXPECT_EQ(errorOf([] {
                  Supertonic3Synthesizer::sampleNoisyLatent({600.0f}, 192000, 1, 64, 4096, halfAndZero);
              }).kind(),
              K::invalidTensorShape);
}

TEST_F(Supertonic3SynthesisTest, OutputsOfTheWrongFormFailTheChunk) {
    auto m = ready();
    // 13 frames of 4 samples minus 10 is 42, fewer than the 50 the duration asks for; the short
    // output is kept as is, not padded.
    script_->vocoderShortBy = 10;  // 42 of the 50 samples the duration asks for
    EXPECT_EQ(m->synthesize("Hi.", "en", voice_, 1, 1.0f, 0.3f).samples.size(), 42u);

    // The extra frame gives 6 x 14 = 84 values where 78 are expected, so the step's output is
    // refused.
    script_->latent = LatentKind::wrongCount;
    EXPECT_STREQ(errorOf([&] { m->synthesize("Hi.", "en", voice_, 1, 1.0f, 0.3f); }).what(),
                 "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 6, 13], got count=84");
    script_->latent = LatentKind::float32;
    script_->estimatorOmitsOutput = true;
    EXPECT_STREQ(errorOf([&] { m->synthesize("Hi.", "en", voice_, 1, 1.0f, 0.3f); }).what(),
                 "Supertonic3 vector_estimator inference failed: missing 'denoised_latent' output");

    // 12799 values where 50 x 256 = 12800 are needed; the shape check fails before any model runs.
    voice_.ttlValues.pop_back();
    const auto e = errorOf([&] { m->synthesize("Hi.", "en", voice_, 1, 1.0f, 0.3f); });
    EXPECT_EQ(e.kind(), K::invalidTensorShape);
    EXPECT_THAT(e.what(), HasSubstr("Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=12799 ("));
}

TEST_F(Supertonic3SynthesisTest, DurationsBeyondUseFailBeforeTheLatentIsMade) {
    auto m = ready();
    // NaN and durations far beyond use are reported as duration-predictor failures.
    for (const float d : {std::nanf(""), 1e9f, 601.0f}) {
        script_->durations = {d};
        const auto e = errorOf([&] { m->synthesize("Hi.", "en", voice_, 1, 1.0f, 0.3f); });
        EXPECT_EQ(e.kind(), K::inferenceFailed) << d;
        EXPECT_THAT(e.what(), HasSubstr("Supertonic3 duration_predictor inference failed: ")) << d;
    }
    // The failure stops synthesis before the text encoder is called.
    EXPECT_TRUE(rec_->encoder.empty());
}

TEST_F(Supertonic3SynthesisTest, RefusalsComeBeforeAnyModel) {
    auto m = manager();
    EXPECT_FALSE(m->isInitialized());
    // An uninitialised manager refuses before touching any model.
    EXPECT_EQ(errorOf([&] { m->synthesize("Hi.", "en", voice_, 1); }).kind(), K::notInitialized);
    m->initialize();
    EXPECT_TRUE(m->isInitialized());
    EXPECT_EQ(errorOf([&] { m->synthesize(" \n\t ", "en", voice_, 1); }).kind(), K::emptyText);
    // Text that normalises to nothing, such as only whitespace or emoji, counts as empty.
    EXPECT_EQ(errorOf([&] { m->synthesize("\U0001F600\n\n\U0001F680", "en", voice_, 1); }).kind(), K::emptyText);
    EXPECT_EQ(errorOf([&] { m->synthesize("Hi.", "xx", voice_, 1); }).kind(), K::unsupportedLanguage);
    // Bad numeric arguments throw std::invalid_argument rather than a Supertonic3Error.
    EXPECT_THROW(m->synthesize("Hi.", "en", voice_, -1), std::invalid_argument);
    EXPECT_THROW(m->synthesize("Hi.", "en", voice_, 1, std::nanf(""), 0.3f), std::invalid_argument);
    EXPECT_THROW(m->synthesize("Hi.", "en", voice_, 1, 1.0f, INFINITY), std::invalid_argument);
    EXPECT_THROW(m->synthesize("Hi.", "en", voice_, 1, 1.0f, 601.0f), std::invalid_argument);
    // No refusal above reached any of the four models.
    EXPECT_EQ(rec_->total(), 0u);
    m->cleanup();
    EXPECT_FALSE(m->isInitialized());
    // After cleanup the manager refuses again, just as before initialising.
    EXPECT_EQ(errorOf([&] { m->synthesize("Hi.", "en", voice_, 1); }).kind(), K::notInitialized);
}

TEST_F(Supertonic3SynthesisTest, ChunksJoinWithSilence) {
    useDefaultConfiguration();
    auto m = ready();
    const std::string text = "First paragraph.\n\nSecond paragraph.";
    const auto r = m->synthesize(text, "en", voice_, 1, 1.0f, 0.3f);
    // Two chunks of 0.5 s at 44100 Hz are 22050 samples each, joined by 0.3 s of silence, or 13230
    // samples, for 1.3 s in all.
    ASSERT_EQ(r.samples.size(), 22050u * 2 + 13230u);
    EXPECT_FLOAT_EQ(r.duration, 1.3f);
    // The vocoder writes only 1.0, so every zero belongs to the silence.
    EXPECT_EQ(std::count(r.samples.begin(), r.samples.end(), 0.0f), 13230);
    EXPECT_EQ(r.samples[22050 + 13230 - 1], 0.0f);
    // The gap sits directly after the first chunk and ends where the second begins.
    EXPECT_EQ(r.samples[22050 + 13230], 1.0f);

    // No gap for a zero or negative silence; only a positive one adds time.
    for (const float silence : {0.0f, -1.0f}) {
        const auto joined = m->synthesize(text, "en", voice_, 1, 1.0f, silence);
        // Two chunks of 22050 samples with nothing between them.
        EXPECT_EQ(joined.samples.size(), 44100u) << silence;
        EXPECT_FLOAT_EQ(joined.duration, 1.0f) << silence;
    }
}

TEST_F(Supertonic3SynthesisTest, EmptyChunksAreSkippedAndLongOnesSplit) {
    auto m = ready();
    // The middle paragraph normalises to nothing and is skipped, leaving two predictor calls.
    m->synthesize("Hello.\n\n\U0001F600 \u00A9\n\nWorld.", "en", voice_, 0);
    EXPECT_EQ(rec_->duration.size(), 2u);

    rec_->duration.clear();
    std::string crowded;
    // At 108 characters this is one chunk under the 110 limit, but each "@" grows into " at ",
    // pushing the tagged text past a 128-id row so it must be split into pieces.
    for (int i = 0; i < 27; ++i) crowded += "a@b ";  // 108 characters, far more once "@" reads " at "
    m->synthesize(crowded, "en", voice_, 0);
    ASSERT_GT(rec_->duration.size(), 1u);
    // Every piece's row holds its closing tag.
    for (const auto& in : rec_->duration) {
        std::string tagged;
        // The identity indexer makes each id the scalar itself, so the ids up to the end of the
        // mask spell out the tagged text.
        for (std::int64_t k = 0; k < 128 && in.at("text_mask").value(k) == 1.0; ++k)
            tagged += static_cast<char>(in.at("text_ids").value(k));
        EXPECT_TRUE(tagged.ends_with("</en>")) << tagged;
    }

    log_->clear();
    // A 150-letter word has no space to split at, so it is cut and the manager logs the cut.
    m->synthesize("so " + std::string(150, 'w'), "en", voice_, 0);
    EXPECT_THAT(log_->messages("Supertonic3Manager"), Contains(HasSubstr("is cut to fit")));
}

TEST_F(Supertonic3SynthesisTest, InitialisesOnceAndNamesItsComputeUnits) {
    auto m = manager(platform::ml::ComputeUnits::cpuAndNeuralEngine);
    log_->clear();
    m->initialize();
    m->initialize();
    // A second initialize loads nothing, so the four model folders are each loaded once.
    EXPECT_EQ(loads_->size(), 4u);
    const auto lines = log_->messages("Supertonic3Manager");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Supertonic-3 ready (compute units: cpuAndNeuralEngine)"), 1);

    fs::remove(dir_.path() / "supertonic-3" / "unicode_indexer.json");
    // A directory in place of the indexer file makes reading it fail.
    fs::create_directories(dir_.path() / "supertonic-3" / "unicode_indexer.json");
    const auto failed = manager();
    EXPECT_THAT(errorOf([&] { failed->initialize(); }).what(),
                HasSubstr("Supertonic3 unicode_indexer.json load failed: "));
    // A failed initialize leaves the manager uninitialised.
    EXPECT_FALSE(failed->isInitialized());
}

TEST_F(Supertonic3SynthesisTest, IndexTablesMustBeArraysOfFewIntegers) {
    const fs::path file = dir_.path() / "indexer.json";
    for (const std::string& text : {std::string("{}"), std::string("[1, 2.5]"), std::string("[1, \"a\"]"),
                                    "[" + std::string(0x110001 * 2 - 1, ' ') + "]"}) {
        std::string table = text;
        if (text.size() > 100) {
            table = "[0";
            for (int i = 1; i < 0x110001; ++i) table += ",0";
            table += "]";
        }
        writeFile(file, table);
        EXPECT_EQ(errorOf([&] { Supertonic3Manager::loadUnicodeIndexer(file); }).kind(),
                  K::unicodeIndexerLoadFailed)
            << text.substr(0, 20);
    }
    writeFile(file, "[5, -1, 7]");
    // Negative entries are accepted and kept in order.
    EXPECT_THAT(Supertonic3Manager::loadUnicodeIndexer(file), ElementsAre(5, -1, 7));
}

// cleanup from inside a model call must not free the models the running synthesis is using.
TEST_F(Supertonic3SynthesisTest, CleanupMidSynthesisFreesNoModelInUse) {
    auto set = syntheticModels(script_, rec_);
    Supertonic3Manager* target = nullptr;
    std::weak_ptr<Model> estimator;
    std::vector<bool> aliveAtStep;
    // An estimator that cleans the manager up on its first step.
    const auto inner = set.vectorEstimator;
    // Calls cleanup on the first step only, then records whether the estimator is still alive
    // before delegating to the recording estimator.
    set.vectorEstimator = CallableModel::make({}, [&, inner](const FeatureProvider& in, auto*) {
        if (aliveAtStep.empty()) target->cleanup();
        aliveAtStep.push_back(!estimator.expired());
        return inner->predictionFeatures(in);
    });
    // A weak pointer watches the estimator's lifetime without holding it.
    estimator = set.vectorEstimator;
    auto m = std::make_unique<Supertonic3Manager>(
        dir_.path(), platform::ml::ComputeUnits::cpuOnly,
        Supertonic3Manager::Hooks{syntheticLoader(set), halfAndZero});
    m->initialize();
    target = m.get();
    // Dropping the test's own references leaves the model store and any running synthesis as the
    // only owners.
    set = {};  // from here the store alone holds the models
    // The three steps complete, and the synthesis then fails as not initialised before the vocoder
    // runs.
    EXPECT_EQ(errorOf([&] { m->synthesize("Hi.", "en", voice_, 3); }).kind(), K::notInitialized);
    // Every step ran on the estimator the synthesis held; the vocoder read then failed.
    EXPECT_THAT(aliveAtStep, ElementsAre(true, true, true));
    EXPECT_TRUE(rec_->vocoder.empty());
    m.reset();
    // Destroying the manager releases the last reference to the estimator.
    EXPECT_TRUE(estimator.expired());
}

}  // namespace
}  // namespace sonaveil::supertonictest
