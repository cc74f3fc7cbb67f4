/*
 * Tests the per-version constants of the Parakeet model sets and the AsrModels helpers that work
 * without a hub. These cover how a version maps to its repository, folder and joint file, how the
 * presence check finds a set on disk, which compute units each configuration picks, which
 * vocabulary JSON shapes load, and that CTC-only versions are refused. Helpers create empty files
 * under a TempDir, since presence checks only look at names.
 */
#include "sonaveil/asr/AsrModels.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "asr/support/SyntheticParakeet.hpp"
#include "sonaveil/asr/ASRError.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

// Parent folders are created first, and one byte is enough because the presence check only tests
// that the file exists.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Each row lists every per-version constant, so adding a version means adding a row here. The
// round trip through toRawValue checks that raw values are stable.
TEST(AsrModelVersionTest, VersionsTable) {
    struct Row {
        AsrModelVersion version;
        Repo repository;
        int layers, hidden, blank;
        bool fused;
        std::string folder, joint;
    };
    const std::vector<Row> rows = {
        {AsrModelVersion::v2, Repo::parakeetV2, 2, 1024, 1024, false, "parakeet-tdt-0.6b-v2",
         "JointDecision.mlmodelc"},
        {AsrModelVersion::v3, Repo::parakeetV3, 2, 1024, 8192, false, "parakeet-tdt-0.6b-v3",
         "JointDecisionv3.mlmodelc"},
        {AsrModelVersion::tdtCtc110m, Repo::parakeetTdtCtc110m, 1, 512, 1024, true,
         "parakeet-tdt-ctc-110m", "JointDecision.mlmodelc"},
        {AsrModelVersion::ctcZhCn, Repo::parakeetCtcZhCn, 2, 1024, 7000, false,
         "parakeet-ctc-zh-cn", "JointDecision.mlmodelc"},
        {AsrModelVersion::tdtJa, Repo::parakeetJa, 2, 1024, 3072, false, "parakeet-ja",
         "Jointerv2.mlmodelc"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(decoderLayers(r.version), r.layers);
        EXPECT_EQ(encoderHiddenSize(r.version), r.hidden);
        EXPECT_EQ(blankId(r.version), r.blank);
        EXPECT_EQ(hasFusedEncoder(r.version), r.fused);
        EXPECT_EQ(repo(r.version), r.repository);
        EXPECT_EQ(folderName(repo(r.version)), r.folder);
        EXPECT_EQ(jointFile(r.version), r.joint);
        // Of the five versions, only ctcZhCn is CTC-only.
        EXPECT_EQ(isCtcOnly(r.version), r.version == AsrModelVersion::ctcZhCn);
        EXPECT_EQ(asrModelVersionFromRawValue(toRawValue(r.version)), r.version);
    }
    // Raw value 5 maps to no version.
    EXPECT_FALSE(asrModelVersionFromRawValue(5));
}

TEST(AsrModelsTest, PresenceCheckLooksInTheVersionFolder) {
    TempDir dir;
    const fs::path v3 = dir.path() / "parakeet-tdt-0.6b-v3";
    for (auto name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                      "JointDecisionv3.mlmodelc"}) {
        touch(v3 / name / "coremldata.bin");
    }
    // All four model folders exist, but the set is incomplete without parakeet_vocab.json.
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3)) << "no vocabulary yet";
    touch(v3 / "parakeet_vocab.json");
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3));
    // The given folder does not exist, yet the check succeeds by finding the complete
    // parakeet-tdt-0.6b-v3 folder beside it.
    EXPECT_TRUE(AsrModels::modelsExist(dir.path() / "custom", AsrModelVersion::v3))
        << "a sibling folder named after the version";
    // With int4 precision the check wants EncoderInt4.mlmodelc and no longer accepts
    // Encoder.mlmodelc.
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
    touch(v3 / "EncoderInt4.mlmodelc" / "coremldata.bin");
    // Removing the default encoder shows that the int4 check does not also need it.
    fs::remove_all(v3 / "Encoder.mlmodelc");
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
    // The same complete v3 folder does not satisfy a v2 check.
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v2));

    // The version is read from the path, whatever its letter case; v3 otherwise.
    const fs::path v2 = dir.path() / "Models" / "Parakeet-TDT-0.6B-V2";
    for (auto name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                      "JointDecision.mlmodelc", "parakeet_vocab.json"}) {
        touch(dir.path() / "Models" / "parakeet-tdt-0.6b-v2" / name);
    }
    // With no version given, the version comes from the mixed-case folder name, and the lowercase
    // v2 folder beside it holds the files.
    EXPECT_TRUE(AsrModels::modelsExist(v2));
    // Here the name has no version in it, so v3 is assumed, and Models has no v3 folder.
    EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "Models" / "other"));
}

// CI and the argument change together between the two calls, so only these two combinations are
// checked. The environment variables stay set for the rest of the process.
TEST(AsrModelsTest, ConfigurationsAndDefaultFolder) {
    ::unsetenv("CI");
    EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits,
              ComputeUnits::cpuAndNeuralEngine);
    ::setenv("CI", "", 1);
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, ComputeUnits::cpuOnly);
    ::unsetenv("CI");
    EXPECT_TRUE(AsrModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    // The default cache is XDG_DATA_HOME/Sonaveil/Models/ followed by the version's folder name.
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa),
              fs::path("/data/home/Sonaveil/Models/parakeet-ja"));
}

// The refusal is checked by its kind and by its exact message.
TEST(AsrModelsTest, PlatformGateAlwaysRefuses) {
    try {
        AsrModels::requirePlatformSupport();
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::unsupportedPlatform);
        EXPECT_STREQ(error.what(), "Parakeet models require Apple Silicon");
    }
}

// Vocabulary shapes: an array gives ids by position, and an object gives ids from keys that parse
// as signed integers. The keys "x" and " 3" are skipped. A non-string value is a format error, and
// text that is not JSON or is a bare scalar is a parsing error.
TEST(AsrModelsTest, VocabularyForms) {
    TempDir dir;
    const fs::path folder = dir.path() / "parakeet-tdt-0.6b-v3";
    fs::create_directories(folder);
    struct Case {
        std::string json;
        AsrModels::Vocabulary expected;
        std::string error;  // description, empty when accepted
    };
    const std::vector<Case> cases = {
        {R"(["a", "b"])", {{0, "a"}, {1, "b"}}, ""},
        {R"({"1": "one", "+2": "two", "-1": "minus", "x": "skip", " 3": "skip"})",
         {{1, "one"}, {2, "two"}, {-1, "minus"}},
         ""},
        {"[]", {}, ""},
        {R"({"1": 5})", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"(["a", 1])", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"not json", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"\"scalar\"", {}, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The same file is overwritten for each case, and each load reads it again.
        std::ofstream(folder / "parakeet_vocab.json") << c.json;
        if (c.error.empty()) {
            EXPECT_EQ(AsrModels::loadVocabulary(folder, AsrModelVersion::v3), c.expected);
        } else {
            try {
                AsrModels::loadVocabulary(folder, AsrModelVersion::v3);
                FAIL();
            } catch (const AsrModelsError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
    try {
        // For tdtJa the vocabulary is vocab.json in the parakeet-ja folder beside the given one,
        // which does not exist, so it reports modelNotFound with that resolved path.
        AsrModels::loadVocabulary(folder, AsrModelVersion::tdtJa);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(std::string(e.what()), "ASR model 'vocab.json' not found at: " +
                                             (dir.path() / "parakeet-ja" / "vocab.json").string());
    }
}

// Both refusals name the version and the class to use instead.
TEST(AsrModelsTest, CtcOnlyVersionIsRefusedBeforeAnyFileOrNetworkAccess) {
    TempDir dir;
    try {
        AsrModels::load(dir.path() / "x", std::nullopt, AsrModelVersion::ctcZhCn);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its "
                  "dedicated manager class (e.g., CtcZhCnManager)");
    }
    try {
        AsrModels::download(dir.path() / "x", false, AsrModelVersion::ctcZhCn);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via "
                  "its dedicated model class (e.g., CtcZhCnModels)");
    }
    // An empty TempDir after both calls shows that neither one created a folder or file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace sonaveil::test
