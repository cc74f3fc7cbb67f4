// The synthesis vocabulary: error texts, compute-unit presets and the synthesis cache folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "sonaveil/tts/frontend/TTSError.hpp"
#include "sonaveil/tts/frontend/TtsCacheDirectory.hpp"
#include "sonaveil/tts/frontend/TtsComputeUnitPreset.hpp"
#include "sonaveil/tts/magpie/MagpieError.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::tts_infrastructure_test {
namespace {

using platform::ml::ComputeUnits;
using ttstest::HomeSandbox;

// An empty model name leaves a double space in the message. The npy error text uses the same
// "Invalid .npy file at <name>: <reason>" form that the NpyReader tests compare against.
TEST(TtsErrorTexts, EveryCaseReadsAsTheUserSeesIt) {
    EXPECT_STREQ(TTSError::downloadFailed("x").what(), "Download failed: x");
    EXPECT_STREQ(TTSError::corruptedModel("x").what(), "Model x is corrupted");
    EXPECT_STREQ(TTSError::modelNotFound("").what(), "Model  not found");
    EXPECT_STREQ(TTSError::processingFailed("x").what(), "Processing failed: x");
    EXPECT_EQ(TTSError::processingFailed("x").kind(), TTSError::Kind::processingFailed);
    const MagpieError npy = MagpieError::invalidNpyFile("a.npy", "file too small");
    EXPECT_STREQ(npy.what(), "Invalid .npy file at a.npy: file too small");
    EXPECT_EQ(npy.kind(), MagpieError::Kind::invalidNpyFile);
}

// Aliases match in any case, but the camel-case raw value "allAne" is not an alias. Surrounding
// whitespace is not trimmed, and the empty string is refused.
TEST(TtsComputeUnitPresets, AliasesParseInAnyCaseAndRawValuesOnlyExactly) {
    using P = TtsComputeUnitPreset;
    const std::pair<const char*, std::optional<P>> cases[] = {
        {"default", P::default_},    {"DEFAULT", P::default_},     {"ALL-ANE", P::allAne},
        {"Ane", P::allAne},          {"NEURAL-ENGINE", P::allAne}, {"cpu-and-gpu", P::cpuAndGpu},
        {"CpuAndGpu", P::cpuAndGpu}, {"GPU", P::cpuAndGpu},        {"CPU", P::cpuOnly},
        {"cpu-only", P::cpuOnly},    {"cpuonly", P::cpuOnly},      {"allAne", std::nullopt},
        {"ALLANE", std::nullopt},    {"", std::nullopt},           {" cpu", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseTtsComputeUnitPreset(text), expected) << text;

    // Raw values must match exactly, so the display label "all-ane" is not accepted as a raw
    // value.
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("allAne"), P::allAne);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("all-ane"), std::nullopt);
    // Each row holds a preset, its raw value, its display label and its compute units; default
    // maps to no units. allTtsComputeUnitPresets must list the presets in this order, and every
    // raw value must round-trip.
    const std::vector<std::tuple<P, const char*, const char*, std::optional<ComputeUnits>>> table{
        {P::default_, "default", "default", std::nullopt},
        {P::allAne, "allAne", "all-ane", ComputeUnits::cpuAndNeuralEngine},
        {P::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", ComputeUnits::cpuAndGPU},
        {P::cpuOnly, "cpuOnly", "cpu-only", ComputeUnits::cpuOnly}};
    ASSERT_EQ(allTtsComputeUnitPresets().size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& [preset, raw, label, units] = table[i];
        EXPECT_EQ(allTtsComputeUnitPresets()[i], preset);
        EXPECT_EQ(toRawValue(preset), raw);
        EXPECT_EQ(displayName(preset), label);
        EXPECT_EQ(computeUnits(preset), units);
        EXPECT_EQ(ttsComputeUnitPresetFromRawValue(raw), preset);
    }
}

// The first call creates the cache folder inside the sandbox HOME with mode 0700.
TEST(TtsCacheDirectoryTest, IsMadeOwnerOnlyInTheHomeFolderAndKeptWhenPresent) {
    HomeSandbox sandbox;
    const auto folder = TtsCacheDirectory::baseDirectory();
    EXPECT_EQ(folder, sandbox.cache());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second call on an existing folder keeps both its 0755 mode and its contents.
    ttstest::writeText(folder / "marker", "kept");
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(TtsCacheDirectory::baseDirectory(), folder);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_TRUE(std::filesystem::exists(folder / "marker"));
}

// A regular file sitting where the folder should be makes baseDirectory throw std::system_error
// rather than replace the file.
TEST(TtsCacheDirectoryTest, AFileInTheFoldersPlaceFailsTheCall) {
    HomeSandbox sandbox;
    ttstest::writeText(sandbox.cache(), "not a folder");
    EXPECT_THROW(TtsCacheDirectory::baseDirectory(), std::system_error);
}

}  // namespace
}  // namespace sonaveil::tts_infrastructure_test
