// The StyleTTS2 manager against a loopback hub and a temporary HOME: initialisation, the G2P
// files' folder, the lexicon fallback, reference audio, unloading and the ready-made forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tts/styletts2/StyleTTS2ManagerFixture.hpp"

namespace sonaveil::styletts2test {
namespace {

using platform::ml::ComputeUnits;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class StyleTTS2ManagerTest : public StyleTTS2ManagerFixture {};

// Every public entry point must throw the same not-initialized error before initialize(), and none
// of them may reach a stage, which the empty recorder confirms.
TEST_F(StyleTTS2ManagerTest, EveryFormWaitsForInitialisation) {
    auto m = manager();
    const fs::path voice = reference("voice.wav", 24000, 1, 2400);
    EXPECT_FALSE(m->isInitialized());
    const std::function<void()> calls[] = {
        [&] { m->synthesize("Hello", voice, 1); },
        [&] { m->synthesizeIPA("h\u0259", voice, 1); },
        [&] { m->synthesize(std::vector<std::int32_t>{0, 1}, voice, 1); },
        [&] { m->synthesize(std::vector<std::int32_t>{0, 1}, std::vector<float>(80, 0), 1, 1); },
        [&] { m->referenceMel(voice); },
    };
    for (const auto& call : calls) {
        EXPECT_STREQ(errorOf(call).what(), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    }
    EXPECT_TRUE(recorder_->calls.empty());
}

TEST_F(StyleTTS2ManagerTest, ACustomFolderKeepsTheModelsAndTheG2PModelFindsItsFiles) {
    // With a custom folder, the StyleTTS2 models land under its "styletts2" subfolder, while the
    // G2P files and the lexicon still go to the default HOME root, so no "kokoro" folder appears
    // under the custom one.
    auto m = manager(models(), ComputeUnits::cpuAndNeuralEngine);
    m->initialize();
    EXPECT_TRUE(m->isInitialized());
    EXPECT_TRUE(fs::exists(models() / "styletts2" / "decoder_pre_fp16.mlmodelc"));
    // The G2P model reads the default root, so its files are fetched there.
    EXPECT_TRUE(fs::exists(home().kokoro() / "G2PEncoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(home().kokoro() / "us_lexicon_cache.json"));
    EXPECT_FALSE(fs::exists(models() / "kokoro"));
    EXPECT_THAT(log().messages("StyleTTS2Manager"), Contains("StyleTTS2 ready (compute units: cpuAndNeuralEngine)"));
    EXPECT_THAT(log().messages("StyleTTS2Manager"),
                Contains("Loaded Misaki lexicon cache: 1 lower entries, 0 case-sensitive entries"));

    // A second initialisation does nothing at all.
    log().clear();
    // A repeated initialize() writes no log record at all, so it neither downloads nor reloads
    // anything.
    m->initialize();
    EXPECT_THAT(log().records(), IsEmpty());

    // The G2P model speaks for words the lexicon lacks.
    const fs::path voice = reference("voice.wav", 24000, 1, 4800);
    // "hello" is taken from the lexicon and "cat" from the G2P pair; the synthetic stages make the
    // samples spell exactly these ids.
    const auto ids = StyleTTS2TextCleaner::encode("h\u0259lo\u028A k\u00E6t", true);
    EXPECT_EQ(m->synthesize("Hello cat", voice, 3), spelledSamples(ids));
}

TEST_F(StyleTTS2ManagerTest, AnUnreadableLexiconFallsBackToG2P) {
    // Republishing the lexicon as text that is not JSON makes initialization log the failure and
    // carry on without a lexicon, instead of throwing.
    kokoroRepo_.file("us_lexicon_cache.json", "not a lexicon").publish(server());
    auto m = manager();
    m->initialize();
    EXPECT_THAT(log().messages("StyleTTS2Manager"),
                Contains(::testing::AllOf(StartsWith("Lexicon cache load failed ("),
                                          ::testing::EndsWith("); falling back to G2P-only path"))));
    const fs::path voice = reference("voice.wav", 24000, 1, 4800);
    // "hello" now comes from the G2P pair, which knows only one answer.
    EXPECT_EQ(m->synthesize("hello", voice, 3), spelledSamples(StyleTTS2TextCleaner::encode("k\u00E6t", true)));
}

TEST_F(StyleTTS2ManagerTest, ReferenceAudioAndReadyMadeForms) {
    // create() returns a manager that is already initialized: referenceMel and synthesize are
    // called here with no initialize().
    auto m = StyleTTS2Manager::create(std::nullopt, ComputeUnits::cpuOnly,
                                      {syntheticLoader(syntheticStages(script_, recorder_)), &g2p_});
    const fs::path voice = reference("voice.wav", 48000, 2, 9600);
    const std::vector<std::int32_t> ids = {0, 50, 51};

    // A voice computed once gives what the file gives.
    const auto mel = m->referenceMel(voice);
    // 9600 frames at 48 kHz stereo become 4800 samples at 24 kHz mono; at 300 samples per frame
    // that gives 16 frames, plus one, so 17.
    EXPECT_EQ(mel.frames, 4800 / 300 + 1);
    EXPECT_EQ(m->synthesize(ids, mel.values, mel.frames, 9), m->synthesize(ids, voice, 9));
    // IPA input skips the lexicon and the G2P pair: the two symbols map straight to ids 69 and 70,
    // after the padding id 0.
    EXPECT_EQ(m->synthesizeIPA("\u0251\u0250", voice, 9), spelledSamples({0, 69, 70}));
    // Calls may overlap; each gets its own result.
    std::vector<std::vector<float>> results(4);
    {
        // The jthreads join when the block ends, so every result is filled in before the checks.
        // Each thread passes a different seed i, yet all get the same samples, so the output does
        // not depend on the seed here.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&, i] { results[i] = m->synthesize(ids, mel.values, mel.frames, i); });
        }
    }
    for (const auto& samples : results) EXPECT_EQ(samples, spelledSamples(ids));
    // Empty text speaks the padding id alone.
    EXPECT_EQ(m->synthesize("  ", voice, 9), spelledSamples({0}));

    // A zero-frame file: synthesize rejects it with the file's name and its frame count, while
    // referenceMel returns an empty mel instead of throwing.
    const fs::path empty = reference("empty.wav", 24000, 1, 0);
    EXPECT_STREQ(errorOf([&] { m->synthesize(ids, empty, 1); }).what(),
                 "StyleTTS2 reference audio could not be loaded: reference audio at empty.wav yielded 0 mel frames");
    const auto none = m->referenceMel(empty);
    EXPECT_EQ(none.frames, 0);
    EXPECT_TRUE(none.values.empty());

    // A file that begins like a WAV file but holds no audio is reported as unsupported reference
    // audio.
    hubtest::writeFile(sandbox_.path() / "noise.wav", "RIFF but not audio");
    const auto unreadable = errorOf([&] { m->synthesize(ids, sandbox_.path() / "noise.wav", 1); });
    EXPECT_EQ(unreadable.kind(), StyleTTS2Error::Kind::unsupportedReferenceAudio);

    // 300 ids are more than the largest token-axis bucket, 256, so no bucket fits and synthesis
    // throws.
    const auto tooLong = errorOf([&] { m->synthesize(std::vector<std::int32_t>(300, 1), voice, 1); });
    EXPECT_STREQ(tooLong.what(), "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).");
}

// unload() resets the initialized state but keeps the downloaded files, so the next initialize()
// makes no request to the hub.
TEST_F(StyleTTS2ManagerTest, UnloadAndFailedInitialisationsStartAgain) {
    auto m = manager();
    m->initialize();
    m->unload();
    EXPECT_FALSE(m->isInitialized());
    server().clearRequests();
    m->initialize();
    EXPECT_TRUE(m->isInitialized());
    EXPECT_THAT(server().requestKeys(), IsEmpty()) << "the files are in the cache";

    // A lexicon the hub cannot give fails initialisation; the next one completes it.
    fs::remove(home().kokoro() / "us_lexicon_cache.json");
    // With the lexicon removed and its key answering 503, a fresh manager fails to initialize.
    // After the repository is republished the same manager initializes, so a failed attempt leaves
    // nothing that blocks a retry.
    const std::string key = hubtest::FakeRepo::fileKey(kKokoroRepo, "us_lexicon_cache.json");
    server().route(key, {503, "busy"});
    auto again = manager();
    EXPECT_THAT(errorOf([&] { again->initialize(); }).what(),
                StartsWith("StyleTTS2 download failed: us_lexicon_cache.json: Unexpected response (status 503)"));
    EXPECT_FALSE(again->isInitialized());
    kokoroRepo_.publish(server());
    again->initialize();
    EXPECT_TRUE(again->isInitialized());

    // A compute-units value outside the enum is still accepted and is named "unknown" in the ready
    // message.
    auto odd = manager(std::nullopt, static_cast<ComputeUnits>(9));
    odd->initialize();
    EXPECT_THAT(log().messages("StyleTTS2Manager"), Contains("StyleTTS2 ready (compute units: unknown)"));
}

}  // namespace
}  // namespace sonaveil::styletts2test
