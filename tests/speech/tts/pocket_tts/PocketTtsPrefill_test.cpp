// The key/value cache (empty, from a voice snapshot, copied), its prefill through cond_step, and
// Mimi decoding with the decoder's streaming state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"
#include "tts/pocket_tts/support/PocketTtsStoreSupport.hpp"

namespace sonaveil::pockettest::prefill_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace PocketTtsSynthesizer;

// Checks how the key/value cache for a cond_step model is built, prefilled and copied, and how the
// Mimi decoder carries its streaming state from call to call. makeKVCacheState places a voice
// snapshot's keys and values into fixed-shape arrays. prefillKVCache either takes such a snapshot
// as it is or runs cond_step once per conditioning row through a recording test model.
// runMimiDecoder decodes one 32-value latent per call and writes the decoder's state outputs back
// into the MimiState it was given. Refusals surface as PocketTTSError of kind processingFailed,
// and the tests compare their detail text whole.
std::vector<std::string> keysOf(std::string (*name)(std::int64_t), std::int64_t layers) {
    std::vector<std::string> keys;
    for (std::int64_t i = 0; i < layers; ++i) keys.push_back(name(i));
    return keys;
}

// `layers` layers of S positions; value k of layer i is i * 10000 + k.
PocketTtsVoiceCacheSnapshot snapshotOf(std::int64_t layers, std::int64_t s) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = s;
    for (std::int64_t i = 0; i < layers; ++i) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        // Each layer holds S * 2048 floats: first the keys of all S positions (S * 1024 floats),
        // then their values (another S * 1024).
        for (std::int64_t k = 0; k < s * 2048; ++k) layer.cache.push_back(static_cast<float>(i * 10000 + k));
        // An offset of 40 + i differs from every S used here, so a position equal to it shows that
        // the stored offset was taken rather than the sequence length.
        layer.offset = 40 + i;
        snapshot.layers.push_back(std::move(layer));
    }
    return snapshot;
}

// Returns the detail of the PocketTTSError thrown by call and also checks its kind; a call that
// throws nothing yields "(no error)", so a missing refusal shows up as a plain string mismatch.
std::string processingMessage(const std::function<void()>& call) {
    const auto error = caught<PocketTTSError>(call);
    if (!error) return "(no error)";
    EXPECT_EQ(error->kind(), PocketTTSError::Kind::processingFailed);
    return error->detail();
}

TEST(PocketTtsKVCache, ASnapshotIsPlacedAsKeysAndValuesAtTheStoredOffsets) {
    // With two layers of three positions, keys land at the start of each array and values at 512 *
    // 1024, the start of its second half, so index 3072 in each half stays zero.
    const KVCacheState state = makeKVCacheState(snapshotOf(2, 3), 2);
    ASSERT_EQ(state.caches.size(), 2u);
    for (std::int64_t i = 0; i < 2; ++i) {
        const MultiArray& cache = state.caches[static_cast<std::size_t>(i)];
        EXPECT_EQ(cache.shape(), kCacheShape);
        EXPECT_EQ(cache.value(0), i * 10000);
        EXPECT_EQ(cache.value(3 * 1024 - 1), i * 10000 + 3 * 1024 - 1);  // last key
        EXPECT_EQ(cache.value(3 * 1024), 0);                              // past S: empty
        EXPECT_EQ(cache.value(512 * 1024), i * 10000 + 3 * 1024);         // first value
        EXPECT_EQ(cache.value(512 * 1024 + 3 * 1024), 0);
        EXPECT_EQ(state.positions[static_cast<std::size_t>(i)].value(0), 40 + i);  // not S
    }
    // A snapshot of exactly 512 positions fills both halves, so its last float, 512 * 2048 - 1, is
    // also the array's last element.
    const KVCacheState full = makeKVCacheState(snapshotOf(1, 512), 1);
    EXPECT_EQ(full.caches[0].value(512 * 2048 - 1), 512 * 2048 - 1);

    // With S = 0 every float stays zero, yet the stored offset is still taken as the position: 40
    // + 2 = 42 for the third layer.
    PocketTtsVoiceCacheSnapshot empty = snapshotOf(3, 0);
    const KVCacheState zero = makeKVCacheState(empty, 3);
    EXPECT_EQ(zero.caches[2].floatValues(zero.caches[2].count()), std::vector<float>(512 * 2048, 0.0f));
    EXPECT_EQ(zero.positions[2].value(0), 42);

    // Without a snapshot, the count alone sets the number of layers (zero gives none), and the
    // positions start at 0.
    EXPECT_EQ(makeKVCacheState(0).caches.size(), 0u);
    const KVCacheState blank = makeKVCacheState(2);
    EXPECT_EQ(blank.positions[1].value(0), 0);
}

TEST(PocketTtsKVCache, SnapshotsThatDoNotFitAreRefused) {
    PocketTtsVoiceCacheSnapshot shortLayer = snapshotOf(2, 2);
    shortLayer.layers[1].cache.resize(10);
    // Capacity is 512 positions, the layer count must equal the model's, and each layer must hold
    // S * 2048 floats, which is 2 * 2048 = 4096 here.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { makeKVCacheState(snapshotOf(1, 513), 1); }, "voice snapshot seqLen 513 exceeds model capacity 512"},
        {[] { makeKVCacheState(snapshotOf(2, 1), 6); }, "voice snapshot layer count 2 != model layer count 6"},
        {[&] { makeKVCacheState(shortLayer, 2); }, "voice snapshot layer 1 has 10 floats, expected 4096"},
    };
    for (const auto& [call, message] : cases) EXPECT_EQ(processingMessage(call), message);
}

TEST(PocketTtsKVCache, ACopyHasItsOwnArraysOfTheSameType) {
    KVCacheState state;
    state.caches.push_back(MultiArray({2, 3}, MultiArrayDataType::float16));
    state.positions.push_back(MultiArray({1}, MultiArrayDataType::float32));
    state.caches[0].setValue(5, 1.5);
    state.positions[0].setValue(0, 7);
    // Later writes to the original must not reach the copy, and the copy keeps float16 rather than
    // converting it; 1.5 is exact in float16, so the comparison can be strict.
    const KVCacheState copy = state.deepCopy();
    state.caches[0].setValue(5, 9);
    state.positions[0].setValue(0, 8);
    EXPECT_EQ(copy.caches[0].dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(copy.caches[0].value(5), 1.5);
    EXPECT_EQ(copy.positions[0].value(0), 7);
}

// Fixture around a two-layer recording cond_step model: recorder_ collects the first float of each
// conditioning row the model receives, and cacheKeys_ and positionKeys_ name its per-layer
// outputs.
class PocketTtsPrefill : public ::testing::Test {
  protected:
    KVCacheState prefill(const PocketTtsVoiceData& voice, const std::vector<std::vector<float>>& rows,
                         const std::optional<std::vector<float>>& bos) {
        return prefillKVCache(voice, rows, bos, *model_, cacheKeys_, positionKeys_);
    }
    // A 1024-float conditioning row tagged by its first float, so recorded and cached values show
    // which row went where.
    static std::vector<float> row(float first) {
        std::vector<float> values(1024, 0.0f);
        values[0] = first;
        return values;
    }
    // An audio prompt of `frames` rows laid end to end, tagged 100, 101, ..., so frame r reads as
    // 100 + r.
    static std::vector<float> prompt(std::int64_t frames) {
        std::vector<float> values;
        for (std::int64_t r = 0; r < frames; ++r) {
            const auto frame = row(static_cast<float>(100 + r));
            values.insert(values.end(), frame.begin(), frame.end());
        }
        return values;
    }

    std::shared_ptr<CondRecorder> recorder_ = std::make_shared<CondRecorder>();
    std::shared_ptr<Model> model_ = markingCondStep(2, recorder_);
    std::vector<std::string> cacheKeys_ = keysOf(cacheOutput, 2);
    std::vector<std::string> positionKeys_ = keysOf(positionOutput, 2);
};

TEST_F(PocketTtsPrefill, AClonedVoiceGoesInAfterBosBeforeVoiceThenTheText) {
    // The order is bos, then the two prompt frames, then the two text rows: five steps, so the
    // final position is 1 + 2 + 2 = 5.
    const KVCacheState state =
        prefill({prompt(2), 2, std::nullopt}, {row(7), row(8)}, std::vector<float>(1024, 0.25f));
    EXPECT_EQ(recorder_->firstValues(), (std::vector<float>{0.25f, 100, 101, 7, 8}));
    EXPECT_EQ(state.positions[1].value(0), 5);
    // Each step marked its conditioning at the position it found.
    EXPECT_EQ(state.caches[0].value(0), 0.25);
    // A row stepped at position p starts at index p * 1024, so position 2 holds the second prompt
    // frame (101) and position 4 holds the second text row (8).
    EXPECT_EQ(state.caches[0].value(2 * 1024), 101);
    EXPECT_EQ(state.caches[1].value(4 * 1024), 8);
    EXPECT_THAT(hubtest::RecordingLog::shared()->messages("PocketTtsSynthesizer"),
                Contains("KV cache prefilled to position 5"));
}

TEST_F(PocketTtsPrefill, ASnapshotWinsOverAPromptAndAnEmptyVoiceGetsOnlyText) {
    hubtest::RecordingLog::shared()->clear();
    // With a snapshot, the prompt is ignored and no cond_step runs; the position is layer 0's
    // stored offset, 40.
    const KVCacheState fromSnapshot = prefill({prompt(3), 3, snapshotOf(2, 1)}, {}, std::nullopt);
    EXPECT_THAT(recorder_->firstValues(), IsEmpty());
    EXPECT_EQ(fromSnapshot.positions[0].value(0), 40);
    EXPECT_THAT(hubtest::RecordingLog::shared()->messages("PocketTtsSynthesizer"),
                Contains("KV cache prefilled to position 40"));

    // With no prompt, no snapshot and no bos, only the one text row is stepped, ending at position
    // 1.
    const KVCacheState textOnly = prefill({{}, 0, std::nullopt}, {row(3)}, std::nullopt);
    EXPECT_EQ(recorder_->firstValues(), std::vector<float>{3});
    EXPECT_EQ(textOnly.positions[0].value(0), 1);
}

TEST_F(PocketTtsPrefill, InputsOfTheWrongSizeAreRefusedBeforeAnyStep) {
    const std::vector<float> bos(1024, 0.25f);
    struct Case {
        PocketTtsVoiceData voice;
        std::vector<std::vector<float>> rows;
        std::optional<std::vector<float>> bos;
        std::string message;
    };
    // Sizes follow from 1024 floats per row: a prompt declared as 2 frames needs 2048 floats, and
    // one declared as 1 frame needs exactly 1024. A cloned voice without bos_before_voice is
    // refused.
    const Case cases[] = {
        {{prompt(1), 1, std::nullopt}, {}, std::vector<float>(1023, 0.25f),
         "bos_before_voice has 1023 floats, expected 1024"},
        {{prompt(1), 1, std::nullopt}, {}, std::nullopt,
         "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
         "language pack to get constants_bin/bos_before_voice.bin (added in the Sonaveil #592 fix)."},
        {{prompt(1), 2, std::nullopt}, {}, bos, "voice audio prompt has 1024 floats, expected 2 x 1024"},
        {{prompt(2), 1, std::nullopt}, {}, bos, "voice audio prompt has 2048 floats, expected 1 x 1024"},
        {{{}, 0, std::nullopt}, {row(1), std::vector<float>(1000)}, bos,
         "text embedding row 1 has 1000 floats, expected 1024"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processingMessage([&] { prefill(c.voice, c.rows, c.bos); }), c.message);
    }
    // Nothing was recorded, so every check ran before the first cond_step.
    EXPECT_THAT(recorder_->firstValues(), IsEmpty());
}

TEST_F(PocketTtsPrefill, AMissingOutputEndsTheStep) {
    // According to the expected message, this model lacks the new_position_1 output that layer 1
    // needs.
    const auto model = markingCondStep(2, nullptr, positionOutput(1));
    KVCacheState state = makeKVCacheState(2);
    EXPECT_EQ(processingMessage([&] {
                  runCondStep(makeEmbeddingArray(row(1), 0, 1024), state, *model, cacheKeys_, positionKeys_);
              }),
              "Missing cond_step position output: new_position_1");
    EXPECT_EQ(state.positions[0].value(0), 0);  // nothing of the failed step was taken
    // Layer keys that hold only cache and position names leave the transformer and eos outputs
    // empty, which runFlowLMStep refuses.
    EXPECT_EQ(processingMessage([&] {
                  runFlowLMStep(makeEmbeddingArray(row(1), 0, 32), MultiArray({32}, MultiArrayDataType::float32),
                                state, *model, PocketTtsLayerKeys{cacheKeys_, positionKeys_, {}, {}});
              }),
              "flowlm_step layer keys missing transformer/eos outputs");
}

// The pack lives in a temporary folder, and state files go under constants_bin/mimi_init_state as
// <name>.bin. shapes_ gives each state tensor's shape; upsample_partial needs 1 * 2 * 3 = 6
// floats.
class PocketTtsMimi : public ::testing::Test {
  protected:
    fs::path pack() const { return dir_.path() / "english"; }
    fs::path stateFile(const std::string& name) const {
        return pack() / "constants_bin" / "mimi_init_state" / (name + ".bin");
    }
    std::map<std::string, std::vector<std::int64_t>> shapes_ = {{"upsample_partial", {1, 2, 3}},
                                                               {"attn0_offset", {1}}};
    testsupport::TempDir dir_;
};

// A latent of 32 values i / 4, so every index has its own value and value 31 is 7.75.
std::vector<float> latentRamp() {
    std::vector<float> latent(32);
    for (std::size_t i = 0; i < 32; ++i) latent[i] = static_cast<float>(i) / 4.0f;
    return latent;
}

TEST_F(PocketTtsMimi, TheStateStartsFromItsFilesOrZerosAndIsFedBack) {
    writeBytes(stateFile("attn0_offset"), floatBytes({2.0f}));
    // Five floats do not fill the six that {1, 2, 3} needs, so the file is not used and the tensor
    // starts as zeros.
    writeBytes(stateFile("upsample_partial"), floatBytes({1, 2, 3, 4, 5}));  // one value short
    // A zero dimension gives an empty tensor rather than an error.
    shapes_["conv0_prev"] = {1, 0, 4};
    MimiState state = loadInitialMimiState(pack(), shapes_);
    EXPECT_EQ(state.tensors.at("attn0_offset").value(0), 2);
    EXPECT_EQ(state.tensors.at("upsample_partial").floatValues(6), std::vector<float>(6, 0.0f));
    EXPECT_EQ(state.tensors.at("conv0_prev").count(), 0);

    const auto decoder = countingMimiDecoder();
    const std::vector<float> latent = latentRamp();
    // The counting decoder adds 100 times the attn0_offset it reads, and the offset written back
    // grows by one per call: 2, 3, 4 on the three frames, leaving 5.
    for (int frame = 0; frame < 3; ++frame) {
        const std::vector<float> audio = runMimiDecoder(latent, state, *decoder, "audio", kMimiMapping);
        ASSERT_EQ(audio.size(), 1920u);
        EXPECT_EQ(audio[33], latent[1] + 100.0f * static_cast<float>(2 + frame));
    }
    EXPECT_EQ(state.tensors.at("attn0_offset").value(0), 5);

    // A pack folder that does not exist gives all-zero state, so with offset 0 the last sample,
    // index 1919, is just latent[31].
    MimiState fromNothing = loadInitialMimiState(dir_.path() / "none", shapes_);
    EXPECT_EQ(runMimiDecoder(latent, fromNothing, *decoder, "audio", kMimiMapping)[1919], latent[31]);
}

TEST_F(PocketTtsMimi, Float16AudioIsWidened) {
    MimiState state = loadInitialMimiState(pack(), shapes_);
    const auto audio = runMimiDecoder(latentRamp(), state, *countingMimiDecoder(MultiArrayDataType::float16),
                                      "audio", kMimiMapping);
    // No state files were written, so the offset is 0 and sample 31 is latent[31] = 31 / 4 = 7.75,
    // which float16 holds exactly.
    EXPECT_EQ(audio[31], 7.75f);
}

TEST_F(PocketTtsMimi, HostileStatesAndOutputsAreRefused) {
    // A name that would lead out of the state folder is never read.
    writeBytes(stateFile("attn0_offset"), floatBytes({2.0f}));
    writeBytes(pack() / "constants_bin" / "escape.bin", floatBytes({9.0f}));
    // escape.bin sits where mimi_init_state/../escape.bin would lead, yet the tensor still comes
    // out zero.
    const MimiState plain = loadInitialMimiState(pack(), {{"../escape", {1}}});
    EXPECT_EQ(plain.tensors.at("../escape").value(0), 0);

    EXPECT_EQ(processingMessage([&] { loadInitialMimiState(pack(), {{"attn1_cache", {1, -2}}}); }),
              "Mimi state 'attn1_cache' has a negative dimension");
    // 8192 * 8192 * 2 = 134217728 elements is over the 67108864 limit.
    EXPECT_EQ(processingMessage([&] { loadInitialMimiState(pack(), {{"conv0_first", {1 << 13, 1 << 13, 2}}}); }),
              "Mimi state 'conv0_first' has more than 67108864 elements");

    MimiState state = loadInitialMimiState(pack(), shapes_);
    const auto decoder = countingMimiDecoder();
    EXPECT_EQ(processingMessage([&] {
                  // The latent must have exactly 32 values.
                  runMimiDecoder(std::vector<float>(31), state, *decoder, "audio", kMimiMapping);
              }),
              "Mimi latent has 31 values, expected 32");
    EXPECT_EQ(processingMessage([&] {
                  // Only float32 or float16 audio is accepted; an int32 output is refused, not
                  // converted.
                  runMimiDecoder(latentRamp(), state, *countingMimiDecoder(MultiArrayDataType::int32), "audio",
                                 kMimiMapping);
              }),
              "Mimi audio output is int32, expected float32 or float16");
    // A state that lacks the attn0_offset tensor the decoder reads is refused.
    state.tensors.erase("attn0_offset");
    EXPECT_EQ(processingMessage([&] { runMimiDecoder(latentRamp(), state, *decoder, "audio", kMimiMapping); }),
              "Mimi state missing tensor 'attn0_offset'");
}

}  // namespace
}  // namespace sonaveil::pockettest::prefill_test
