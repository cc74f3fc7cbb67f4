/*
 * Tests OfflineEmbeddingExtractor, which joins an fbank model and an embedding model, reads its
 * input shapes and batch limit from their declared constraints, and builds padded or truncated
 * model inputs. It also tests FrameWeightResampler, which linearly resamples a frame-weight vector
 * from n to m entries. The static constraint readers are checked on their own, and the constructor
 * is checked against stub models with chosen constraints, including models that lack a required
 * feature.
 */
#include "sonaveil/diarization/offline/OfflineEmbeddingExtractor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "diarization/offline/OfflineStageStubs.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"

namespace sonaveil {
namespace offlineembeddingextractor_test {

using platform::ml::MultiArrayConstraint;
using platform::ml::Shape;
using platform::ml::ShapeConstraintType;
using platform::ml::SizeRange;
using X = OfflineEmbeddingExtractor;

// Builds an enumerated constraint whose first listed shape is `first`, with `fallback` as the
// plain shape.
MultiArrayConstraint enumerated(Shape first, Shape fallback = {}) {
    MultiArrayConstraint c;
    c.shape = std::move(fallback);
    c.shapeConstraintType = ShapeConstraintType::enumerated;
    c.enumeratedShapes = {std::move(first)};
    return c;
}

// Builds a range constraint with the given lower bound per dimension and no upper bound.
MultiArrayConstraint ranges(std::vector<std::int64_t> lowers) {
    MultiArrayConstraint c;
    c.shapeConstraintType = ShapeConstraintType::range;
    for (const auto lower : lowers) c.sizeRangeForDimension.push_back({lower, std::nullopt});
    return c;
}

// Builds an extractor from stub fbank and embedding models with the given audio and weights
// constraints, and a PLDA transform with empty psi.
X build(MultiArrayConstraint audio, MultiArrayConstraint weights,
        OfflineDiarizerConfig config = {}) {
    testing::FbankStubOptions fbank;
    fbank.audio = std::move(audio);
    testing::EmbeddingStubOptions embedding;
    embedding.weights = std::move(weights);
    return X(testing::makeFbank(fbank).model, testing::makeEmbedding(embedding).model,
             PLDATransform(testing::makePlda().model, {}), config);
}

// lastDimension gives the last declared size if it is positive, else the fallback: 7 is returned
// for a trailing zero and for an empty shape. shapeRank prefers the first enumerated shape, then
// the plain shape, then the number of ranges, and gives 0 when nothing is declared.
TEST(OfflineEmbeddingExtractorTest, ConstraintReaders) {
    struct Last {
        MultiArrayConstraint constraint;
        std::int64_t expected;
    };
    for (const Last& c : std::vector<Last>{{{{1, 1, 160000}}, 160000},
                                           {{{1, 40, 0}}, 40},
                                           {{{0, 0}}, 7},
                                           {{{0}}, 7},
                                           {{}, 7}}) {
        EXPECT_EQ(X::lastDimension(c.constraint, 7), c.expected) << platform::ml::describeShape(c.constraint.shape);
    }
    struct Rank {
        MultiArrayConstraint constraint;
        std::size_t expected;
    };
    for (const Rank& c : std::vector<Rank>{{enumerated({1, 2, 3, 4}, {1, 2}), 4},
                                           {enumerated({}, {1, 2}), 2},
                                           {ranges({1, 1, 1}), 3},
                                           {{}, 0}}) {
        EXPECT_EQ(X::shapeRank(c.constraint), c.expected);
    }
    struct Resolve {
        const char* name;
        MultiArrayConstraint constraint;
        Shape desired;
        Shape expected;
    };
    // In these cases, positive declared sizes override the desired ones. A zero takes the desired
    // size, or the last desired size once the desired list runs out, and 1 if there is none. A
    // range keeps its positive lower bound, and a result of 0 becomes 1. Example: {0, 0, 0} with
    // desired {2, 3} gives {2, 3, 3}.
    for (const Resolve& c : std::vector<Resolve>{
             {"enumerated first", enumerated({1, 0, 5}, {9, 9, 9}), {1, 1, 9}, {1, 1, 5}},
             {"default with zeros", {{0, 0}}, {1, 7}, {1, 7}},
             {"desired shorter than the shape", {{0, 0, 0}}, {2, 3}, {2, 3, 3}},
             {"empty desired", {{0, 4}}, {}, {1, 4}},
             {"ranges", ranges({1, 0, 8}), {1, 1, 100}, {1, 1, 8}},
             {"ranges, zero desired", ranges({0}), {0}, {1}},
             {"nothing declared", {}, {0, 3}, {1, 3}}}) {
        EXPECT_EQ(X::resolveShape(c.constraint, c.desired), c.expected) << c.name;
    }
}

// When the models declare no size, the extractor falls back to 160000 samples and 589 weight
// frames. The sample count is capped at 160000 even when the audio shape is longer, and the batch
// limit stays between 1 and 32: 64 gives 32, and 0 or -3 give 1.
TEST(OfflineEmbeddingExtractorTest, ShapesAndLimitsFromTheModels) {
    struct Case {
        const char* name;
        MultiArrayConstraint audio;
        MultiArrayConstraint weights;
        std::int64_t batchSize;
        std::int64_t samples;
        Shape audioShape;
        std::int64_t frames;
        Shape weightShape;
        std::int64_t batchLimit;
    };
    const std::vector<Case> cases = {
        {"fixed shapes", {{1, 1, 160000}}, {{1, 589}}, 32, 160000, {1, 1, 160000}, 589, {1, 589}, 32},
        {"longer than the window", {{1, 1, 240000}}, {{1, 589}}, 64, 160000, {1, 1, 240000}, 589,
         {1, 589}, 32},
        {"shorter than the window", {{1, 80000}}, {{0, 0}}, 0, 80000, {1, 80000}, 589, {1, 589}, 1},
        {"no shapes", {}, {}, -3, 160000, {1, 1, 160000}, 589, {1, 589}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDiarizerConfig config;
        config.embedding.batchSize = c.batchSize;
        testing::RecordedLog log;
        const X x = build(c.audio, c.weights, config);
        EXPECT_EQ(x.audioSampleCount(), c.samples);
        EXPECT_EQ(x.fbankInputShape(), c.audioShape);
        EXPECT_EQ(x.weightFrameCount(), c.frames);
        EXPECT_EQ(x.weightInputShape(), c.weightShape);
        EXPECT_EQ(x.modelBatchLimit(), c.batchLimit);
        // Only the fully declared case checks the full configuration debug line.
        if (std::string(c.name) == "fixed shapes") {
            EXPECT_TRUE(testing::hasLine(
                log, SystemLogType::debug,
                "Offline embedding configured with FBANK input audio[1×1×160000] → fbank_features; "
                "embedding consumes fbank_features + weights[1×589] (frames=589), maxBatch=32, "
                "output=embedding"));
        }
    }

    // Inputs hold as many samples and weights as they may, zeros after.
    const X x = build({{1, 1, 8}}, {{1, 4}});
    // With an 8-sample audio input, ten samples are cut to 8. Asking for only 3 copies the first
    // three values and leaves five zeros.
    const std::vector<float> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(x.makeAudioInput(samples, 10).shape(), (Shape{1, 1, 8}));
    const auto audio = x.makeAudioInput(samples, 3);
    for (std::int64_t i = 0; i < 8; ++i) EXPECT_EQ(audio[i], i < 3 ? i + 1.0 : 0.0);
    // The weights input has four slots: six weights are cut to four, and two weights are padded
    // with two zeros.
    const auto longMask = x.makeWeightsInput(std::vector<float>{1, 2, 3, 4, 5, 6});
    const auto shortMask = x.makeWeightsInput(std::vector<float>{1, 2});
    for (std::int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(longMask[i], i + 1.0);
        EXPECT_EQ(shortMask[i], i < 2 ? i + 1.0 : 0.0);
    }
}

// Each model lacking a required feature, or declaring one with the wrong type or no array
// constraint, makes the constructor throw processingFailed with a message naming the feature.
TEST(OfflineEmbeddingExtractorTest, ModelsLackingAFeatureBuildNoExtractor) {
    using platform::ml::FeatureDescription;
    using platform::ml::ModelDescription;
    // Builds a callable model from the given feature descriptions; it returns no features, since
    // only construction is tested.
    const auto model = [](std::vector<FeatureDescription> inputs,
                          std::vector<FeatureDescription> outputs) {
        ModelDescription d;
        d.inputDescriptions = std::move(inputs);
        d.outputDescriptions = std::move(outputs);
        return platform::ml::CallableModel::make(
            d, [](const platform::ml::FeatureProvider&, platform::ml::ModelState*) {
                return platform::ml::Model::Features{};
            });
    };
    const auto array = [](const char* name) { return FeatureDescription::multiArray(name, {1, 16}); };
    auto unconstrained = array("audio");
    unconstrained.multiArrayConstraint.reset();
    auto numberFeatures = array("fbank_features");
    numberFeatures.type = platform::ml::FeatureType::double_;
    auto unconstrainedWeights = array("weights");
    unconstrainedWeights.multiArrayConstraint.reset();
    auto huge = array("weights");
    // The weights shape is declared as 1024 × 1024 × 128, which the extractor rejects as unusable.
    huge.multiArrayConstraint->enumeratedShapes = {{1024, 1024, 128}};
    const auto fbank = model({array("audio")}, {array("fbank_features")});
    const auto embedding =
        model({array("fbank_features"), array("weights")}, {array("embedding")});
    struct Case {
        std::shared_ptr<platform::ml::CallableModel> fbank;
        std::shared_ptr<platform::ml::CallableModel> embedding;
        std::string message;
    };
    const std::vector<Case> cases = {
        {model({}, {array("fbank_features")}), embedding,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {model({unconstrained}, {array("fbank_features")}), embedding,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {model({array("audio")}, {numberFeatures}), embedding,
         "FBANK model missing `fbank_features` multiarray output"},
        {fbank, model({numberFeatures, array("weights")}, {array("embedding")}),
         "Embedding model missing `fbank_features` multiarray input"},
        {fbank, model({array("fbank_features"), unconstrainedWeights}, {array("embedding")}),
         "Embedding model missing `weights` multiarray input"},
        {fbank, model({array("fbank_features"), array("weights")}, {array("vector")}),
         "Embedding model missing `embedding` multiarray output"},
        {fbank, model({array("fbank_features"), huge}, {array("embedding")}),
         "Embedding model input `weights` has an unusable input shape [1024, 1024, 128]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::RecordedLog log;
        try {
            X(c.fbank, c.embedding, PLDATransform(testing::makePlda().model, {}), {});
            ADD_FAILURE() << "built";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
            EXPECT_EQ(e.detail(), c.message);
        }
        // Only the missing-feature cases are checked for a matching error-level log line.
        if (c.message.find("unusable") == std::string::npos) {
            EXPECT_TRUE(testing::hasLine(log, SystemLogType::error, c.message));
        }
    }
}

// An empty batch returns an empty result without calling the fbank model. A half-precision
// embedding output is read back to within 2e-3. A missing output throws processingFailed with the
// "Processing failed: " prefix in what().
TEST(OfflineEmbeddingExtractorTest, ModelCalls) {
    auto fbank = testing::makeFbank();
    testing::EmbeddingStubOptions half;
    half.variant = testing::EmbeddingVariant::float16;
    const X x(fbank.model, testing::makeEmbedding(half).model,
              PLDATransform(testing::makePlda().model, {}), {});
    EXPECT_TRUE(x.runFbankBatch({}).empty());
    EXPECT_TRUE(fbank.seen().empty()) << "no prediction for an empty batch";
    std::vector<float> samples(100, 2.0f);
    const auto features = x.runFbank(x.makeAudioInput(samples, 100));
    const auto embedding =
        x.computeEmbedding(features, x.makeWeightsInput(std::vector<float>(10, 0.5f)));
    const auto expected = testing::stubEmbedding(2.0, 5.0);
    ASSERT_EQ(embedding.size(), 256u);
    for (std::size_t j = 0; j < 256; ++j) {
        EXPECT_NEAR(embedding[j], expected[j], 2e-3) << "read through its half-precision type";
    }

    testing::FbankStubOptions numberFbank;
    numberFbank.numberOutput = true;
    testing::EmbeddingStubOptions noEmbedding;
    noEmbedding.variant = testing::EmbeddingVariant::noOutput;
    const X broken(testing::makeFbank(numberFbank).model, testing::makeEmbedding(noEmbedding).model,
                   PLDATransform(testing::makePlda().model, {}), {});
    const auto input = broken.makeAudioInput(samples, 100);
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // With a batch of two, the missing output is reported at batch index 0, the first input.
    for (const Case& c : std::vector<Case>{
             {[&] { broken.runFbankBatch({input, input}); },
              "Processing failed: FBANK model missing fbank_features output at batch index 0"},
             {[&] { broken.computeEmbedding(features, broken.makeWeightsInput(std::vector<float>{1.0f})); },
              "Processing failed: Embedding model missing embedding output"}}) {
        try {
            c.call();
            ADD_FAILURE() << "no error: " << c.text;
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

// The expected values fit output i reading position (i + 0.5) · n / m − 0.5, clamped to [0, n − 1]
// and interpolated linearly. Example: 2 → 4 on {4, 8} reads positions −0.25, 0.25, 0.75 and 1.25,
// which give 4, 5, 7 and 8.
TEST(OfflineEmbeddingExtractorTest, FrameWeightResampler) {
    const std::vector<float> ab = {4.0f, 8.0f};
    EXPECT_EQ(FrameWeightResampler(2, 4).apply(ab), (std::vector<float>{4, 5, 7, 8}));
    const std::vector<float> same = {1, 5, 2, 7, 3};
    EXPECT_EQ(FrameWeightResampler(5, 5).apply(same), same);
    // One output samples position n/2 - 0.5.
    EXPECT_EQ(FrameWeightResampler(4, 1).apply(std::vector<float>{0, 2, 6, 0}),
              std::vector<float>{4});
    // A single input value is copied to every output.
    EXPECT_EQ(FrameWeightResampler(1, 3).apply(std::vector<float>{3}), (std::vector<float>{3, 3, 3}));
    EXPECT_EQ(FrameWeightResampler(2, 4).maxIndex(), 1);
    // Empty input gives empty output, even though its length differs from n.
    EXPECT_TRUE(FrameWeightResampler(3, 2).apply(std::vector<float>{}).empty());
    // A length of zero or less for either side makes the constructor throw.
    for (const auto& [n, m] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}, {4, 0}, {-1, 2}}) {
        EXPECT_THROW(FrameWeightResampler(n, m), std::invalid_argument) << n << " → " << m;
    }
    // Non-empty input whose length is not n throws.
    EXPECT_THROW((void)FrameWeightResampler(3, 2).apply(ab), std::invalid_argument);
}

}  // namespace offlineembeddingextractor_test
}  // namespace sonaveil
