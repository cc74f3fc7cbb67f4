// The Magpie constants folder: configuration keys and defaults, the refusals of values the
// engine cannot hold, the text end-of-sequence id, the embeddings and the local transformer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/magpie/MagpieConstantsBundle.hpp"
#include "tts/magpie/MagpieTestSupport.hpp"

namespace sonaveil::magpietest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// RecordingLog::shared() is one log for all tests, so SetUp clears it. Otherwise a Contains check
// could match a message left by an earlier test. Each test gets its own temporary directory, and
// "constants" is the folder beneath it.
class MagpieConstantsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
    }
    fs::path folder() const { return dir_.path() / "constants"; }
    std::vector<std::string> messages(const char* category) { return log_->messages(category); }

    testsupport::TempDir dir_;
    std::shared_ptr<hubtest::RecordingLog> log_;
};

// decode of an empty object must equal a default-constructed config in every field.
TEST_F(MagpieConstantsTest, ConfigurationKeysTakeDefaultsOneByOne) {
    const MagpieModelConfig defaults;
    EXPECT_EQ(MagpieModelConfig::decode("{}"), defaults);
    // A string, a float, null and an out-of-range id each keep their own default only.
    const MagpieModelConfig c = MagpieModelConfig::decode(
        R"({"d_model": "512", "num_heads": 8, "head_dim": 2.5, "num_codebooks": null,
            "audio_bos_id": 4294967296, "audio_eos_id": 7, "speaker_context_length": 50,
            "unknown": [1]})");
    // "512" is a string, so d_model keeps 768. head_dim 2.5 is not an integer and keeps 64, null
    // keeps 8 codebooks, and 4294967296 (2^32) is outside 32 bits, so it keeps 2016. The valid
    // numbers are taken and "unknown" is ignored.
    EXPECT_EQ(c.dModel, 768);
    EXPECT_EQ(c.numHeads, 8);
    EXPECT_EQ(c.headDim, 64);
    EXPECT_EQ(c.numCodebooks, 8);
    EXPECT_EQ(c.audioBosId, 2016);
    EXPECT_EQ(c.audioEosId, 7);
    EXPECT_EQ(c.speakerContextLength, 50);
    // An array, a bare string, broken JSON and empty text are all refused as invalidConstants,
    // with the name prefixed by "constants.json: ".
    for (const char* bad : {"[1, 2]", "\"text\"", "{", ""}) {
        const MagpieError e = magpieErrorOf([&] { MagpieModelConfig::decode(bad); });
        EXPECT_EQ(e.kind(), MagpieError::Kind::invalidConstants) << bad;
        EXPECT_THAT(e.name(), StartsWith("constants.json: ")) << bad;
    }
}

// Bounds traced: max_cache_length must exceed speaker_context_length, which is 110, so 111 passes
// and 110 fails. It is also capped at 2048. 2048 × 32 × 64 = 4,194,304 sits exactly at the product
// limit, while 33 heads give 4,325,376 and are refused. num_heads 2^62 × head_dim 4 equals 2^64,
// which is still refused. audio_bos_id must be a codebook row, 0..2023.
TEST_F(MagpieConstantsTest, ValuesPastWhatTheEngineHoldsAreRefused) {
    struct Case {
        const char* json;
        const char* text;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {R"({"num_decoder_layers": 0})", ""},
        {R"({"num_decoder_layers": 12})", ""},
        {R"({"num_codebooks": 0})", ""},
        {R"({"max_cache_length": 2048, "num_heads": 32, "head_dim": 64})", ""},
        {R"({"max_cache_length": 111})", ""},
        {R"({"audio_bos_id": 2023})", ""},
        {R"({"num_decoder_layers": 13})", "num_decoder_layers must be between 0 and 12, got 13"},
        {R"({"num_decoder_layers": -1})", "num_decoder_layers must be between 0 and 12, got -1"},
        {R"({"num_codebooks": -1})", "num_codebooks must be at least 0, got -1"},
        {R"({"d_model": 0})", "d_model must be at least 1, got 0"},
        {R"({"num_heads": 0})", "num_heads must be at least 1, got 0"},
        {R"({"head_dim": -4})", "head_dim must be at least 1, got -4"},
        {R"({"num_codes_per_codebook": 0})", "num_codes_per_codebook must be at least 1, got 0"},
        {R"({"speaker_context_length": 0})", "speaker_context_length must be at least 1, got 0"},
        {R"({"max_cache_length": 110})",
         "max_cache_length must be above speaker_context_length (110), got 110"},
        {R"({"max_cache_length": 2049})", "max_cache_length must be at most 2048, got 2049"},
        {R"({"max_cache_length": 2048, "num_heads": 33, "head_dim": 64})",
         "max_cache_length must be such that max_cache_length \u00d7 num_heads \u00d7 head_dim is "
         "at most 4194304 (num_heads 33, head_dim 64), got 2048"},
        {R"({"num_heads": 4611686018427387904, "head_dim": 4})",
         "max_cache_length must be such that"},
        {R"({"audio_bos_id": 2024})",
         "audio_bos_id must be between 0 and 2023 (a row of the codebook), got 2024"},
        {R"({"audio_bos_id": -1})", "audio_bos_id must be between 0 and 2023"},
    };
    for (const Case& c : cases) {
        // Every case overwrites the same file, so each load sees only that case's JSON.
        writeBytes(folder() / "constants.json", c.json);
        if (std::string(c.text).empty()) {
            EXPECT_NO_THROW(MagpieConstantsLoader::loadConfig(folder())) << c.json;
            continue;
        }
        const MagpieError e = magpieErrorOf([&] { MagpieConstantsLoader::loadConfig(folder()); });
        EXPECT_EQ(e.kind(), MagpieError::Kind::invalidConstants) << c.json;
        // The check is StartsWith, so rows can give just the start of a long message.
        EXPECT_THAT(e.what(), StartsWith(std::string("Magpie constants invalid: constants.json: ") +
                                         c.text))
            << c.json;
    }
}

// With no metadata file the id is 0. eos_token_id wins when it is an integer within the signed
// 32-bit range, negative values included. Otherwise text_eos_id is used, and failing that 0. A
// non-object or unparsable file also gives 0.
TEST_F(MagpieConstantsTest, TextEndOfSequenceId) {
    EXPECT_EQ(MagpieConstantsLoader::loadTextEosId(folder()), 0);
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {R"({"eos_token_id": 3, "text_eos_id": 4})", 3},
        {R"({"text_eos_id": 4})", 4},
        {R"({"eos_token_id": "3", "text_eos_id": 4})", 4},
        // Outside the signed 32-bit range: absent.
        {R"({"eos_token_id": 2147483648, "text_eos_id": 9})", 9},
        {R"({"eos_token_id": -2147483649})", 0},
        {R"({"eos_token_id": -2})", -2},
        {R"({"other": 1})", 0},
        {R"([1])", 0},
        {"not json", 0},
    };
    for (const auto& [json, id] : cases) {
        writeBytes(folder() / "tokenizer_metadata.json", json);
        EXPECT_EQ(MagpieConstantsLoader::loadTextEosId(folder()), id) << json;
    }
    fs::remove(folder() / "tokenizer_metadata.json");
    // A directory at the file's path also yields 0 instead of an error.
    fs::create_directories(folder() / "tokenizer_metadata.json");
    EXPECT_EQ(MagpieConstantsLoader::loadTextEosId(folder()), 0);
}

// remove_all and the log clear make every element type load from scratch. The same numbers must
// come back whether the arrays were stored as float32, float16 or int32.
TEST_F(MagpieConstantsTest, ABundleLoadsInEveryElementType) {
    for (const NpyType type : {NpyType::float32, NpyType::float16, NpyType::int32}) {
        fs::remove_all(folder());
        writeBytes(folder() / "constants.json", smallConfigJson());
        writeBytes(folder() / "tokenizer_metadata.json", R"({"text_eos_id": 12})");
        writeEmbeddings(folder(), {}, type);
        log_->clear();
        const MagpieConstantsBundle b = MagpieConstantsLoader::load(folder());
        ASSERT_EQ(b.speakerEmbeddings.size(), 5u);
        ASSERT_EQ(b.audioEmbeddings.size(), 2u);
        EXPECT_EQ(b.speakerEmbeddings[4].size(), 12u);
        EXPECT_EQ(b.speakerEmbeddings[4][6], 41.0f);
        EXPECT_EQ(b.audioEmbeddings[1].size(), 32u);
        EXPECT_EQ(b.audioEmbeddings[1][3], 113.0f);
        EXPECT_EQ(b.textEosId, 12);
        // The log gives each shape: speakers of 3×4 (12 values) and codebooks of 8×4 (32 values).
        EXPECT_THAT(messages("MagpieConstantsLoader"),
                    Contains("Loaded Magpie constants: 5 speakers \u00d7 3\u00d74, 2 codebooks "
                             "\u00d7 8\u00d74, textEosId=12"));
    }
}

TEST_F(MagpieConstantsTest, DefaultsWithoutConstantsJsonAndNoCodebooks) {
    // Without "constants.json" the defaults ask for 110 × 768 speakers.
    SmallConfig big;
    big.dModel = 768;
    big.contextLength = 110;
    big.numCodes = 2024;
    big.numCodebooks = 8;
    writeEmbeddings(folder(), big, NpyType::float16);
    MagpieConstantsBundle b = MagpieConstantsLoader::load(folder());
    EXPECT_EQ(b.config, MagpieModelConfig{});
    // 110 × 768 = 84,480 values for each speaker.
    EXPECT_EQ(b.speakerEmbeddings[0].size(), 110u * 768u);
    EXPECT_EQ(b.audioEmbeddings.size(), 8u);
    EXPECT_THAT(messages("MagpieConstantsLoader"),
                Contains("constants.json missing; falling back to built-in defaults"));
    // An empty object: defaults again, without the warning.
    writeBytes(folder() / "constants.json", R"({"num_codebooks": 0})");
    log_->clear();
    b = MagpieConstantsLoader::load(folder());
    EXPECT_TRUE(b.audioEmbeddings.empty());
    EXPECT_THAT(messages("MagpieConstantsLoader"),
                Contains(HasSubstr(", 0 codebooks \u00d7 2024\u00d7768, textEosId=0")));
    EXPECT_THAT(messages("MagpieConstantsLoader"),
                Not(Contains("constants.json missing; falling back to built-in defaults")));
}

// Each case starts from a complete folder and damages exactly one file. The load must then fail
// with that file's kind and message.
TEST_F(MagpieConstantsTest, MissingOrMisshapenTensorsFailTheLoad) {
    struct Case {
        std::function<void(const fs::path&)> damage;
        MagpieError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[](const fs::path& f) { fs::remove(f / "speaker_4.npy"); },
         MagpieError::Kind::modelFileNotFound, "Magpie model file not found: speaker_4.npy"},
        // Transposed: the same number of values in another shape.
        {[](const fs::path& f) { writeNpy(f / "speaker_0.npy", {4, 3}); },
         MagpieError::Kind::invalidNpyFile,
         "Invalid .npy file at speaker_0.npy: expected shape [3, 4], got [4, 3]"},
        {[](const fs::path& f) { fs::remove(f / "audio_embedding_1.npy"); },
         MagpieError::Kind::modelFileNotFound, "Magpie model file not found: audio_embedding_1.npy"},
        {[](const fs::path& f) { writeBytes(f / "audio_embedding_0.npy", "NUMPY"); },
         MagpieError::Kind::invalidNpyFile, "Invalid .npy file at audio_embedding_0.npy: "},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder());
        writeConstantsFolder(folder());
        writeNpy(folder() / "speaker_5.npy", {1});  // never read
        c.damage(folder());
        const MagpieError e = magpieErrorOf([&] { MagpieConstantsLoader::load(folder()); });
        EXPECT_EQ(e.kind(), c.kind) << c.text;
        EXPECT_THAT(e.what(), StartsWith(c.text));
    }
}

TEST_F(MagpieConstantsTest, LocalTransformerWeights) {
    writeConstantsFolder(folder());
    const MagpieModelConfig config = MagpieConstantsLoader::loadConfig(folder());
    MagpieLocalTransformerWeights w = MagpieLocalTransformerLoader::load(folder(), config);
    // inProjWeight is localDim × dModel, 256 × 4. saQkvWeight is 3 × 256 rows of 256, and there is
    // one out_proj pair per codebook, 2 in all.
    EXPECT_EQ(w.inProjWeight.size(), 256u * 4u);
    EXPECT_EQ(w.saQkvWeight.size(), 768u * 256u);
    EXPECT_EQ(w.posEmbedding[1], 3.0f);
    ASSERT_EQ(w.outProjWeights.size(), 2u);
    EXPECT_EQ(w.outProjBiases[1][0], 31.0f);
    EXPECT_EQ(w.ffnConv2Weight.size(), 256u * 1024u);
    EXPECT_EQ(std::vector<std::int64_t>({w.localDim, w.dModel, w.ffnDim, w.maxPositions,
                                         w.numCodebooks, w.numCodesPerCodebook}),
              std::vector<std::int64_t>({256, 4, 1024, 10, 2, 8}));
    EXPECT_THAT(log_->messages("MagpieLocalTransformerLoader"),
                Contains("Loaded local transformer weights: localDim=256, ffnDim=1024, "
                         "maxPositions=10, codebooks=2"));
    // A trailing 1 on the convolutions changes nothing.
    writeLocalTransformer(folder(), {}, true);
    // A convolution of shape [256, 1024, 1] loads into the same values as [256, 1024].
    EXPECT_EQ(MagpieLocalTransformerLoader::load(folder(), config).ffnConv2Weight, w.ffnConv2Weight);

    namespace LT = MagpieConstants::Files::LocalTransformer;
    const fs::path lt = folder() / "local_transformer";
    writeNpy(lt / LT::ffnConv2WeightFile, {1024, 256});
    MagpieError e = magpieErrorOf([&] { MagpieLocalTransformerLoader::load(folder(), config); });
    // The transposed shape is refused, and the message lists both accepted shapes.
    EXPECT_STREQ(e.what(), "Invalid .npy file at ffn_conv2_weight.npy: expected shape [256, 1024] "
                           "or [256, 1024, 1], got [1024, 256]");
    fs::remove(lt / LT::ffnConv2WeightFile);
    e = magpieErrorOf([&] { MagpieLocalTransformerLoader::load(folder(), config); });
    // Missing files inside the subfolder are named with their "local_transformer/" prefix.
    EXPECT_STREQ(e.what(), "Magpie model file not found: local_transformer/ffn_conv2_weight.npy");
    writeNpy(lt / LT::ffnConv2WeightFile, {256, 1024});
    fs::remove(lt / LT::outProjBiasFile(1));
    e = magpieErrorOf([&] { MagpieLocalTransformerLoader::load(folder(), config); });
    EXPECT_STREQ(e.what(), "Magpie model file not found: local_transformer/out_proj_1_bias.npy");
    fs::remove_all(lt);
    e = magpieErrorOf([&] { MagpieLocalTransformerLoader::load(folder(), config); });
    // When the whole subfolder is gone, the error names the folder itself.
    EXPECT_STREQ(e.what(), "Magpie model file not found: local_transformer");
}

}  // namespace
}  // namespace sonaveil::magpietest
