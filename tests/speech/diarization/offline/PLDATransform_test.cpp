#include "sonaveil/diarization/offline/PLDATransform.hpp"

#include <gtest/gtest.h>

#include <stop_token>

#include "diarization/DiarizationTestSupport.hpp"
#include "diarization/offline/OfflineTestSupport.hpp"
#include "sonaveil/diarization/offline/OfflineDiarizationError.hpp"
#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {
namespace pldatransform_test {

using testing::makePlda;
using testing::PldaVariant;
using Kind = OfflineDiarizationError::Kind;

// Embedding i: 0.25 on axis i % 256 and 1.0 on the next axis, so every row differs.
std::vector<std::vector<float>> embeddings(std::size_t count) {
    // Row 0 maps to rho 0 = 0.25 + 1.0 / 2 = 0.75; row 255's second value wraps onto axis 0.
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto e = testing::axis(i % 256, 0.25f);
        e[(i + 1) % 256] += 1.0f;
        out.push_back(e);
    }
    return out;
}

// Exact equality works because these inputs give sums that float32 and half precision hold
// exactly.
void expectRows(const std::vector<std::vector<double>>& rows,
                const std::vector<std::vector<float>>& input) {
    ASSERT_EQ(rows.size(), input.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 128u);
        for (std::size_t j = 0; j < 128; ++j) EXPECT_EQ(rows[r][j], testing::pldaOf(input[r], j));
    }
}

// Returns the thrown kind and fills text; without a throw it adds a failure and returns
// noSpeechDetected, which no caller expects, so the caller's check fails too.
OfflineDiarizationError::Kind kindOf(const std::function<void()>& call, std::string& text) {
    try {
        call();
    } catch (const OfflineDiarizationError& e) {
        text = e.what();
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return Kind::noSpeechDetected;
}

TEST(PLDATransformTest, BatchesOfThirtyTwoAfterOneWarmUp) {
    struct Case {
        std::size_t count;
        std::vector<std::int64_t> predictions;  // warm-up first
    };
    // 33 rows cost a one-row warm-up, a full batch of 32 and a batch of 1; an empty input runs no
    // prediction at all.
    for (const Case& c : std::vector<Case>{{0, {}}, {33, {1, 32, 1}}, {64, {1, 32, 32}}}) {
        SCOPED_TRACE(c.count);
        const auto stub = makePlda();
        // The expected rows ignore the second constructor argument, here 128 ones and later empty.
        const PLDATransform plda(stub.model, std::vector<double>(128, 1.0));
        const auto input = embeddings(c.count);
        expectRows(plda.transform(input), input);
        EXPECT_EQ(stub.batchSizes(), c.predictions);
    }
    const auto stub = makePlda();
    const PLDATransform plda(stub.model, {});
    const auto one = embeddings(1).front();
    // The one-embedding path must give exactly the first row of the batch path.
    EXPECT_EQ(plda.transformEmbedding(one), plda.transform({one}).front());
}

TEST(PLDATransformTest, RefusedInputAndOutputs) {
    {
        const auto stub = makePlda();
        const PLDATransform plda(stub.model, {});
        auto input = embeddings(5);
        input[3].pop_back();
        std::string text;
        EXPECT_EQ(kindOf([&] { plda.transform(input); }, text), Kind::invalidConfiguration);
        EXPECT_EQ(text, "Invalid configuration: Expected 256-dim embeddings, got 255");
        // The size check runs before the warm-up, so a bad row costs no model call.
        EXPECT_TRUE(stub.batchSizes().empty()) << "not even the warm-up runs";
        EXPECT_EQ(kindOf([&] { plda.transformEmbedding({1, 2, 3}); }, text),
                  Kind::invalidConfiguration);
        EXPECT_EQ(text, "Invalid configuration: Expected 256-dim embedding, got 3");
    }
    {
        const auto stub = makePlda(PldaVariant::noRho);
        const PLDATransform plda(stub.model, {});
        std::string text;
        EXPECT_EQ(kindOf([&] { plda.transform(embeddings(2)); }, text), Kind::processingFailed);
        EXPECT_EQ(text, "Processing failed: PldaRho model did not produce rho output");
    }
    {
        // Reading 2 × 128 floats from 2 × 127 would run past the output.
        const auto stub = makePlda(PldaVariant::tooFewValues);
        const PLDATransform plda(stub.model, {});
        std::string text;
        EXPECT_EQ(kindOf([&] { plda.transform(embeddings(2)); }, text), Kind::processingFailed);
        // 254 is 2 rows × 127 columns, against the 2 × 128 that are read.
        EXPECT_EQ(text, "Processing failed: PldaRho rho output holds 254 values, expected 256");
    }
    {
        const auto stub = makePlda();
        const PLDATransform plda(stub.model, {});
        std::stop_source stop;
        // Stop is requested before the call, so the first check of the token throws.
        stop.request_stop();
        EXPECT_THROW(plda.transform(embeddings(2), stop.get_token()), CancellationError);
    }
}

TEST(PLDATransformTest, HalfPrecisionRowsAreReadAsTheirOwnType) {
    const auto stub = makePlda(PldaVariant::float16);
    const PLDATransform plda(stub.model, {});
    const auto input = embeddings(3);  // values 0.25, 1.0, 1.25, 0.5: exact in half precision
    expectRows(plda.transform(input), input);
}

TEST(PLDATransformTest, FailedWarmUpIsLoggedAndIgnored) {
    testing::RecordedLog log;
    const auto stub = makePlda(PldaVariant::failingWarmUp);
    const PLDATransform plda(stub.model, {});
    const auto input = embeddings(3);
    expectRows(plda.transform(input), input);
    bool logged = false;
    for (const auto& line : log->lines()) {
        // The failure text is matched inside the debug line, so the message must carry the model's
        // own error.
        logged |= line.category == "OfflinePLDA" && line.type == SystemLogType::debug &&
                  line.message.starts_with("PLDA warmup skipped due to error: ") &&
                  line.message.find("warm-up refused") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(PLDATransformTest, Similarity) {
    const std::vector<double> a(128, 0.5);
    std::vector<double> b(128, 0.0);
    b[0] = 1.0;
    EXPECT_DOUBLE_EQ(PLDATransform::similarity(a, a), 1.0);
    // a·b = 0.5 and |a| = √(128 × 0.25) = √32 with |b| = 1.
    EXPECT_DOUBLE_EQ(PLDATransform::similarity(a, b), 0.5 / std::sqrt(32.0));
    // Vectors of unequal length, or a zero vector, give 0 rather than a division.
    EXPECT_EQ(PLDATransform::similarity(a, std::vector<double>(127, 0.5)), 0.0);
    EXPECT_EQ(PLDATransform::similarity(std::vector<double>(128, 0.0), a), 0.0);
}

}  // namespace pldatransform_test
}  // namespace sonaveil
