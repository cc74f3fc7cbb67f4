// The English grapheme-to-phoneme model over scripted in-process encoder/decoder pairs: the
// vocabulary file, token ids, greedy decoding and its limits, and loading failures with and
// without "CI".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diarization/DiarizationTestSupport.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::g2p_model_test {
namespace {

using platform::ml::MultiArray;
using ::testing::Contains;
using ttstest::Calls;
using Error = G2PModel::G2PModelError;
using Phonemes = std::vector<std::string>;

// Every logits row has 12 scores, so ids 0 to 11 cover every id in the vocabulary JSON.
constexpr int kVocabulary = 12;
const std::vector<std::string> kEncoderInputs{"input_ids"};
// These are the input names the scripted encoder and decoder check for on each call.
const std::vector<std::string> kDecoderInputs{"decoder_input_ids", "encoder_hidden_states",
                                              "position_ids", "causal_mask"};

// Ids: c 4, a 5, t 6, "é" 7, a family emoji 8; phonemes for 4 to 9 except 8; start 1, end 2,
// unknown 3.
const std::string kVocabularyJson = R"({
  "grapheme_to_id": {"c": 4, "a": 5, "t": 6, "é": 7, "👨‍👩‍👧": 8, "ab": 9, "": 10},
  "id_to_phoneme": {"4": "k", "5": "æ", "+6": "t", "7": "e", "9": "ʃ", "x10": "z", "1": "BOS"},
  "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})";

class G2PModelTest : public ::testing::Test {
  protected:
    // The vocabulary file and two empty model folders are written into the sandbox so the loader's
    // file checks pass. The scripted loader then hands back in-process models. Each script row is
    // the decoder output for one step. logits turns a row into the decoder's output array, and
    // hidden names the encoder output.
    std::unique_ptr<G2PModel> model(std::vector<std::vector<float>> script,
                                    ttstest::LogitsMaker logits = ttstest::wellFormedLogits,
                                    const std::string& hidden = "encoder_hidden_states") {
        ttstest::writeText(sandbox_.kokoro() / "g2p_vocab.json", kVocabularyJson);
        std::filesystem::create_directories(sandbox_.kokoro() / "G2PEncoder.mlmodelc");
        std::filesystem::create_directories(sandbox_.kokoro() / "G2PDecoder.mlmodelc");
        return std::make_unique<G2PModel>(ttstest::scriptedLoader(
            ttstest::scriptedEncoder(kEncoderInputs, hidden, calls_),
            ttstest::scriptedDecoder(kDecoderInputs, std::move(script), calls_, std::move(logits)),
            calls_));
    }
    // A one-hot row makes the greedy pick land on exactly that id.
    static std::vector<std::vector<float>> tokens(const std::vector<int>& ids) {
        std::vector<std::vector<float>> rows;
        for (const int id : ids) rows.push_back(ttstest::oneHot(id, kVocabulary));
        return rows;
    }

    ttstest::HomeSandbox sandbox_;
    // This recorder is shared by the loader, the encoder and the decoder. It keeps every input set
    // and each compute-unit choice passed at load.
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    testing::RecordedLog log_;
};

// Only five of the seven graphemes survive. "ab" and "" are dropped, while the family emoji, made
// of several code points, counts as one character. Six phoneme ids survive: "+6" is read as 6, and
// "x10" is dropped.
TEST_F(G2PModelTest, VocabularyKeepsSingleCharactersAndIntegerIds) {
    const auto vocabulary = G2PModel::parseVocabulary(kVocabularyJson);
    EXPECT_EQ(vocabulary.graphemeToId.size(), 5u);
    EXPECT_EQ(vocabulary.graphemeToId.at("👨‍👩‍👧"), 8);
    EXPECT_EQ(vocabulary.graphemeToId.count("ab"), 0u);
    EXPECT_EQ(vocabulary.idToPhoneme.size(), 6u);
    EXPECT_EQ(vocabulary.idToPhoneme.at(6), "t");

    // A bos id given as the string "7" falls back to 1. The integer eos 9 is kept, and the missing
    // unk id becomes 3.
    const auto defaults = G2PModel::parseVocabulary(
        R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "bos_token_id": "7", "eos_token_id": 9})");
    EXPECT_EQ(defaults.bosTokenId, 1);
    EXPECT_EQ(defaults.eosTokenId, 9);
    EXPECT_EQ(defaults.unkTokenId, 3);

    // Each of these is rejected with the same structure message. The cases are a top-level array,
    // a missing map, a string id, the id 2^32 (which is too large), and a phoneme that is not a
    // string.
    for (const char* bad : {"[]", R"({"id_to_phoneme": {}})", R"({"grapheme_to_id": {}})",
                            R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
                            R"({"grapheme_to_id": {"a": 4294967296}, "id_to_phoneme": {}})",
                            R"({"grapheme_to_id": {}, "id_to_phoneme": {"1": 2}})"}) {
        try {
            G2PModel::parseVocabulary(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Failed to load G2P g2p_vocab.json: invalid JSON structure");
        }
    }
    // Text that does not parse as JSON at all raises DecodingError, not the G2P error.
    EXPECT_THROW(G2PModel::parseVocabulary("{"), DecodingError);
}

TEST_F(G2PModelTest, EncodesTheWordAndDecodesGreedilyUntilTheEndToken) {
    // 3 (unknown) and 8 (no phoneme) are dropped from the output.
    auto g2p = model(tokens({4, 3, 8, 5, 6, 2}));
    EXPECT_EQ(g2p->phonemize("cxaé👨‍👩‍👧"), (Phonemes{"k", "æ", "t"}));

    ASSERT_EQ(calls_->encoder.size(), 1u);
    // The encoder gets bos 1, then c 4, x as unknown 3, a 5, é 7 and the emoji 8, then eos 2. The
    // decoded "t" therefore comes from the script and not from the word.
    EXPECT_EQ(ttstest::ints(calls_->encoder[0].at("input_ids")),
              (std::vector<std::int64_t>{1, 4, 3, 5, 7, 8, 2}));
    // There is one decoder call per script row, including the row that ends decoding. Each step
    // feeds the whole sequence so far: bos plus the five tokens chosen before the end.
    ASSERT_EQ(calls_->decoder.size(), 6u);
    const auto& last = calls_->decoder.back();
    EXPECT_EQ(ttstest::ints(last.at("decoder_input_ids")),
              (std::vector<std::int64_t>{1, 4, 3, 8, 5, 6}));
    // Positions start at 2, and the causal mask puts −10000 above the diagonal, so each position
    // sees only itself and earlier positions.
    EXPECT_EQ(ttstest::ints(last.at("position_ids")),
              (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(last.at("causal_mask").shape(), (platform::ml::Shape{1, 6, 6}));
    const auto mask = ttstest::floats(last.at("causal_mask"));
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) EXPECT_EQ(mask[i * 6 + j], j > i ? -10000.0f : 0.0f);
    }
    EXPECT_EQ(calls_->loadedWith,
              (std::vector<platform::ml::ComputeUnits>{platform::ml::ComputeUnits::cpuOnly,
                                                       platform::ml::ComputeUnits::cpuOnly}));
    // The counts in the log match the parsed sizes: five graphemes and six phonemes.
    EXPECT_THAT(log_->messages(), Contains("Loaded G2P vocab (5 graphemes, 6 phonemes)"));
    EXPECT_THAT(log_->messages(), Contains("Loaded G2P CoreML models"));

    // Loaded once: a second word runs the models again without reloading.
    EXPECT_EQ(g2p->phonemize(""), (Phonemes{"k", "æ", "t"}));
    // An empty word encodes to just bos and eos. The load count stays at two, so the second call
    // did not reload the models.
    EXPECT_EQ(ttstest::ints(calls_->encoder[1].at("input_ids")), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(calls_->loadedWith.size(), 2u);
}

// The first row ties 4 and 6 at 3.0, and the lower id 4 ("k") wins. In the second row, NaN at ids
// 0 and 7 never wins over 5 ("æ"), even though a NaN sits first. The third row ends decoding.
TEST_F(G2PModelTest, ScoresPickTheLowestIndexOnTiesAndNeverNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> tie(kVocabulary, 0.0f);
    tie[6] = tie[4] = 3.0f;
    std::vector<float> withNaN(kVocabulary, -1.0f);
    withNaN[0] = nan;
    withNaN[5] = 2.0f;
    withNaN[7] = nan;
    EXPECT_EQ(model({tie, withNaN, ttstest::oneHot(2, kVocabulary)})->phonemize("a"),
              (Phonemes{"k", "æ"}));
}

// An end token on the first step gives nullopt, not an empty list. A decoder that never ends is
// cut after 64 steps, and the 64 "t" phonemes are still returned.
TEST_F(G2PModelTest, EndFirstGivesNothingAndANeverEndingDecoderStopsAfterSixtyFourTokens) {
    EXPECT_EQ(model(tokens({2}))->phonemize("cat"), std::nullopt);
    calls_->decoder.clear();
    const auto endless = model(tokens({6}))->phonemize("cat");
    ASSERT_TRUE(endless);
    EXPECT_EQ(endless->size(), 64u);
    EXPECT_EQ(calls_->decoder.size(), 64u);
}

TEST_F(G2PModelTest, MalformedOutputsAreThePredictionErrors) {
    const auto failureOf = [](G2PModel& g2p) {
        try {
            g2p.phonemize("cat");
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    // Logits of fewer positions than tokens given, as a view whose memory goes on: the scores
    // past the view must not be read.
    const auto shortView = [](std::int64_t length, const std::vector<float>& row) {
        // The full array holds the scores only in its last position. The view covers the positions
        // before it, so logits shorter than the token count would find valid scores just past the
        // view if they were read.
        const auto v = static_cast<std::int64_t>(row.size());
        MultiArray whole({1, length, v}, platform::ml::MultiArrayDataType::float32);
        for (std::int64_t i = 0; i < v; ++i) whole.setValue((length - 1) * v + i, row[i]);
        return MultiArray::view(whole, 0, {1, length - 1, v},
                                MultiArray::denseStrides({1, length - 1, v}));
    };
    // These are all-zero two-dimensional logits with no position axis.
    const auto flat = [](std::int64_t, const std::vector<float>& row) -> MultiArray {
        MultiArray logits({1, static_cast<std::int64_t>(row.size())},
                          platform::ml::MultiArrayDataType::float32);
        return logits;
    };
    EXPECT_EQ(failureOf(*model(tokens({4, 2}), shortView)), "G2P decoder prediction failed.");
    EXPECT_EQ(failureOf(*model(tokens({4, 2}), flat)), "G2P decoder prediction failed.");
    // With an empty name for the encoder's hidden output, the decoder's hidden input cannot be
    // filled, and the error is the encoder's.
    EXPECT_EQ(failureOf(*model(tokens({4, 2}), ttstest::wellFormedLogits, "")),
              "G2P encoder prediction failed.");
}

TEST_F(G2PModelTest, MissingFilesFailWithoutCIAndGiveNothingWithIt) {
    // The default model looks for its files under the sandbox's kokoro folder. The vocabulary is
    // checked first, and its error carries the full path.
    G2PModel g2p;
    const auto vocabularyPath = (sandbox_.kokoro() / "g2p_vocab.json").string();
    try {
        g2p.phonemize("cat");
        FAIL() << "loaded without files";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::vocabLoadFailed);
        EXPECT_EQ(
            std::string(e.what()),
            "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocabularyPath);
    }
    ttstest::writeText(sandbox_.kokoro() / "g2p_vocab.json", kVocabularyJson);
    // Once the vocabulary exists, the missing encoder folder is the next failure reported.
    try {
        g2p.ensureModelsLoaded();
        FAIL() << "loaded without models";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                      (sandbox_.kokoro() / "G2PEncoder.mlmodelc").string());
    }
    // Any value of CI, even an empty one, turns the load failure into nullopt and a log message
    // instead of a throw.
    for (const char* ci : {"", "true"}) {
        const ttstest::ScopedEnv env("CI", std::string(ci));
        EXPECT_EQ(g2p.phonemize("cat"), std::nullopt);
    }
    EXPECT_THAT(log_->messages(), Contains("G2P unavailable in CI, returning nil for word: cat"));
}

}  // namespace
}  // namespace sonaveil::g2p_model_test
