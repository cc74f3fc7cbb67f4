/*
 * Pins the fixed tables behind PocketTtsLanguage and PocketTTSError: exact raw names, layer
 * counts, repository folders, file names, message formats and the timing constants.
 */
#include "sonaveil/tts/pocket_tts/PocketTtsConstants.hpp"

#include <gtest/gtest.h>

namespace sonaveil {
namespace pocketttsconstants_test {

TEST(PocketTtsLanguage, RawValuesAreExactAndCaseSensitive) {
    // Parsing accepts only the exact raw value: other languages and other capitalisation give no
    // language.
    EXPECT_FALSE(pocketTtsLanguage("french"));
    EXPECT_FALSE(pocketTtsLanguage("English"));
    EXPECT_EQ(pocketTtsLanguage("portuguese_24l"), PocketTtsLanguage::portuguese24L);
    // Every language parses back from its own raw value.
    for (const PocketTtsLanguage language : allPocketTtsLanguages) {
        EXPECT_EQ(pocketTtsLanguage(rawValue(language)), language);
    }
}

TEST(PocketTtsLanguage, LayersFoldersAndOrder) {
    EXPECT_EQ(layerCount(PocketTtsLanguage::spanish24L), 24);
    // The 24L variants have 24 layers, the others 6.
    EXPECT_EQ(layerCount(PocketTtsLanguage::spanish), 6);
    EXPECT_EQ(layerCount(PocketTtsLanguage::french24L), 24);
    EXPECT_EQ(repositorySubdirectory(PocketTtsLanguage::german24L), "v2/german_24l");
    ASSERT_EQ(allPocketTtsLanguages.size(), 10u);
    EXPECT_EQ(allPocketTtsLanguages.front(), PocketTtsLanguage::english);
    EXPECT_EQ(allPocketTtsLanguages.back(), PocketTtsLanguage::spanish24L);
    EXPECT_EQ(flowLmModelFileName(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    EXPECT_EQ(precisionName(PocketTtsPrecision::fp16), "fp16");
}

TEST(PocketTTSError, DescriptionsKeepTheMessageAsGiven) {
    // Messages are inserted as given, even when empty, so a modelNotFound text reads as 'Model …
    // not found' around it.
    EXPECT_STREQ(PocketTTSError::processingFailed("").what(), "Processing failed: ");
    EXPECT_STREQ(PocketTTSError::corruptedModel("x").what(), "Model x is corrupted");
    EXPECT_STREQ(PocketTTSError::modelNotFound("PocketTTS model not initialized").what(),
                 "Model PocketTTS model not initialized not found");
    EXPECT_STREQ(PocketTTSError::downloadFailed("m").what(), "Download failed: m");
}

TEST(PocketTtsConstants, EndOfSpeechIsStrictlyAboveTheThreshold) {
    // -4 does not count as end of speech; the value must exceed the threshold.
    EXPECT_FALSE(-4.0f > PocketTtsConstants::eosThreshold);
    // samplesPerFrame × 12.5 equals sampleRate, that is 12.5 frames per second.
    EXPECT_EQ(PocketTtsConstants::samplesPerFrame * 12.5, PocketTtsConstants::sampleRate);
}

}  // namespace pocketttsconstants_test
}  // namespace sonaveil
