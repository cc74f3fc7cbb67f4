// A compiled language pack and Mimi encoder served by a loopback hub: the store downloads and
// loads them, a shipped voice and a cloned one are prefilled with a chunk's text, and one frame
// goes through the flow language model, the flow decoder and the Mimi decoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsModelStore.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsResourceDownloader.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsVoiceCloner.hpp"
#include "tts/pocket_tts/support/PocketTtsStoreSupport.hpp"

namespace sonaveil::pockettest::store_end_to_end_test {
namespace {

using ::testing::Contains;
using namespace PocketTtsSynthesizer;

// The fixture supplies the loopback hub through server() and the models() folder the store
// downloads into.
class PocketTtsStoreEndToEnd : public hubtest::HubFixture {};

TEST_F(PocketTtsStoreEndToEnd, DownloadLoadPrefillAndDecodeAFrame) {
    // The test starts from no recorded backfill failures, so state left by earlier tests cannot
    // change what the store downloads.
    PocketTtsResourceDownloader::resetBackfillFailuresForTesting();
    testsupport::TempDir staging;
    writeCompiledPack(staging.path() / "english");
    writeMimiEncoder(staging.path() / "mimi_encoderv2.mlmodelc");
    // The repo publishes the compiled pack under v2/english, the Mimi encoder at its top level,
    // and a verify.wav that the loaded store does not keep.
    hubtest::FakeRepo("Veltrion/pocket-tts-coreml")
        .folder("v2/english", staging.path() / "english")
        .folder("mimi_encoderv2.mlmodelc", staging.path() / "mimi_encoderv2.mlmodelc")
        .file("v2/english/verify.wav", "RIFF")
        .publish(server());

    PocketTtsModelStore store(PocketTtsLanguage::english, models(), PocketTtsPrecision::int8);
    store.loadIfNeeded();
    const PocketTtsModelStore::Snapshot loaded = store.snapshot();
    // After loading, neither the flowlm_step model nor verify.wav is in the language root. The six
    // cond cache keys match the six layers checked below.
    EXPECT_FALSE(fs::exists(loaded.languageRoot / "flowlm_step.mlmodelc"));
    EXPECT_FALSE(fs::exists(loaded.languageRoot / "verify.wav"));
    ASSERT_EQ(loaded.condKeys.cacheKeys.size(), 6u);

    const auto rows = textEmbeddings(tokenIds("Hello world.", loaded.constants->tokenizer),
                                     loaded.constants->textEmbedTable);
    const auto alba = store.voiceData("alba");
    KVCacheState state = prefillKVCache(*alba, rows, loaded.constants->bosBeforeVoice, *loaded.condStep,
                                        loaded.condKeys.cacheKeys, loaded.condKeys.positionKeys);
    // The snapshot's offsets (10 + layer) advanced once per text row; its keys kept.
    for (std::size_t layer = 0; layer < 6; ++layer) {
        EXPECT_EQ(state.positions[layer].value(0), static_cast<double>(10 + layer + rows.size()));
        EXPECT_FLOAT_EQ(static_cast<float>(state.caches[layer].value(1)), static_cast<float>(layer) + 0.001f);
    }

    // The step input is 32 values of 0.5, and the compiled model's EOS logit is their sum: 32 ×
    // 0.5 = 16. The step also moves layer 0's position on once more, to 11 plus the number of text
    // rows.
    const FlowLMStepResult step =
        runFlowLMStep(makeEmbeddingArray(std::vector<float>(32, 0.5f), 0, 32),
                      MultiArray({32}, MultiArrayDataType::float32), state, *loaded.flowlmStep,
                      loaded.flowlmKeys);
    EXPECT_EQ(step.eosLogit, 16.0f);
    EXPECT_EQ(state.positions[0].value(0), static_cast<double>(11 + rows.size()));
    // Seed 7 and temperature 0.7 make the sampled latent repeatable.
    SeededRNG rng(7);
    const std::vector<float> latent = sampleLatent(step.transformerOut, 8, *loaded.flowDecoder, rng, 0.7f);

    MimiState mimi = loadInitialMimiState(loaded.languageRoot, loaded.mimiKeys.stateShapes);
    const std::vector<float> audio = runMimiDecoder(latent, mimi, *loaded.mimiDecoder,
                                                    loaded.mimiKeys.audioOutput,
                                                    loaded.mimiKeys.stateMapping);
    // One decoded frame is 1920 samples. The compiled decoder repeats the 32-value latent, so
    // sample j equals latent[j % 32]; every 97th sample is checked.
    ASSERT_EQ(audio.size(), 1920u);
    for (std::size_t j = 0; j < audio.size(); j += 97) EXPECT_EQ(audio[j], latent[j % 32]) << j;
    EXPECT_EQ(mimi.tensors.at("attn0_offset").value(0), 8);
    EXPECT_EQ(mimi.tensors.at("upsample_partial").value(5), 6.5);

    // A cloned voice: the compiled encoder's frames are the recording itself.
    store.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    std::vector<float> recording(30000);
    for (std::size_t i = 0; i < recording.size(); ++i) recording[i] = std::sin(static_cast<float>(i) / 10.0f);
    const PocketTtsVoiceData cloned = store.cloneVoice(recording);
    ASSERT_EQ(cloned.promptLength, 16);
    EXPECT_EQ(cloned.audioPrompt[16383], recording[16383]);
    const fs::path file = models() / "me.voice";
    // The voice survives a save and reload unchanged. Having no snapshot, the reloaded voice ends
    // its prefill at 1 + 16 prompt frames + the text rows on layer 5.
    PocketTtsVoiceCloner::saveVoice(cloned, file);
    const PocketTtsVoiceData reloaded = PocketTtsVoiceCloner::loadVoice(file);
    EXPECT_EQ(reloaded.audioPrompt, cloned.audioPrompt);
    const KVCacheState clonedState =
        prefillKVCache(reloaded, rows, loaded.constants->bosBeforeVoice, *loaded.condStep,
                       loaded.condKeys.cacheKeys, loaded.condKeys.positionKeys);
    EXPECT_EQ(clonedState.positions[5].value(0), static_cast<double>(1 + 16 + rows.size()));
}

}  // namespace
}  // namespace sonaveil::pockettest::store_end_to_end_test
