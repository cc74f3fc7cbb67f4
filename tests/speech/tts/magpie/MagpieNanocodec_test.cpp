/*
 * Tests MagpieNanocodec against a scripted codec model whose output samples carry the frame index
 * that each window position came from. Because of that, the stitched output and the recorded
 * per-call tokens show how decode splits the code rows into windows. syntheticCodec turns a
 * CodecScript into a CallableModel that can declare a token shape, return float16 audio, return
 * too few samples or use the wrong output key. Each model call appends codebook 0's frame indices
 * to a list shared under a mutex. Tests compare decode's result with expectedSamples and read the
 * recorded windows and the RecordingLog, which SetUp clears.
 */
#include "sonaveil/tts/magpie/MagpieNanocodec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tts/magpie/MagpieTestSupport.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "ml/CallableModel.hpp"

namespace sonaveil {
namespace {

using magpietest::magpieErrorOf;
using platform::ml::CallableModel;
using platform::ml::FeatureDescription;
using platform::ml::Model;
using platform::ml::ModelDescription;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using ::testing::Contains;
using ::testing::HasSubstr;

// Every MagpieNanocodec built here gets these two values, and the synthetic codec sizes its output
// from kSamples, so one window of tIn frames yields tIn × 1024 samples.
constexpr std::int64_t kCodebooks = 3;
constexpr std::int64_t kSamples = 1024;

// Codebook k holds frame index f as f + 1000 k, so a window's tokens name their frames.
std::vector<std::vector<std::int32_t>> framedCodes(std::int64_t frames) {
    // With frames 2 the rows are {0, 1}, {1000, 1001} and {2000, 2001}; with frames 0 there are
    // three empty rows.
    std::vector<std::vector<std::int32_t>> codes(kCodebooks);
    for (std::int64_t k = 0; k < kCodebooks; ++k)
        for (std::int64_t f = 0; f < frames; ++f)
            codes[static_cast<std::size_t>(k)].push_back(static_cast<std::int32_t>(f + 1000 * k));
    return codes;
}

// The defaults give a float32 "audio" output of exactly tIn × 1024 samples, with the tokens input
// carrying no shape constraint.
struct CodecScript {
    std::optional<std::int64_t> declaredFrames;  // the "tokens" constraint's third dimension
    MultiArrayDataType audioType = MultiArrayDataType::float32;
    std::int64_t missingSamples = 0;  // the audio falls short of tIn × 1024 by this many
    // False names the output "other", which decode is expected to report as a missing 'audio' key.
    bool audio = true;
};

// A codec whose 1024 samples per window position all carry the frame index that position
// came from; it records each call's tokens (frame indices of codebook 0).
struct SyntheticCodec {
    std::shared_ptr<Model> model;
    // calls and mutex are shared pointers because the model's callback captures its own copies,
    // and those copies must append to the same list that the test reads from the returned
    // SyntheticCodec.
    std::shared_ptr<std::vector<std::vector<std::int32_t>>> calls =
        std::make_shared<std::vector<std::vector<std::int32_t>>>();
    // Guards calls, since TwoDecodesShareOneModel runs two decodes through one model at once.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

SyntheticCodec syntheticCodec(const CodecScript& script) {
    SyntheticCodec codec;
    ModelDescription desc;
    // Without declaredFrames the tokens input has no multi-array constraint, and the test table
    // expects a 256-frame window in that case.
    FeatureDescription tokens{"tokens", platform::ml::FeatureType::multiArray, false, std::nullopt};
    if (script.declaredFrames) {
        tokens = FeatureDescription::multiArray("tokens", {1, kCodebooks, *script.declaredFrames},
                                                MultiArrayDataType::int32);
        // The declared shape is the default; any window length is accepted.
        auto& constraint = *tokens.multiArrayConstraint;
        // A range constraint fixes the first two dimensions at 1 and kCodebooks and leaves the
        // frame dimension open from 1 upward.
        constraint.shapeConstraintType = platform::ml::ShapeConstraintType::range;
        constraint.sizeRangeForDimension = {{1, 1}, {kCodebooks, kCodebooks}, {1, std::nullopt}};
    }
    desc.inputDescriptions = {tokens};
    codec.model = CallableModel::make(
        desc, [script, calls = codec.calls, mutex = codec.mutex](
                  const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
            const MultiArray t = *in.featureValue("tokens")->multiArrayValue();
            const std::int64_t frames = t.shape()[2];
            std::vector<std::int32_t> seen;
            // For a 128-frame window with missingSamples 1500, count is 131072 − 1500 = 129572,
            // the figure the short-window warning names.
            const std::int64_t count = frames * kSamples - script.missingSamples;
            MultiArray audio({count}, script.audioType);
            for (std::int64_t i = 0; i < frames; ++i) {
                // The tokens are codebook-major, so element i with i < frames is codebook 0 of
                // window position i, and codebook k sits at k × frames + i.
                const auto f = static_cast<std::int32_t>(t[i]);
                for (std::int64_t k = 1; k < kCodebooks; ++k) {
                    EXPECT_EQ(t[k * frames + i], f + 1000 * k);  // codebook-major, same frame
                }
                seen.push_back(f);
                // The bound on count stops the writes early, so a short output just ends partway
                // through its last frames.
                for (std::int64_t j = 0; j < kSamples && i * kSamples + j < count; ++j)
                    audio.setValue(i * kSamples + j, f);
            }
            {
                std::lock_guard lock(*mutex);
                calls->push_back(seen);
            }
            if (!script.audio) return Model::Features{{"other", audio}};
            return Model::Features{{"audio", audio}};
        });
    return codec;
}

// Each frame's 1024 samples carry its index.
std::vector<float> expectedSamples(std::int64_t frames) {
    std::vector<float> out;
    for (std::int64_t f = 0; f < frames; ++f) out.insert(out.end(), kSamples, static_cast<float>(f));
    return out;
}

class MagpieNanocodecTest : public ::testing::Test {
  protected:
    // The recording log is shared, so clearing it keeps messages from earlier tests out of these
    // assertions.
    void SetUp() override {
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
    }
    std::shared_ptr<hubtest::RecordingLog> log_;
};

TEST_F(MagpieNanocodecTest, WindowsStitchIntoOneSampleRun) {
    struct Case {
        std::optional<std::int64_t> declared;
        std::int64_t tIn, stride, frames;
        std::vector<std::int32_t> firstWindowStart;  // frame indices of the first window's head
        std::size_t calls;
    };
    // Fields are declared frames, expected tIn and stride, frames decoded, the first three tokens
    // of the first window, and model calls. With 300 frames at stride 112, three windows are
    // called. A declared 0 falls back to 256, and two frames then fill the window as 0, 1, 1, ….
    const std::vector<Case> cases = {
        {256, 256, 256, 600, {0, 1, 2}, 3},                  // windows at 0, 256, 512
        {128, 128, 112, 300, {0, 0, 0}, 3},                  // 16 frames of context repeat frame 0
        {17, 17, 1, 5, {0, 0, 0}, 5},
        {10, 10, 1, 4, {0, 0, 0}, 4},                        // overlap 9
        {std::nullopt, 256, 256, 1, {0, 0, 0}, 1},           // no constraint: 256
        {std::int64_t{0}, 256, 256, 2, {0, 1, 1}, 1},        // a declared 0 is unusable
        {std::int64_t{5000}, 256, 256, 3, {0, 1, 2}, 1},     // too large to use
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tIn);
        SCOPED_TRACE(c.frames);
        const SyntheticCodec codec = syntheticCodec({c.declared});
        const MagpieNanocodec nanocodec(codec.model, kCodebooks, kSamples);
        EXPECT_EQ(nanocodec.tIn(), c.tIn);
        EXPECT_EQ(nanocodec.stride(), c.stride);
        // Overlapping context must not show up twice: the output is each frame's 1024 samples
        // once, in order.
        EXPECT_EQ(nanocodec.decode(framedCodes(c.frames)), expectedSamples(c.frames));
        ASSERT_EQ(codec.calls->size(), c.calls);
        const auto& first = codec.calls->front();
        // Every call gets a full tIn window, even when fewer frames than that remain.
        ASSERT_EQ(first.size(), static_cast<std::size_t>(c.tIn));
        EXPECT_EQ(std::vector<std::int32_t>(first.begin(), first.begin() + 3), c.firstWindowStart);
        // Past the last frame the last frame repeats.
        EXPECT_EQ(codec.calls->back().back(), c.frames - 1);
        // With one frame, the context and the padding both repeat frame 0, so the whole window is
        // zeros.
        if (c.frames == 1) {
            EXPECT_THAT(first, ::testing::Each(0));
        }
        // Positions 0 to 15 of the first window are context copies of frame 0, and position 16 is
        // frame 0 itself. The second window starts at frame 96, so its position 16 is frame 112,
        // the first one it adds.
        if (c.tIn == 128) {
            EXPECT_EQ(first[15], 0);
            EXPECT_EQ(first[16], 0);
            EXPECT_EQ(first[17], 1);
            EXPECT_EQ((*codec.calls)[1][0], 112 - 16);  // the second window's context
            EXPECT_EQ((*codec.calls)[1][16], 112);
        }
    }
    // Only the declared 5000 case should log this, since it exceeds the 4096 limit named in the
    // message.
    EXPECT_THAT(log_->messages("MagpieNanocodec"),
                Contains(HasSubstr("nanocodec declares 5000 frames per window, above the 4096")));
}

TEST_F(MagpieNanocodecTest, EdgesOfTheInput) {
    const SyntheticCodec codec = syntheticCodec({128});
    const MagpieNanocodec nanocodec(codec.model, kCodebooks, kSamples);
    // Zero frames give empty output, checked before any model call.
    EXPECT_TRUE(nanocodec.decode(framedCodes(0)).empty());
    EXPECT_TRUE(codec.calls->empty());  // no model call for no frames
    // Rows longer than the first are read only as far as the first.
    auto longer = framedCodes(3);
    longer[2].push_back(7);
    // The extra token in codebook 2 is ignored and the output covers three frames.
    EXPECT_EQ(nanocodec.decode(longer), expectedSamples(3));

    auto shorter = framedCodes(3);
    shorter[1].pop_back();
    // A row shorter than the first, too few rows, or no rows at all is rejected before decoding.
    EXPECT_THROW(nanocodec.decode(shorter), std::invalid_argument);
    EXPECT_THROW(nanocodec.decode(std::vector<std::vector<std::int32_t>>{{1}, {1}}), std::invalid_argument);
    EXPECT_THROW(nanocodec.decode({}), std::invalid_argument);
    // The constructor rejects zero codebooks, zero samples per frame and a null model.
    EXPECT_THROW(MagpieNanocodec(codec.model, 0, kSamples), std::invalid_argument);
    EXPECT_THROW(MagpieNanocodec(codec.model, kCodebooks, 0), std::invalid_argument);
    EXPECT_THROW(MagpieNanocodec(nullptr, kCodebooks, kSamples), std::invalid_argument);

    const SyntheticCodec silent = syntheticCodec({.declaredFrames = 256, .audio = false});
    const MagpieError e =
        magpieErrorOf([&] { MagpieNanocodec(silent.model, kCodebooks, kSamples).decode(framedCodes(2)); });
    // The wrong output key surfaces as an inferenceFailed MagpieError with this exact message.
    EXPECT_EQ(e.kind(), MagpieError::Kind::inferenceFailed);
    EXPECT_STREQ(e.what(), "Magpie nanocodec inference failed: missing 'audio' output key");
}

// A float16 output is read as float16 values, not as 4-byte floats reaching past its end.
TEST_F(MagpieNanocodecTest, HalfPrecisionAudioIsReadByItsType) {
    // A 256-frame window decodes all 40 frames in one call, while 17 frames per window takes many
    // overlapping calls; both must read float16 values correctly.
    for (const auto declared : {std::int64_t{256}, std::int64_t{17}}) {
        const SyntheticCodec codec =
            syntheticCodec({.declaredFrames = declared, .audioType = MultiArrayDataType::float16});
        EXPECT_EQ(MagpieNanocodec(codec.model, kCodebooks, kSamples).decode(framedCodes(40)),
                  expectedSamples(40));
    }
}

TEST_F(MagpieNanocodecTest, AShortWindowLeavesSilenceAndSaysSo) {
    struct Case {
        std::int64_t declared, frames;
        std::int64_t silentEnd;  // the 1500 samples before this offset stay zero
        std::string message;
    };
    // At 128 frames per window, window 0 returns 131072 − 1500 = 129572 samples. Its kept frames 0
    // to 111 end at 112 × 1024, so the 1500 samples before that stay zero. At 256 frames the count
    // is 262144 − 1500 = 260644.
    const std::vector<Case> cases = {
        {128, 120, 112 * kSamples,
         "nanocodec window 0 (frames 0 to 111) returned 129572 samples; 1500 samples stay silent"},
        {256, 300, 256 * kSamples,
         "nanocodec window 0 (frames 0 to 255) returned 260644 samples; 1500 samples stay silent"},
    };
    for (const Case& c : cases) {
        log_->clear();
        const SyntheticCodec codec =
            syntheticCodec({.declaredFrames = c.declared, .missingSamples = 1500});
        const std::vector<float> out =
            MagpieNanocodec(codec.model, kCodebooks, kSamples).decode(framedCodes(c.frames));
        std::vector<float> expected = expectedSamples(c.frames);
        // The expected output zeros exactly the 1500 samples the short window did not supply.
        std::fill(expected.begin() + c.silentEnd - 1500, expected.begin() + c.silentEnd, 0.0f);
        EXPECT_EQ(out, expected);
        // The last window needs fewer samples than it has: no warning for it.
        EXPECT_THAT(log_->messages("MagpieNanocodec"), ::testing::ElementsAre(c.message));
    }
}

// The two threads decode 60 and 45 frames through one MagpieNanocodec; each result must be its own
// frames with nothing mixed in from the other decode.
TEST_F(MagpieNanocodecTest, TwoDecodesShareOneModel) {
    const SyntheticCodec codec = syntheticCodec({17});
    const MagpieNanocodec nanocodec(codec.model, kCodebooks, kSamples);
    std::vector<float> a, b;
    std::thread first([&] { a = nanocodec.decode(framedCodes(60)); });
    std::thread second([&] { b = nanocodec.decode(framedCodes(45)); });
    first.join();
    second.join();
    EXPECT_EQ(a, expectedSamples(60));
    EXPECT_EQ(b, expectedSamples(45));
}

}  // namespace
}  // namespace sonaveil
