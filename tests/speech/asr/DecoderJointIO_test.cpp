/*
 * Tests the readers that turn raw model tensors into checked values: encoder output frames,
 * decoder projections, the joint network's decision outputs and decoder state allocation. Most
 * cases feed a malformed array and compare the exact ASRError detail. processingDetail captures
 * that detail, and filled supplies arrays of any shape and type with predictable values. The frame
 * view is checked against two tensor layouts and a row-padded array holding the same frames. The
 * decoder and joint readers are checked on both projection layouts and on optional top-K outputs,
 * and decoder state on reset and refused layer counts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "asr/support/SyntheticParakeet.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/EncoderFrameView.hpp"
#include "sonaveil/asr/TdtModelInference.hpp"

namespace sonaveil::test {
namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::Shape;

// Returns the detail of the ASRError the body throws and also checks that its kind is
// processingFailed. A body that throws nothing yields the marker "(no error)", so a missing error
// fails as a string mismatch. Any other exception type propagates and fails the test.
std::string processingDetail(const std::function<void()>& body) {
    try {
        body();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        return e.detail();
    }
    return "(no error)";
}

// Element i holds i mod 1000 in flat index order, so a {1, 1, 3} array holds 0, 1, 2, which the
// top-K check at the end relies on.
MultiArray filled(const Shape& shape, MultiArrayDataType type = MultiArrayDataType::float32) {
    MultiArray a(shape, type);
    for (std::int64_t i = 0; i < a.count(); ++i) a.setValue(i, static_cast<double>(i % 1000));
    return a;
}

TEST(EncoderFrameViewTest, ReadsBothLayoutsAndPaddedStrides) {
    const auto frames = blankFrames(5, 8192, {{1, {7, 2, 0.5f}}, {4, {9, 3, 0.25f}}});
    const MultiArray hiddenMajor = encoderOutput(frames, 8, true);
    const MultiArray timeMajor = encoderOutput(frames, 8, false);
    // The same frames in memory whose rows are padded to 16 elements.
    std::vector<float> padded(5 * 16, -1.0f);
    for (int t = 0; t < 5; ++t) {
        for (int h = 0; h < 8; ++h) padded[t * 16 + h] = static_cast<float>(timeMajor[t * 8 + h]);
    }
    // Strides {80, 16, 1} put frame t, hidden h at t * 16 + h, as filled above. The view must
    // follow the strides so that the -1 padding in slots 8 to 15 of each row is never read.
    const MultiArray strided(padded.data(), {1, 5, 8}, MultiArrayDataType::float32, {80, 16, 1});

    for (const MultiArray* array : {&hiddenMajor, &timeMajor, &strided}) {
        // The valid length of 100 exceeds the 5 time frames, so count() is clamped to the time
        // dimension.
        const EncoderFrameView view(*array, 100, 8);
        EXPECT_EQ(view.count(), 5) << "the time dimension bounds a larger valid length";
        for (int t = 0; t < 5; ++t) {
            std::vector<float> out(8 * 3, 0.0f);
            // With a destination stride of 3, hidden element h lands at out[h * 3]. So out[0],
            // out[3] and out[9] are hidden elements 0, 1 and 3, which blankFrames fills with the
            // token, the bin and the frame index.
            view.copyFrame(t, out.data(), 3);
            EXPECT_EQ(out[0], static_cast<float>(frames[t].token));
            EXPECT_EQ(out[3], static_cast<float>(frames[t].bin));
            EXPECT_EQ(out[9], static_cast<float>(t)) << "frame slot";
        }
    }
    EXPECT_EQ(EncoderFrameView(hiddenMajor, 5, 8).timeAxis(), 2);
    EXPECT_EQ(EncoderFrameView(timeMajor, 5, 8).timeAxis(), 1);
    // Both axes of a {1, 8, 8} array match the hidden size 8, and the tie goes to axis 1, the
    // hidden-major reading.
    EXPECT_EQ(EncoderFrameView(filled({1, 8, 8}), 8, 8).hiddenAxis(), 1) << "square: hidden-major";
}

TEST(EncoderFrameViewTest, RefusesWhatItCannotRead) {
    struct Case {
        MultiArray array;
        std::int64_t validLength;
        std::string detail;
    };
    // Each case breaks one requirement: rank 3, batch size 1, an axis of the expected hidden size
    // 8, a positive valid length, and float32 data.
    const std::vector<Case> cases = {
        {filled({1, 8}), 4, "Invalid encoder output shape: [1, 8]"},
        {filled({2, 8, 4}), 4, "Unsupported batch dimension: 2"},
        {filled({1, 7, 4}), 4, "Encoder hidden size mismatch: [1, 7, 4], expected 8"},
        {filled({1, 8, 4}), 0, "Encoder output has no frames"},
        {filled({1, 8, 4}, MultiArrayDataType::float16), 4,
         "Unsupported encoder output type: float16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processingDetail([&] { EncoderFrameView(c.array, c.validLength, 8); }), c.detail);
    }
    // The array has 4 time frames but the valid length is 3, so index 3 is refused even though the
    // data holds a fourth frame.
    const EncoderFrameView view(filled({1, 8, 4}), 3, 8);
    std::vector<float> out(8);
    EXPECT_EQ(processingDetail([&] { view.copyFrame(3, out.data(), 1); }),
              "Encoder frame index out of range: 3");
    EXPECT_EQ(processingDetail([&] { view.copyFrame(-1, out.data(), 1); }),
              "Encoder frame index out of range: -1");
    // A stride of 2^40 elements is refused as too large before anything is written to the
    // one-element buffer.
    EXPECT_EQ(processingDetail([&] { view.copyFrame(0, out.data(), std::int64_t{1} << 40); }),
              "Destination stride exceeds supported range");
}

TEST(TdtModelInferenceTest, PreparesDecoderProjectionsOfEitherLayout) {
    TdtModelInference inference;
    // For shapes with two singleton axes the flat element order is the same in both layouts, so
    // the prepared [1, 640, 1] output can be compared to the input element by element.
    for (const Shape& shape : {Shape{1, 640, 1}, Shape{1, 1, 640}}) {
        const MultiArray projection = filled(shape);
        const MultiArray out = inference.prepareDecoderStep(projection, std::nullopt);
        EXPECT_EQ(out.shape(), (Shape{1, 640, 1}));
        for (std::int64_t i = 0; i < 640; ++i) ASSERT_EQ(out[i], projection[i]);
    }
    struct Case {
        MultiArray projection;
        std::optional<MultiArray> destination;
        std::string detail;
    };
    // Each case breaks one requirement: rank 3, batch 1, float32, hidden size 640, time length 1,
    // and, when a destination is passed, exactly 1x640x1.
    const std::vector<Case> cases = {
        {filled({640}), std::nullopt, "Invalid decoder projection rank: [640]"},
        {filled({2, 640, 1}), std::nullopt, "Unsupported decoder batch dimension: 2"},
        {filled({1, 640, 1}, MultiArrayDataType::float16), std::nullopt,
         "Unsupported decoder projection type: float16"},
        {filled({1, 639, 1}), std::nullopt, "Decoder projection hidden size mismatch: [1, 639, 1]"},
        {filled({1, 640, 640}), std::nullopt,
         "Decoder projection time axis must be 1: [1, 640, 640]"},
        {filled({1, 640, 1}), filled({1, 640, 2}), "Prepared decoder step shape mismatch: 1x640x2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            processingDetail([&] { inference.prepareDecoderStep(c.projection, c.destination); }),
            c.detail);
    }
}

// Wraps named arrays as feature values, so readJointDecision sees them as a joint model's outputs.
DictionaryFeatureProvider jointResult(std::map<std::string, MultiArray> outputs) {
    std::map<std::string, platform::ml::FeatureValue> features;
    for (auto& [name, array] : outputs) features.emplace(name, array);
    return DictionaryFeatureProvider(std::move(features));
}

TEST(TdtModelInferenceTest, ChecksJointOutputs) {
    const MultiArray one = filled({1, 1, 1}, MultiArrayDataType::int32);
    const MultiArray prob = filled({1, 1, 1});
    const MultiArray ids = filled({1, 1, 3}, MultiArrayDataType::int32);
    const MultiArray logits = filled({1, 1, 3});
    struct Case {
        std::map<std::string, MultiArray> outputs;
        bool wantTopK;
        std::string detail;  // empty: accepted
    };
    // token_id, token_prob and duration are each required and must have matching shapes. The two
    // top-K arrays are checked only when wanted, and then must come as a pair of equal length with
    // int32 ids and float32 logits.
    const std::vector<Case> cases = {
        {{{"token_prob", prob}, {"duration", one}},
         false,
         "Joint decision output missing token_id"},
        {{{"token_id", one}, {"duration", one}}, false, "Joint decision output missing token_prob"},
        {{{"token_id", one}, {"token_prob", prob}},
         false,
         "Joint decision output missing duration"},
        {{{"token_id", filled({1, 1, 2}, MultiArrayDataType::int32)},
          {"token_prob", prob},
          {"duration", one}},
         false,
         "Joint decision returned unexpected tensor shapes"},
        // Top-K outputs are looked at only when wanted.
        {{{"token_id", one}, {"token_prob", prob}, {"duration", one}, {"top_k_ids", ids}},
         false,
         ""},
        {{{"token_id", one}, {"token_prob", prob}, {"duration", one}, {"top_k_ids", ids}},
         true,
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {{{"token_id", one},
          {"token_prob", prob},
          {"duration", one},
          {"top_k_ids", ids},
          {"top_k_logits", filled({1, 1, 2})}},
         true,
         "Joint decision top-K length mismatch: 3 vs 2"},
        {{{"token_id", one},
          {"token_prob", prob},
          {"duration", one},
          {"top_k_ids", logits},
          {"top_k_logits", logits}},
         true,
         "Expected Int32 for top_k_ids, got 65568"},
        {{{"token_id", one},
          {"token_prob", prob},
          {"duration", one},
          {"top_k_ids", ids},
          {"top_k_logits", ids}},
         true,
         "Expected Float32 for top_k_logits, got 131104"},
        {{{"token_id", one}, {"token_prob", prob}, {"duration", one}}, true, ""},
    };
    for (const auto& c : cases) {
        const auto result = jointResult(c.outputs);
        // An accepted result in these cases never carries top-K ids. Either they were not wanted,
        // or they were wanted but both arrays were absent.
        if (c.detail.empty()) {
            const auto out = TdtModelInference::readJointDecision(result, c.wantTopK);
            EXPECT_FALSE(out.topKIds);
        } else {
            EXPECT_EQ(
                processingDetail([&] { TdtModelInference::readJointDecision(result, c.wantTopK); }),
                c.detail);
        }
    }
    // With both top-K arrays present and wanted, their values are read as is: filled gives 0, 1, 2
    // for each.
    const auto full = TdtModelInference::readJointDecision(jointResult({{"token_id", one},
                                                                        {"token_prob", prob},
                                                                        {"duration", one},
                                                                        {"top_k_ids", ids},
                                                                        {"top_k_logits", logits}}),
                                                           true);
    EXPECT_EQ(full.topKIds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(full.topKLogits, (std::vector<float>{0, 1, 2}));
}

// The state holds per-layer hidden and cell arrays of shape [layers, 1, 640] that do not share
// storage.
TEST(TdtDecoderStateTest, FreshResetAndFailedAllocation) {
    TdtDecoderState state(1);
    EXPECT_EQ(state.hiddenState.shape(), (Shape{1, 1, 640}));
    EXPECT_FALSE(state.hiddenState.isSameArray(state.cellState));
    state.hiddenState.setValue(5, 2.0);
    state.lastToken = 3;
    state.timeJump = 1;
    // `same` shares the hidden state's buffer. The isSameArray check after reset shows that reset
    // zeroes the existing storage rather than allocating new arrays.
    const MultiArray same = state.hiddenState;
    state.reset();
    EXPECT_EQ(state.hiddenState.value(5), 0.0);
    EXPECT_TRUE(state.hiddenState.isSameArray(same));
    EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);

    // A layer count beyond any real network is refused before memory is asked for (2.5 TiB
    // here), so no allocator ever sees the request.
    const std::pair<int, std::string> refused[] = {
        {-1, ""}, {65, "65 layers, more than 64"}, {1 << 30, "1073741824 layers, more than 64"}};
    // The refusal message always starts with the same prefix. For 65 and 1 << 30 it continues with
    // the count and the limit of 64, while for -1 only the prefix is checked.
    for (const auto& [layers, reason] : refused) {
        try {
            TdtDecoderState bad(layers);
            FAIL() << layers;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            // rfind at position 0 returns 0 only when the detail starts with the expected text.
            EXPECT_EQ(e.detail().rfind("Failed to allocate decoder state: " + reason, 0), 0u)
                << e.detail();
        }
    }
    // 64 layers is the largest count accepted.
    EXPECT_EQ(TdtDecoderState(64).hiddenState.shape(), (Shape{64, 1, 640}));
}

}  // namespace
}  // namespace sonaveil::test
