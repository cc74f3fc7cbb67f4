// Greedy generation on the stateful decoder and the text of the generated ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr/support/SyntheticParakeet.hpp"
#include "llm_asr/qwen3/support/SyntheticQwen3.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

namespace sonaveil {
namespace {

using ::testing::ElementsAre;

// Each test gets a fresh fixture. SetUp writes the sparse embedding table before EmbeddingWeights
// reads it. generate() builds a new scripted decoder on every call, but all those decoders share
// log_, so its prediction count adds up across calls until a test sets it back to zero.
class Qwen3GenerationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeSparseEmbeddingTable(dir_.path() / "table.bin", test::usedTokenIds());
        weights_ = std::make_unique<EmbeddingWeights>(dir_.path() / "table.bin");
    }
    std::vector<std::int64_t> generate(std::int64_t promptLength, int maxNewTokens,
                                       test::DecoderScript script) {
        const auto decoder = test::makeQwen3Decoder(std::move(script), log_);
        // The prompt is all zeros, and the synthetic decoder reads such rows as neither a token
        // nor an encoder vector, so only the prompt's length matters here.
        const std::vector<float> embeddings(static_cast<std::size_t>(promptLength) * 1024, 0.0f);
        return manager_.generate(embeddings, promptLength, maxNewTokens, *decoder, *weights_);
    }

    test::TempDir dir_;
    std::unique_ptr<EmbeddingWeights> weights_;
    Qwen3AsrManager manager_;
    std::shared_ptr<test::Qwen3DecoderLog> log_ = std::make_shared<test::Qwen3DecoderLog>();
};

TEST_F(Qwen3GenerationTest, PromptAndTokensStayWithinTheCache) {
    // 500 + 448 allows 12 tokens, the last step at position 511.
    EXPECT_EQ(generate(500, 448, test::repeat(300)), std::vector<std::int64_t>(12, 300));
    // Twelve predictions give twelve tokens: the prefill answers the first token and each later
    // token costs one step. The 512-position cache, not maxNewTokens of 448, ends the run.
    EXPECT_EQ(log_->predictions, 12);

    try {
        generate(512, 10, test::repeat(300));
        FAIL() << "a full prompt generated";
    } catch (const Qwen3AsrError& e) {
        // A prompt that already fills all 512 positions is refused with a generationFailed error
        // whose message names both numbers.
        EXPECT_EQ(e.kind(), Qwen3AsrError::Kind::generationFailed);
        EXPECT_STREQ(e.what(), "Generation failed: Prompt length 512 exceeds cache capacity 512");
    }
    // An empty prompt is refused as well.
    EXPECT_THROW(generate(0, 10, test::repeat(300)), Qwen3AsrError);

    // maxNewTokens 1 runs the prefill only.
    log_->predictions = 0;
    EXPECT_THAT(generate(20, 1, test::repeat(301)), ElementsAre(301));
    EXPECT_EQ(log_->predictions, 1);
}

TEST_F(Qwen3GenerationTest, StopTokensEndGenerationAndAreNotKept) {
    const auto script = [](std::vector<std::int64_t> tokens) {
        return [tokens](const test::PromptSeen&) { return tokens; };
    };
    log_->predictions = 0;
    // When the stop token 151643 is the first answer, the result is empty and the only prediction
    // is the prefill.
    EXPECT_TRUE(generate(20, 50, script({151643})).empty());
    EXPECT_EQ(log_->predictions, 1);
    EXPECT_TRUE(generate(20, 50, script({})).empty());  // the end of turn at once
    // Generation ends at the stop token, which is dropped, so the 302 scripted after it is never
    // asked for.
    EXPECT_THAT(generate(20, 50, script({300, 301, 151643, 302})), ElementsAre(300, 301));
    EXPECT_EQ(Qwen3AsrManager::decodeTokens({}, test::vocabulary()), "");
}

TEST(Qwen3Text, BytePiecesBecomeText) {
    const Qwen3AsrModels::Vocabulary vocabulary = {
        {300, "\u0120alpha"},   {400, "\u0120bravo"},
        {151704, "<asr_text>"}, {10, "\u00c3\u00a9t\u00c3\u00a9"},  // bytes C3 A9: "été"
        {11, "\u010a"},                                             // byte 10: a line break
        {12, "\u00ff"},                                             // byte FF: never valid UTF-8
        {13, "ok\u0120"},
    };
    const struct {
        std::vector<std::int64_t> ids;
        const char* text;
    } cases[] = {
        {{300, 151704, 400}, "bravo"},
        {{300, 400}, "alpha bravo"},
        {{151704, 151704, 300}, "<asr_text> alpha"},  // only the first marker counts
        {{300, 10, 11, 400}, "alpha\u00e9t\u00e9\n bravo"},
        {{300, 999, 400}, "alpha bravo"},  // unknown ids are skipped
        // Not UTF-8: the pieces' own text without what is not ASCII.
        {{13, 12, 300}, "okalpha"},
        {{11, 300, 11}, "alpha"},
    };
    // Every case uses the small vocabulary above, not the fixture's embedding table or the shared
    // test vocabulary.
    for (const auto& c : cases) EXPECT_EQ(Qwen3AsrManager::decodeTokens(c.ids, vocabulary), c.text);
}

}  // namespace
}  // namespace sonaveil
