// Powerset decoding of the segmentation model and the checks on its output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OnlineModels.hpp"
#include "sonaveil/diarization/online/DiarizerError.hpp"
#include "sonaveil/diarization/online/SegmentationProcessor.hpp"

namespace sonaveil {
namespace {

using namespace sonaveil::testing;
using ::testing::ElementsAre;

// One frame per class 0..6, then a tie of classes 1 and 4.
MultiArray everyClassAndATie() {
    // Eight frames of 7 class scores: frame k scores 2 on class k, and frame 7 scores 3 on both
    // class 1 and class 4.
    MultiArray out({1, 8, 7}, MultiArrayDataType::float32);
    for (int k = 0; k < 7; ++k) out.setValue(k * 7 + k, 2.0);
    out.setValue(7 * 7 + 1, 3.0);
    out.setValue(7 * 7 + 4, 3.0);
    return out;
}

// Classes 0 to 6 decode to the speaker sets none, {0}, {1}, {2}, {0,1}, {0,2} and {1,2}. The tie
// in frame 7 resolves to class 1, the lower index, which gives speaker 0 alone.
TEST(SegmentationProcessorTest, DecodesThePowersetWithTheLowestClassWinningTies) {
    const auto model = fixedSegmentationModel([] {
        return CallableModel::Features{{"segments", everyClassAndATie()}};
    });
    const SegmentationProcessor processor;
    // A batch-1 output gives exactly one entry in segments, whatever the audio.
    const auto result = processor.getSegments(std::vector<float>(100, 0.1f), *model, 160000);
    ASSERT_EQ(result.segments.size(), 1u);
    using F = std::vector<float>;
    EXPECT_THAT(result.segments[0], ElementsAre(F{0, 0, 0}, F{1, 0, 0}, F{0, 1, 0}, F{0, 0, 1},
                                                F{1, 1, 0}, F{1, 0, 1}, F{0, 1, 1}, F{1, 0, 0}));
    // The raw model output stays reachable through featureProvider alongside the decoded frames.
    EXPECT_TRUE(result.featureProvider->featureValue("segments").has_value());
}

// Audio shorter than the 160000-sample window is zero-padded at its end; longer audio is cut to
// its first 160000 samples.
TEST(SegmentationProcessorTest, PadsShortAudioAndCutsLongAudio) {
    std::vector<float> seen;
    const auto model = CallableModel::make(
        [] {
            ModelDescription d;
            // Only an output is declared, so the audio shape is checked inside the callable.
            d.outputDescriptions = {arrayFeature("segments", {1, 1, 7})};
            return d;
        }(),
        [&seen](const FeatureProvider& in, platform::ml::ModelState*) {
            const auto audio = *in.featureValue("audio")->multiArrayValue();
            EXPECT_EQ(audio.shape(), (Shape{1, 1, 160000}));
            const float* x = audio.dataAs<float>();
            seen.assign(x, x + 160000);
            return CallableModel::Features{
                {"segments", MultiArray({1, 1, 7}, MultiArrayDataType::float32)}};
        });
    const SegmentationProcessor processor;
    processor.getSegments(std::vector<float>(80000, 1.0f), *model, 160000);
    EXPECT_EQ(seen[79999], 1.0f);
    EXPECT_EQ(seen[80000], 0.0f);
    EXPECT_EQ(seen[159999], 0.0f);

    std::vector<float> longRun(200000, 1.0f);
    // Marking the last sample inside the window shows that the cut keeps the start of the audio,
    // not the end.
    longRun[159999] = 2.0f;
    processor.getSegments(longRun, *model, 160000);
    EXPECT_EQ(seen[159999], 2.0f);
}

TEST(SegmentationProcessorTest, ReadsThroughStridesAndKeepsOneBatch) {
    // Two batches, two frames, classes padded to a row of 8: only batch 0 is read, via strides.
    const auto model = fixedSegmentationModel([] {
        // Two batches of two frames in rows of 8 floats; the view exposes 7 classes per frame
        // through strides {16, 8, 1}.
        MultiArray padded({2, 2, 8}, MultiArrayDataType::float32);
        padded.setValue(0 * 8 + 5, 1.0);  // frame 0: class 5
        padded.setValue(1 * 8 + 3, 1.0);  // frame 1: class 3
        padded.setValue(1 * 8 + 7, 9.0);  // padding, must not be read as a class
        return CallableModel::Features{
            {"segments", MultiArray::view(padded, 0, {2, 2, 7}, {16, 8, 1})}};
    });
    // Empty audio is enough here, since the model's output does not depend on it.
    const auto result = SegmentationProcessor().getSegments({}, *model, 160000);
    ASSERT_EQ(result.segments.size(), 1u);
    using F = std::vector<float>;
    // Class 5 decodes to speakers 0 and 2 and class 3 to speaker 2; batch 1 of the view adds no
    // entry.
    EXPECT_THAT(result.segments[0], ElementsAre(F{1, 0, 1}, F{0, 0, 1}));
}

// With no declared output, malformed outputs reach the processor unchecked by the model. Each one
// must raise processingFailed with the exact message, and a non-array value gets the same message
// as a missing one.
TEST(SegmentationProcessorTest, RefusesBrokenOutputs) {
    struct Case {
        const char* name;
        std::function<CallableModel::Features()> output;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing", [] { return CallableModel::Features{}; },
         "Missing segments output from segmentation model"},
        {"not an array",
         [] {
             return CallableModel::Features{
                 {"segments", platform::ml::FeatureValue::fromDouble(1)}};
         },
         "Missing segments output from segmentation model"},
        {"two dimensions",
         [] {
             return CallableModel::Features{
                 {"segments", MultiArray({589, 7}, MultiArrayDataType::float32)}};
         },
         "Segmentation output has 2 dimensions; expected [batch, frames, classes]"},
        {"eight classes",
         [] {
             MultiArray out({1, 2, 8}, MultiArrayDataType::float32);
             out.setValue(7, 5.0);  // class 7 would win and has no table entry
             return CallableModel::Features{{"segments", out}};
         },
         "Segmentation output has 8 classes per frame; expected 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing nullopt drops the declared output shape, so the model returns each broken output
        // as is.
        const auto model = fixedSegmentationModel(c.output, std::nullopt);
        try {
            SegmentationProcessor().getSegments({}, *model, 160000);
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace sonaveil
