// The seven-stage pipeline with in-process stages: the samples spell the ids and durations,
// stages run in order and stop at the first missing model or output, and the element-type
// conversions keep every value whatever the source's type and layout.
#include <gtest/gtest.h>

#include <limits>

#include "sonaveil/tts/kokoro/DedaduRavSynthesizer.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/kokoro/DedaduRavStageStandIns.hpp"

namespace sonaveil::kokorotest::synthesizer_test {
namespace {

namespace syn = DedaduRavSynthesizer;
using S = DedaduRavStage;

using Kind = RavareDerIduzi::Kind;

// Each test builds its own Pipeline, so a new StageScript and a fresh map from stage to model. A
// test breaks one stage before run() by erasing its model, replacing it, or changing the script's
// durations or omitted outputs.
struct Pipeline {
    std::shared_ptr<StageScript> script = std::make_shared<StageScript>();
    std::map<S, std::shared_ptr<Model>> models = stageModels(script);

    // The returned lambda captures this and searches the map each time it is called. Edits made to
    // models after lookup() are therefore seen. A stage with no entry yields nullptr, which
    // synthesize reports as a model that is not loaded.
    syn::StageModels lookup() {
        return [this](S stage) {
            const auto found = models.find(stage);
            return found == models.end() ? nullptr : found->second;
        };
    }
    // Style and timbre are filled with distinct constants, 0.25 and -0.5, so the first test can
    // check that each vector reached its own slot in the script.
    DedaduRavSynthesisResult run(const std::vector<std::int32_t>& ids, float speed = 1.0f) {
        const std::vector<float> styleS(128, 0.25f), timbre(128, -0.5f);
        return syn::synthesize(ids, styleS, timbre, lookup(), speed);
    }
    // Copies the record of stages that ran while holding the script's mutex, so the caller gets a
    // snapshot rather than a reference into shared state.
    std::vector<S> ran() {
        std::lock_guard lock(script->mutex);
        return script->ran;
    }
};

// Each id repeated 600 times per frame of its duration.
std::vector<float> spelled(const std::vector<std::int32_t>& ids, const std::vector<int>& frames) {
    // For ids {0, 5, 7, 0} and frames {1, 2, 3, 1} the result holds 600 zeros, 1200 fives, 1800
    // sevens and 600 zeros. frames must have at least as many entries as ids.
    std::vector<float> out;
    for (std::size_t k = 0; k < ids.size(); ++k)
        out.insert(out.end(), static_cast<std::size_t>(frames[k] * kSamplesPerFrame),
                   static_cast<float>(ids[k]));
    return out;
}

// The durations become frames by rounding half away from zero with a floor of one: 0.4→1, 1.5→2,
// 2.6→3, -1.0→1.
TEST(DedaduRavPipeline, SamplesSpellTheIdsOverTheirRoundedDurations) {
    Pipeline p;
    // The script's durations replace what the duration stage reports. The ids are ignored, so the
    // four values line up with the four ids.
    p.script->durations = [](const std::vector<std::int32_t>&) {
        return std::vector<float>{0.4f, 1.5f, 2.6f, -1.0f};
    };
    const std::vector<std::int32_t> ids = {0, 5, 7, 0};
    const auto result = p.run(ids, 1.25f);
    EXPECT_EQ(result.samples, spelled(ids, {1, 2, 3, 1}));
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.encoderTokens, 4);
    // The frame count is the sum of the rounded durations, 1 + 2 + 3 + 1 = 7. That gives 7 × 600 =
    // 4200 samples, or 0.175 s at 24000 Hz.
    EXPECT_EQ(result.acousticFrames, 7);
    EXPECT_DOUBLE_EQ(result.duration(), 7.0 * 600 / 24000);
    const auto& t = result.timings;
    EXPECT_DOUBLE_EQ(t.total(), t.albert + t.postAlbert + t.alignment + t.prosody + t.noise +
                                    t.vocoder + t.tail);
    // Every stage ran exactly once, in this fixed order.
    EXPECT_EQ(p.ran(), (std::vector<S>{S::albert, S::postAlbert, S::alignment, S::prosody, S::noise,
                                       S::vocoder, S::tail}));
    EXPECT_EQ(p.script->styleS, std::vector<float>(128, 0.25f));
    EXPECT_EQ(p.script->styleTimbre, std::vector<float>(128, -0.5f));
    // The speed passed to run() reaches the script unchanged.
    EXPECT_EQ(p.script->speed, 1.25f);
}

// With the script's default durations, two boundary ids give 4 frames, which is 4 × 600 = 2400
// samples.
TEST(DedaduRavPipeline, TwoBoundaryIdsStillRunEveryStage) {
    Pipeline p;
    const auto result = p.run({0, 0});
    EXPECT_EQ(result.encoderTokens, 2);
    EXPECT_EQ(result.acousticFrames, 4);
    EXPECT_EQ(result.samples.size(), 4u * 600);
    EXPECT_EQ(p.ran().size(), 7u);
}

// stagesRun counts the stages the script recorded before the error. A missing vocoder leaves the
// five earlier stages. An omitted output is detected only after its stage ran, so "tail/audio"
// still shows all seven.
TEST(DedaduRavPipeline, StopsAtTheFirstMissingModelOutputOrFrameCap) {
    const struct {
        const char* name;
        std::function<void(Pipeline&)> setUp;
        const char* error;
        std::size_t stagesRun;
    } cases[] = {
        {"vocoder missing", [](Pipeline& p) { p.models.erase(S::vocoder); },
         "DedaduRav model 'KokoroVocoder.mlmodelc' not loaded. Call initialize() first.", 5},
        {"albert missing", [](Pipeline& p) { p.models.erase(S::albert); },
         "DedaduRav model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.", 0},
        {"t_en missing", [](Pipeline& p) { p.script->omitted = {"postAlbert/t_en"}; },
         "DedaduRav stage 'postAlbert' returned unexpected shape (expected MLMultiArray for "
         "'t_en', got nil).",
         2},
        {"audio missing", [](Pipeline& p) { p.script->omitted = {"tail/audio"}; },
         "DedaduRav stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', "
         "got nil).",
         7},
        {"2001 frames",
         [](Pipeline& p) {
             // With n ids the first duration is 2001 - (n - 1) and the rest are 1. For {0, 3, 4,
             // 0} that is 1998 + 1 + 1 + 1 = 2001, one frame over the cap.
             p.script->durations = [](const std::vector<std::int32_t>& ids) {
                 std::vector<float> d(ids.size(), 1.0f);
                 d[0] = 2001.0f - static_cast<float>(ids.size() - 1);
                 return d;
             };
         },
         "DedaduRav PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.", 2},
        {"NaN duration",
         [](Pipeline& p) {
             p.script->durations = [](const std::vector<std::int32_t>& ids) {
                 return std::vector<float>(ids.size(), std::numeric_limits<float>::quiet_NaN());
             };
         },
         "DedaduRav stage 'postAlbert' returned unexpected shape (expected finite durations, got "
         "nan).",
         2},
        {"prosody fails",
         [](Pipeline& p) {
             // The replacement model is not the script's, so prosody is never recorded. That
             // leaves the three stages before it. Its exception text is wrapped into "stage
             // 'prosody' failed: ...".
             p.models[S::prosody] = CallableModel::make(
                 {}, [](const FeatureProvider&, platform::ml::ModelState*) -> Model::Features {
                     throw std::runtime_error("out of memory");
                 });
         },
         "DedaduRav stage 'prosody' failed: out of memory", 3},
    };
    // A fresh Pipeline per case keeps one case's erased model or script change from reaching the
    // next.
    for (const auto& c : cases) {
        Pipeline p;
        c.setUp(p);
        try {
            p.run({0, 3, 4, 0});
            ADD_FAILURE() << c.name << ": no error";
        } catch (const RavareDerIduzi& e) {
            // Only RavareDerIduzi is caught here, so any other exception type escapes and fails
            // the test.
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
        // This check runs whether or not an error was thrown, so a missing error is reported
        // twice: once as "no error" and once with the stage count.
        EXPECT_EQ(p.ran().size(), c.stagesRun) << c.name;
    }
}

// For {0, 3, 0}, 1998 + 1 + 1 = 2000 frames. That equals the cap and is accepted, giving 1,200,000
// samples.
TEST(DedaduRavPipeline, ExactlyTwoThousandFramesPass) {
    Pipeline p;
    p.script->durations = [](const std::vector<std::int32_t>& ids) {
        std::vector<float> d(ids.size(), 1.0f);
        d[0] = 2000.0f - static_cast<float>(ids.size() - 1);
        return d;
    };
    const auto result = p.run({0, 3, 0});
    EXPECT_EQ(result.acousticFrames, 2000);
    EXPECT_EQ(result.samples.size(), 2000u * 600);
}

// Traced values: 0.5→1 and 2.5→3 show half rounding away from zero, 2.49→2 rounds down, and -2.0,
// -0.5 and 0.0 are all raised to the one-frame floor. The total is 12.
TEST(DedaduRavDurations, RoundHalfAwayFromZeroToAtLeastOneFrame) {
    std::int64_t sum = 0;
    const std::vector<float> durations = {0.4f, 0.5f, 1.5f, -2.0f, 2.49f, 2.5f, -0.5f, 0.0f};
    EXPECT_EQ(DedaduRavSynthesizer::roundedDurations(durations, sum),
              (std::vector<std::int32_t>{1, 1, 2, 1, 2, 3, 1, 1}));
    EXPECT_EQ(sum, 12);

    // 1000 × 2 frames sits exactly at 2000 and passes. One more frame makes 2001, which throws the
    // cap error.
    const std::vector<float> atCap(1000, 2.0f);
    EXPECT_NO_THROW(DedaduRavSynthesizer::roundedDurations(atCap, sum));
    EXPECT_EQ(sum, 2000);
    std::vector<float> overCap = atCap;
    overCap.push_back(1.0f);
    EXPECT_STREQ(
        caughtError([&] { DedaduRavSynthesizer::roundedDurations(overCap, sum); }).what(),
        "DedaduRav PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
    // A huge sum of in-range values is counted in 64 bits, not wrapped below the cap.
    const std::vector<float> huge(3, 2.0e9f);
    // Each 2e9 fits in a signed 32-bit value, so only the total, 6e9, is out of range.
    EXPECT_EQ(caughtError([&] { DedaduRavSynthesizer::roundedDurations(huge, sum); }).kind(),
              Kind::acousticFramesExceedCap);
}

// 3e9 lies beyond the signed 32-bit maximum of about 2.147e9, so no frame count can hold it. The
// leading 1.0 is valid, which means the refusal comes from the second value. The error carries the
// stage name, the expectation and the value as printed by std::to_string.
TEST(DedaduRavDurations, RefuseValuesNoFrameCountCanHold) {
    const float cases[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), 3.0e9f, -3.0e9f};
    for (const float value : cases) {
        std::int64_t sum = 0;
        const std::vector<float> durations = {1.0f, value};
        const auto e = caughtError([&] { DedaduRavSynthesizer::roundedDurations(durations, sum); });
        EXPECT_EQ(e.kind(), Kind::unexpectedOutputShape) << value;
        EXPECT_EQ(e.message(), "postAlbert");
        EXPECT_EQ(e.expected(), "finite durations");
        EXPECT_EQ(e.actual(), std::to_string(value));
    }
}

TEST(DedaduRavConversions, KeepEveryValueOfAnyTypeAndLayout) {
    // A 2x3 block read column-first through strides: values 0..5 in row-major order of the view.
    const std::vector<float> dense = {0, 2, 4, 1, 3, 5};
    // The values 0..5 are exact in float16, float32, float64 and int32, so any difference would
    // come from reading the layout, not from rounding.
    for (const Type type : {Type::float16, Type::float32, Type::float64, Type::int32}) {
        const MultiArray base = arrayOf(dense, type, {2, 3});
        const MultiArray transposed = MultiArray::view(base, 0, {3, 2}, {1, 3});
        const MultiArray denseSource = arrayOf({0, 1, 2, 3, 4, 5}, type, {3, 2});
        // The strided view and a contiguous array with the same logical values must produce
        // identical output.
        for (const MultiArray& source : {transposed, denseSource}) {
            const std::vector<float> expected = {0, 1, 2, 3, 4, 5};
            EXPECT_EQ(syn::floatValues(source), expected);
            const MultiArray half = syn::copyToFloat16({3, 2}, source);
            EXPECT_EQ(half.dataType(), Type::float16);
            EXPECT_EQ(valuesOf(half), expected);
            const MultiArray single = syn::copyToFloat32({3, 2}, source);
            EXPECT_EQ(single.dataType(), Type::float32);
            EXPECT_EQ(valuesOf(single), expected);
        }
    }
    // 0.1 has no exact float16 form and reads back as the nearest half, 0.0999755859375. 65504 is
    // the largest finite float16 and survives unchanged.
    const std::vector<float> values = {0.1f, -2.5f, 65504.0f};
    EXPECT_EQ(valuesOf(syn::makeFloat16Array({3}, values)),
              (std::vector<float>{0.0999755859375f, -2.5f, 65504.0f}));
    // The float32 builder keeps every value exactly, so the input vector is also the expected
    // output.
    EXPECT_EQ(valuesOf(syn::makeFloat32Array({1, 3}, values)), values);
    EXPECT_EQ(valuesOf(syn::makeInt32Array({1, 2}, std::vector<std::int32_t>{7, -9})),
              (std::vector<float>{7, -9}));
}

}  // namespace
}  // namespace sonaveil::kokorotest::synthesizer_test
