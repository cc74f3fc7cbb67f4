// The Nemotron recogniser over scripted in-process models, its configuration file, chunk sizes
// and encoder caches.
#include "sonaveil/streaming/StreamingNemotronAsrManager.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/streaming/EncoderCacheManager.hpp"
#include "sonaveil/streaming/NemotronChunkSize.hpp"
#include "streaming/StreamingTestModels.hpp"

namespace sonaveil::test::streaming {
namespace {

// Token ids 1 to 4 only; id 16 is the blank, equal to the config's vocab_size and blank_idx.
const char* kVocab = R"({"1": "▁good", "2": "▁morn", "3": "ing", "4": "▁day"})";
constexpr int kBlank = 16;

// A small config whose 9 cache frames plus the 56 frames of a chunk give the 65 total frames of
// each encoder input.
NemotronStreamingConfig smallConfig() {
    return NemotronStreamingConfig::parse(R"({"mel_features": 4, "chunk_mel_frames": 56,
        "chunk_ms": 560, "pre_encode_cache": 9, "total_mel_frames": 65, "vocab_size": 16,
        "blank_idx": 16, "decoder_hidden": 8, "decoder_layers": 2,
        "cache_channel_shape": [1, 2, 3, 4], "cache_time_shape": [1, 2, 4, 2]})");
}

// A manager at 560 ms whose four models share one call log, so tests can read encoder windows, mel
// input and run counts.
struct Nemotron {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    StreamingNemotronAsrManager manager{{}, NemotronChunkSize::ms560};
    explicit Nemotron(Script script, ModelOptions decoder = {}, ModelOptions joint = {},
                      ModelOptions encoder = {}) {
        load(std::move(script), decoder, joint, encoder);
    }
    void load(Script script, ModelOptions decoder = {}, ModelOptions joint = {},
              ModelOptions encoder = {}) {
        manager.loadModels(
            {nemotronPreprocessor(4), nemotronEncoder(std::move(script), 3, kBlank, log, encoder),
             rnntDecoderModel(log, decoder, 8, "token", "decoder_out"),
             nemotronJoint(kBlank, log, joint)},
            Tokenizer::fromJson(kVocab), smallConfig());
    }
    // Returns a copy taken under the log's lock, so the caller reads it without holding the lock.
    std::vector<int> windows() {
        std::lock_guard lock(log->mutex);
        return log->encoderWindows;
    }
};

TEST(NemotronStreamingConfigTest, ReadsTheKnownKeysAndKeepsDefaults) {
    const NemotronStreamingConfig defaults;
    EXPECT_EQ(NemotronStreamingConfig::parse("{}"), defaults);
    // 17920 samples is 1120 ms at 16 samples per millisecond; 560 ms gives 8960.
    EXPECT_EQ(defaults.samplesPerChunk(), 17920);
    const auto half =
        NemotronStreamingConfig::parse(R"({"chunk_mel_frames": 56, "chunk_ms": 560})");
    EXPECT_EQ(half.chunkMelFrames, 56);
    EXPECT_EQ(half.chunkMs, 560);
    EXPECT_EQ(half.samplesPerChunk(), 8960);
    auto expected = defaults;
    expected.chunkMelFrames = 56;
    expected.chunkMs = 560;
    EXPECT_EQ(half, expected);
    // A string or fractional value for a key is ignored, and the default of 112 is kept.
    EXPECT_EQ(NemotronStreamingConfig::parse(R"({"chunk_mel_frames": "56"})").chunkMelFrames, 112);
    EXPECT_EQ(NemotronStreamingConfig::parse(R"({"chunk_mel_frames": 56.5})").chunkMelFrames, 112);
    // One string element is enough for the whole shape to be ignored, keeping the default.
    EXPECT_EQ(NemotronStreamingConfig::parse(R"({"cache_time_shape": [1, 24, 1024, "8"]})")
                  .cacheTimeShape,
              defaults.cacheTimeShape);
    try {
        NemotronStreamingConfig::parse("[1, 2]");
        FAIL() << "no error";
    } catch (const ASRError& error) {
        // A JSON array instead of an object is rejected with this exact message.
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: Invalid metadata.json format");
    }
}

TEST(NemotronStreamingConfigTest, RefusesSizesThatAreNotPositiveAndBounded) {
    // Each of these must throw on its own; SCOPED_TRACE names the failing one.
    for (const char* json :
         {R"({"chunk_mel_frames": 0})", R"({"chunk_mel_frames": 9000000000000000000})",
          R"({"mel_features": -1})", R"({"pre_encode_cache": 122})", R"({"total_mel_frames": 5})",
          R"({"decoder_hidden": 0})", R"({"cache_channel_shape": [1, -24, 70, 1024]})",
          R"({"cache_time_shape": []})", R"({"cache_channel_shape": [100000, 100000, 100000]})",
          R"({"blank_idx": -1})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(NemotronStreamingConfig::parse(json), ASRError);
    }
}

TEST(NemotronChunkSizeTest, RawValuesFoldersAndRepositories) {
    EXPECT_EQ(nemotronChunkSizeFromRawValue(320), std::nullopt);
    EXPECT_EQ(nemotronChunkSizeFromRawValue(560), NemotronChunkSize::ms560);
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
    EXPECT_EQ(repo(NemotronChunkSize::ms80), Repo::nemotronStreaming80);
    EXPECT_EQ(allNemotronChunkSizes().front(), NemotronChunkSize::ms1120);
    EXPECT_EQ(StreamingNemotronAsrManager::modelFolder("/m", std::nullopt),
              std::filesystem::path("/m/nemotron-streaming/1120ms"));
}

TEST(EncoderCacheManagerTest, MakesZeroCaches) {
    auto [channel, time, length] =
        EncoderCacheManager::createInitialCaches({1, 24, 70, 1024}, {1, 24, 1024, 8}, {1});
    // 1 × 24 × 70 × 1024 = 1720320 and 1 × 24 × 1024 × 8 = 196608; index 1720319 is the last
    // element.
    EXPECT_EQ(channel.count(), 1720320);
    EXPECT_EQ(time.count(), 196608);
    EXPECT_EQ(length.dataType(), MultiArrayDataType::int32);
    EXPECT_EQ(length.value(0), 0.0);
    EXPECT_EQ(channel.value(1720319), 0.0);
    EXPECT_THROW(EncoderCacheManager::createZeroArray({1, -2}, MultiArrayDataType::float32),
                 std::exception);
}

TEST(StreamingNemotronAsrManagerTest, FirstChunkStartsWithZeroFramesThenSplicesTheCache) {
    // Window 0 emits token 1 on its first frame and 2 on its third; window 1 emits 3. So "▁good",
    // "▁morn" and "ing" read "good morning".
    Nemotron n({{0, {{1}, {}, {2}}}, {1, {{3}}}});
    std::vector<float> audio(8960 * 2, 0.0f);
    // A marker every 160 samples gives mel frame t the value t + 1, so spliced frames can be
    // traced by value.
    for (std::size_t t = 0; t < 112; ++t) audio[t * 160] = static_cast<float>(t + 1);
    n.manager.appendSamples(audio);
    n.manager.processBufferedAudio();
    ASSERT_EQ(n.log->encoderMel.size(), 2u);
    // Row 0 of the encoder input, 65 frames: 9 zeros then frames 1…56 of chunk 0; then frames
    // 48…56 of chunk 0 spliced before frames 57…112.
    const auto& first = n.log->encoderMel[0];
    const auto& second = n.log->encoderMel[1];
    for (int t = 0; t < 9; ++t) EXPECT_EQ(first[static_cast<std::size_t>(t)], 0.0f) << t;
    for (int t = 9; t < 65; ++t) EXPECT_EQ(first[static_cast<std::size_t>(t)], t - 8.0f) << t;
    for (int t = 0; t < 9; ++t) EXPECT_EQ(second[static_cast<std::size_t>(t)], 48.0f + t) << t;
    for (int t = 9; t < 65; ++t) EXPECT_EQ(second[static_cast<std::size_t>(t)], t + 48.0f) << t;
    // Element 65 + 9 is row 1 of the first new frame of chunk 1.
    EXPECT_FLOAT_EQ(second[65 + 9], 57.001f);  // row 1
    EXPECT_EQ(n.manager.getPartialTranscript(), "good morning");
    EXPECT_EQ(n.manager.lastToken(), 3);
}

TEST(StreamingNemotronAsrManagerTest, CapsSymbolsPerFrameAtTen) {
    // Twelve tokens are scripted on frame 0, but only ten are kept.
    Nemotron n({{0, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}});
    n.manager.appendSamples(std::vector<float>(8960, 0.0f));
    n.manager.processBufferedAudio();
    EXPECT_EQ(n.manager.accumulatedTokenIds(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Ten calls on frame 0 (no eleventh), one blank each on frames 1 and 2.
    EXPECT_EQ(n.log->jointRuns.load(), 10 + 1 + 1);
}

TEST(StreamingNemotronAsrManagerTest, BlankOnlyChunkAddsNothingButAdvancesCaches) {
    // Window 0 is all blank, so the callback must not fire; window 1 emits 4, which gives "day".
    Nemotron n({{1, {{4}}}});
    int calls = 0;
    n.manager.setPartialCallback([&](const std::string&) { ++calls; });
    n.manager.appendSamples(std::vector<float>(8960, 0.0f));
    n.manager.processBufferedAudio();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(n.manager.lastToken(), kBlank);
    EXPECT_EQ(n.manager.processedChunks(), 1);
    n.manager.appendSamples(std::vector<float>(8960, 0.0f));
    n.manager.processBufferedAudio();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(n.manager.getPartialTranscript(), "day");
}

TEST(StreamingNemotronAsrManagerTest, AChunkWithoutEncoderFramesIsCountedWithNothingDecoded) {
    auto log = std::make_shared<CallLog>();
    StreamingNemotronAsrManager manager{{}, NemotronChunkSize::ms560};
    // An encoder with 0 frames, so the joint and decoder have nothing to run.
    manager.loadModels(
        {nemotronPreprocessor(4), nemotronEncoder({}, 0, kBlank, log),
         rnntDecoderModel(log, {}, 8, "token", "decoder_out"), nemotronJoint(kBlank, log)},
        Tokenizer::fromJson(kVocab), smallConfig());
    manager.appendSamples(std::vector<float>(8960 * 2, 0.0f));
    manager.processBufferedAudio();
    EXPECT_EQ(manager.processedChunks(), 2);
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->encoderWindows, (std::vector<int>{0, 1})) << "the caches were carried";
    }
    // With no frames the decoder never runs, and the last token stays the blank.
    EXPECT_EQ(log->decoderRuns.load(), 0);
    EXPECT_EQ(manager.lastToken(), kBlank);
}

TEST(StreamingNemotronAsrManagerTest, MissingOutputsFailByNameAndChangeNothing) {
    struct Case {
        std::string output;
        std::string text;
    };
    for (const Case& c : {Case{"encoded", "Encoder failed to produce output"},
                          Case{"decoder_out", "Decoder failed"}, Case{"h_out", "Decoder failed"},
                          Case{"logits", "Joint failed"}}) {
        SCOPED_TRACE(c.output);
        // Chunk 0 emits 1 then 2 on frame 0; a decoder or joint output goes missing on the
        // second call, when a token was already found.
        Nemotron n({{0, {{1, 2}}}});
        // The encoder's output is dropped on its first call; the other outputs are dropped on
        // their second call, after token 1 was found.
        n.log->dropOnce = {c.output};
        n.log->skipBeforeDrop = c.output == "encoded" ? 0 : 1;
        n.manager.appendSamples(std::vector<float>(8960, 0.0f));
        try {
            n.manager.processBufferedAudio();
            FAIL() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(std::string(error.what()), "ASR processing failed: " + c.text);
        }
        // After the failure the whole chunk is still buffered, and no token or count was kept.
        EXPECT_EQ(n.manager.bufferedSampleCount(), 8960u);
        EXPECT_EQ(n.manager.processedChunks(), 0);
        EXPECT_EQ(n.manager.lastToken(), kBlank);
        EXPECT_TRUE(n.manager.accumulatedTokenIds().empty());
        // The retry still runs as chunk 0: neither the caches nor the decoder state moved.
        n.manager.processBufferedAudio();
        // Both attempts ran window 0, and the retry gives tokens 1 and 2, which read "good morn".
        EXPECT_EQ(n.windows(), (std::vector<int>{0, 0}));
        EXPECT_EQ(n.manager.getPartialTranscript(), "good morn");
    }
}

TEST(StreamingNemotronAsrManagerTest, WrongMelShapeIsRefused) {
    Nemotron n({});
    // The preprocessor gives 3 mel features against the config's 4, so processing must throw.
    n.manager.loadModels(
        {nemotronPreprocessor(3), nemotronEncoder({}, 3, kBlank),
         rnntDecoderModel(nullptr, {}, 8, "token", "decoder_out"), nemotronJoint(kBlank)},
        Tokenizer::fromJson(kVocab), smallConfig());
    n.manager.appendSamples(std::vector<float>(8960, 0.0f));
    EXPECT_THROW(n.manager.processBufferedAudio(), ASRError);
}

TEST(StreamingNemotronAsrManagerTest, FinishRecognisesAllBufferedAudio) {
    Nemotron n({{0, {{1}}}, {1, {{2}}}, {2, {{3}}}});
    // Two full chunks plus a 100-sample tail; finish must run the tail too, as window 2.
    n.manager.appendSamples(std::vector<float>(8960 * 2 + 100, 0.0f));
    EXPECT_EQ(n.manager.finish(), "good morning");
    EXPECT_EQ(n.windows(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(n.manager.bufferedSampleCount(), 0u);
    // A second finish with nothing buffered returns an empty string.
    EXPECT_EQ(n.manager.finish(), "");
    EXPECT_EQ(n.log->encoderMel.size(), 3u);
    // The caches are kept: audio after finish continues at chunk 3.
    n.manager.appendSamples(std::vector<float>(8960, 0.0f));
    n.manager.processBufferedAudio();
    EXPECT_EQ(n.windows().back(), 3);
    // Only reset clears the caches, so the next chunk runs as window 0 again.
    n.manager.reset();
    n.manager.appendSamples(std::vector<float>(8960, 0.0f));
    n.manager.processBufferedAudio();
    EXPECT_EQ(n.windows().back(), 0);
}

TEST(StreamingNemotronAsrManagerTest, NeedsModelsAndNamesItsChunk) {
    // No chunk size selects 1120 ms, as the display name shows.
    StreamingNemotronAsrManager manager({}, std::nullopt);
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (1120ms)");
    EXPECT_EQ(manager.getPartialTranscript(), "");
    manager.appendSamples(std::vector<float>(10, 0.0f));
    for (auto call : {+[](StreamingNemotronAsrManager& m) { m.processBufferedAudio(); },
                      +[](StreamingNemotronAsrManager& m) { m.finish(); }}) {
        try {
            call(manager);
            FAIL() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "AsrManager not initialized. Call initialize() first.");
        }
    }
    // Both failed calls left the 10 buffered samples in place.
    EXPECT_EQ(manager.bufferedSampleCount(), 10u);
    Nemotron n({});
    EXPECT_EQ(n.manager.displayName(), "Nemotron 0.6B (560ms)");
}

TEST(StreamingNemotronAsrManagerTest, ReloadKeepsBufferAndTokensAndAFailedOneKeepsTheSet) {
    Nemotron n({{0, {{1}}}, {1, {{2}}}});
    n.manager.appendSamples(std::vector<float>(8960 + 500, 0.0f));
    n.manager.processBufferedAudio();
    // The reload keeps the 500-sample remainder and the transcript "good", but the last token goes
    // back to the blank.
    n.load({{0, {{4}}}});
    EXPECT_EQ(n.manager.bufferedSampleCount(), 500u);
    EXPECT_EQ(n.manager.getPartialTranscript(), "good");
    EXPECT_EQ(n.manager.lastToken(), kBlank);

    // A folder whose metadata is malformed, or that lacks a model, changes nothing.
    {
        const testsupport::TempDir temp;
        const auto& dir = temp.path();
        std::ofstream(dir / "metadata.json") << R"({"chunk_mel_frames": 7})";
        EXPECT_THROW(n.manager.loadModels(dir), std::exception);
        std::ofstream(dir / "metadata.json") << "[";
        EXPECT_THROW(n.manager.loadModels(dir), std::exception);
    }
    // The config still holds the 56 frames of the last good load.
    EXPECT_EQ(n.manager.config().chunkMelFrames, 56);
    // Fills the remainder to a full chunk of 8960 samples. The new script answers window 0 with
    // token 4, which adds "day".
    n.manager.appendSamples(std::vector<float>(8960 - 500, 0.0f));
    n.manager.processBufferedAudio();
    EXPECT_EQ(n.manager.getPartialTranscript(), "good day");
}

}  // namespace
}  // namespace sonaveil::test::streaming
