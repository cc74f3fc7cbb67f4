// The model-set description rules and the vocabulary file of a Parakeet CTC set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/asr/AsrModelsError.hpp"
#include "sonaveil/vocabulary/ctc/CtcZhCnManager.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using Models = CtcZhCnManager::Models;
using Vocabulary = ParakeetModelSet::Vocabulary;

// The encoder file follows the int8 choice, and the description names the precision.
TEST(ParakeetLanguageModelsTest, EncoderRule) {
    const auto zh = Models::description();
    EXPECT_EQ(zh.encoderFor(true), "Encoder-v2-int8.mlmodelc");
    EXPECT_EQ(zh.encoderDescription(true), "int8");
    EXPECT_EQ(zh.encoderFor(false), "Encoder-v1-fp32.mlmodelc");
    EXPECT_EQ(zh.encoderDescription(false), "fp32");

    // Without an fp32 file name the int8 file is used, yet the description still reports the
    // requested fp32.
    auto noFp32 = zh;
    noFp32.fp32EncoderFileName.reset();
    EXPECT_EQ(noFp32.encoderFor(false), "Encoder-v2-int8.mlmodelc");
    EXPECT_EQ(noFp32.encoderDescription(false), "fp32");

    auto single = zh;
    // With a single variant the int8 file is always used and described as "default".
    single.hasEncoderVariants = false;
    EXPECT_EQ(single.encoderFor(false), "Encoder-v2-int8.mlmodelc");
    EXPECT_EQ(single.encoderDescription(false), "default");
}

// A folder named after the repository inside a temporary directory, filled file by file.
class ParakeetModelFolderTest : public ::testing::Test {
  protected:
    fs::path folder() const { return dir_.path() / "parakeet-ctc-zh-cn"; }
    void write(const std::string& name, const std::string& content = "x") {
        hubtest::writeFile(folder() / name, content);
    }
    testsupport::TempDir dir_;
};

TEST_F(ParakeetModelFolderTest, PresenceNeedsEitherEncoderAndTheVocabulary) {
    // The preprocessor, the decoder and the vocabulary are present, but no encoder yet.
    write("Preprocessor.mlmodelc/coremldata.bin");
    write("Decoder.mlmodelc/coremldata.bin");
    write("vocab.json");
    EXPECT_FALSE(Models::modelsExist(folder())) << "no encoder";
    // The fp32 encoder alone is enough; the int8 one is not required.
    write("Encoder-v1-fp32.mlmodelc/coremldata.bin");
    EXPECT_TRUE(Models::modelsExist(folder()));
    // A caller's folder beside the repository's folder means the repository's folder.
    EXPECT_TRUE(Models::modelsExist(dir_.path() / "elsewhere"));
    fs::remove(folder() / "vocab.json");
    EXPECT_FALSE(Models::modelsExist(folder()));
}

TEST_F(ParakeetModelFolderTest, VocabularyForms) {
    struct Case {
        std::string json;
        std::optional<Vocabulary> expected;
    };
    // An array gives ids by position. Dictionary keys are read as integers with an optional sign;
    // keys that are not numbers or that do not fit an int are skipped. A value that is not a
    // string, an array holding a non-string, a bare string and text that is not JSON all fail with
    // the same message.
    const std::vector<Case> cases = {
        {R"(["a", "b"])", Vocabulary{{0, "a"}, {1, "b"}}},
        {R"({"3": "x", "+4": "y", "-1": "z", "k": "w", "99999999999": "v"})",
         Vocabulary{{3, "x"}, {4, "y"}, {-1, "z"}}},
        {R"({"3": "x", "4": 5})", std::nullopt},
        {R"(["a", 1])", std::nullopt},
        {R"("text")", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        write("vocab.json", c.json);
        if (c.expected) {
            EXPECT_EQ(Models::loadVocabulary(folder()), *c.expected);
            continue;
        }
        try {
            Models::loadVocabulary(folder());
            ADD_FAILURE() << "parsed";
        } catch (const AsrModelsError& e) {
            EXPECT_STREQ(e.what(),
                         "Failed to load ASR models: Failed to parse vocab.json - "
                         "expected array or dictionary format");
        }
    }
    // A missing file is modelNotFound rather than a parse failure, and the message holds its full
    // path.
    fs::remove(folder() / "vocab.json");
    try {
        Models::loadVocabulary(folder());
        FAIL() << "read a missing vocabulary";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(std::string(e.what()),
                  "ASR model 'vocab.json' not found at: " + (folder() / "vocab.json").string());
    }
}

}  // namespace
}  // namespace sonaveil::test
