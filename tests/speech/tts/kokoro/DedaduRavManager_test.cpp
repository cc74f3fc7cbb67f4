// The Kokoro manager with in-process stages and a scripted English word model: the English
// front end's splitting, trimming and lower-casing, Mandarin routing, voices and style rows,
// the phoneme limit and the WAV data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/kokoro/DedaduRavManager.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/kokoro/DedaduRavStageStandIns.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"

namespace sonaveil::kokorotest::manager_test {
namespace {

using ::testing::Contains;

// Every word's phonemes are its characters; "nil" has none and "boom" fails.
struct ScriptedWords {
    // Every word passed to the word model, in order. Each case clears it, so it shows which words
    // survived trimming and that no word after a throwing one is asked.
    std::vector<std::string> asked;
    // Counts calls to the load callback; initialize is expected to call it exactly once.
    int loads = 0;
    // Both callbacks capture this, so this object must outlive any manager holding them, as the
    // fixture member does. The word callback returns each grapheme cluster as one phoneme; the
    // manager joins them within a word and puts a space between words, so "Hello, world!" becomes
    // "hello world".
    DedaduRavManager::EnglishG2P g2p() {
        return {[this] { ++loads; },
                [this](std::string_view word) -> std::optional<std::vector<std::string>> {
                    asked.emplace_back(word);
                    if (word == "nil") return std::nullopt;
                    if (word == "boom") throw std::runtime_error("decoder exploded");
                    return StringUtils::graphemeClusters(word);
                }};
    }
};

class DedaduRavManagerTest : public hubtest::HubFixture {
  protected:
    std::shared_ptr<StageScript> script_ = std::make_shared<StageScript>();
    std::shared_ptr<LoaderLog> loads_ = std::make_shared<LoaderLog>();
    ScriptedWords words_;

    fs::path repo(DedaduRavVariant variant) const {
        return models() / (variant == DedaduRavVariant::english ? "kokoro-82m-coreml/ANE"
                                                                : "kokoro-82m-coreml/ANE-zh");
    }
    std::unique_ptr<DedaduRavManager> manager(DedaduRavVariant variant,
                                              std::optional<std::string> voice = {}) {
        DedaduRavManager::Hooks hooks;
        hooks.loader = standInLoader(stageModels(script_), loads_);
        hooks.englishG2P = words_.g2p();
        hooks.g2pDirectory = models();
        return std::make_unique<DedaduRavManager>(variant, std::move(voice), models(),
                                                  DedaduRavComputeUnits::cpuOnly(), nullptr,
                                                  std::move(hooks));
    }
    // The first style_timbre value the noise stage last received. The expectations read it as
    // voice base plus style row, where the row is the phoneme count minus one (0 for empty input):
    // "a" with am_x gives 5000 and "aa" gives 5001.
    float timbreSeen() {
        std::lock_guard lock(script_->mutex);
        return script_->styleTimbre.at(0);
    }
};

TEST_F(DedaduRavManagerTest, EnglishFrontEndTrimsLowerCasesAndJoinsWords) {
    auto m = manager(DedaduRavVariant::english);
    // Each case gives the expected output or error text and the exact words asked. No-break and em
    // spaces also separate words. Punctuation of any category is cut from word ends. Lower-casing
    // is full Unicode, so "İ" becomes i plus a combining dot. A word yielding nothing is skipped
    // unless no word is left. A throwing word aborts with its own message before "later" is asked.
    const struct {
        const char* text;
        const char* phonemes;  // or the error
        std::vector<std::string> asked;
    } cases[] = {
        {" \n\t ", "DedaduRav input processing failed: (empty input)", {}},
        {"Hello, world!", "hello world", {"hello", "world"}},
        {"... !!!",
         "DedaduRav input processing failed: G2P produced no phonemes for input '... !!!'",
         {}},
        {"  well-known\u00A042\n", "well-known 42", {"well-known", "42"}},
        // Punctuation of every category goes at both ends; inner punctuation stays.
        {"«ÉCOLE»\u2003¿Don't?", "école don't", {"école", "don't"}},
        {"İ", "i\u0307", {"i\u0307"}},
        {"fine nil ok", "fine ok", {"fine", "nil", "ok"}},
        {"nil",
         "DedaduRav input processing failed: G2P produced no phonemes for input 'nil'",
         {"nil"}},
        {"ok boom later", "decoder exploded", {"ok", "boom"}},
    };
    // One manager serves every case; errors are caught into the same string so one comparison
    // covers both outcomes.
    for (const auto& c : cases) {
        words_.asked.clear();
        std::string got;
        try {
            got = m->phonemize(c.text);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.phonemes) << c.text;
        EXPECT_EQ(words_.asked, c.asked) << c.text;
    }
    // Both the skipped word and the failing word leave a log line under the manager's category.
    EXPECT_THAT(log().messages("DedaduRavManager"),
                Contains("G2P returned nil for word 'nil' \u2014 skipping"));
    EXPECT_THAT(log().messages("DedaduRavManager"),
                Contains("G2P failed on word 'boom': decoder exploded"));
}

TEST_F(DedaduRavManagerTest, DefaultVoicesAndNamedVoices) {
    // With no voice given, the English variant defaults to af_heart and the Mandarin one to
    // zf_001; a voice passed to the constructor replaces the default.
    EXPECT_EQ(manager(DedaduRavVariant::english)->defaultVoice(), "af_heart");
    EXPECT_EQ(manager(DedaduRavVariant::mandarin)->defaultVoice(), "zf_001");
    EXPECT_EQ(manager(DedaduRavVariant::english, "am_x")->defaultVoice(), "am_x");

    // am_x is built from voicePackBytes(5000), so timbreSeen reads 5000 for it where the default
    // pack reads 0.
    writeRepoFolder(repo(DedaduRavVariant::english), DedaduRavVariant::english,
                    R"({"a": 1, " ": 3})");
    writeFileBytes(repo(DedaduRavVariant::english) / "am_x.bin", voicePackBytes(5000));
    auto m = manager(DedaduRavVariant::english);
    m->synthesizeDetailedPhonemes("a");
    EXPECT_EQ(timbreSeen(), 0.0f);
    // A voice named for one call is used for that call only; the default stays af_heart until
    // setDefaultVoice.
    m->synthesizeDetailedPhonemes("a", "am_x");
    EXPECT_EQ(timbreSeen(), 5000.0f);
    EXPECT_EQ(m->defaultVoice(), "af_heart");
    m->setDefaultVoice("am_x");
    m->synthesizeDetailedPhonemes("aa");
    // "aa" has two phonemes, so style row 1 is used: 5000 + 1.
    EXPECT_EQ(timbreSeen(), 5001.0f);
}

TEST_F(DedaduRavManagerTest, PhonemeLimitStyleRowsAndRefusalOrder) {
    writeRepoFolder(repo(DedaduRavVariant::english), DedaduRavVariant::english, R"({"a": 1})");
    auto m = manager(DedaduRavVariant::english);
    // 510 phonemes is the maximum. encoderTokens counts the 510 ids plus a boundary 0 at each end,
    // 512, and the style row is 510 − 1 = 509.
    const auto longest = m->synthesizeDetailedPhonemes(std::string(510, 'a'));
    EXPECT_EQ(longest.encoderTokens, 512);
    EXPECT_EQ(timbreSeen(), 509.0f);
    // One phoneme more is refused, and the error gives both the count and the limit.
    EXPECT_EQ(errorText([&] { m->synthesizeDetailedPhonemes(std::string(511, 'a')); }),
              "DedaduRav phoneme sequence has 511 characters (max 510).");
    // The voice is resolved first.
    EXPECT_EQ(errorText([&] { m->synthesizeDetailedPhonemes(std::string(511, 'a'), "--"); }),
              "DedaduRav download failed: Invalid voice name: --");
    // Unknown characters count for the style row but get no id.
    const auto unknown = m->synthesizeDetailedPhonemes("xyz");
    // "xyz" has no vocabulary ids, leaving only the two boundary tokens, yet its three characters
    // pick row 2.
    EXPECT_EQ(unknown.encoderTokens, 2);
    EXPECT_EQ(timbreSeen(), 2.0f);
    // Empty input still gives the two boundary tokens, and the row stays at 0.
    const auto empty = m->synthesizeDetailedPhonemes("");
    EXPECT_EQ(empty.encoderTokens, 2);
    EXPECT_EQ(timbreSeen(), 0.0f);
}

TEST_F(DedaduRavManagerTest, InitialisesLoadsAndUnloads) {
    writeRepoFolder(repo(DedaduRavVariant::english), DedaduRavVariant::english,
                    R"({"h": 1, "i": 2, " ": 3})");
    writeFileBytes(repo(DedaduRavVariant::english) / "bf_x.bin", voicePackBytes(7));
    // Lays out the English word model's encoder, decoder and vocabulary under models()/kokoro
    // before initialize.
    for (const char* entry : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
        fs::create_directories(models() / "kokoro" / entry);
    hubtest::writeFile(models() / "kokoro" / "g2p_vocab.json", "{}");
    auto m = manager(DedaduRavVariant::english);
    EXPECT_FALSE(m->isLoaded());
    // Voices named to initialize are loaded up front, as the bf_x log line shows.
    m->initialize(std::set<std::string>{"bf_x"});
    EXPECT_TRUE(m->isLoaded());
    EXPECT_EQ(words_.loads, 1);
    EXPECT_THAT(log().messages("DedaduRavModelStore"), Contains("Loaded voice pack 'bf_x'"));

    const std::vector<std::uint8_t> wav = m->synthesize("Hi");
    ASSERT_GE(wav.size(), 44u);
    // The sample rate sits little-endian in bytes 24 to 27 of the 44-byte WAV header.
    const std::uint32_t rate = wav[24] | (wav[25] << 8) | (wav[26] << 16) | (wav[27] << 24);
    EXPECT_EQ(rate, 24000u);
    // Ids 0, 1, 2, 0 over two frames each, as 16-bit samples.
    EXPECT_EQ(wav.size(), 44u + 2 * 8 * 600);

    // After unload, the next synthesis loads again by itself, so isLoaded is true afterwards.
    m->unload();
    EXPECT_FALSE(m->isLoaded());
    EXPECT_EQ(m->synthesizeDetailed("hi").encoderTokens, 4);
    EXPECT_TRUE(m->isLoaded());
}

TEST_F(DedaduRavManagerTest, MandarinTextGoesToItsFrontEndOnlyWithChineseCharacters) {
    const fs::path folder = repo(DedaduRavVariant::mandarin);
    // The dictionary's one reading of 你 comes out as the symbols with ids 3, 4 and 5, next to
    // Latin a and b with ids 1 and 2.
    writeRepoFolder(folder, DedaduRavVariant::mandarin,
                    R"({"a": 1, "b": 2, "ㄋ": 3, "ㄧ": 4, "3": 5})");
    test::writePinyinDict(folder / "g2p", {{U'你', {"nǐ"}}}, {});
    test::writeJiebaTables(folder / "g2p", test::twoCharacterWordTables({"你"}));
    auto m = manager(DedaduRavVariant::mandarin);
    const struct {
        const char* text;
        std::vector<float> frameIds;  // one per frame
    } cases[] = {
        {"ab", {0, 0, 1, 1, 2, 2, 0, 0}},
        {"你", {0, 0, 3, 3, 4, 4, 5, 5, 0, 0}},
        // Mixed text goes to the front end whole; the Latin letters pass through it.
        {"你ab", {0, 0, 3, 3, 4, 4, 5, 5, 1, 1, 2, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto result = m->synthesizeDetailed(c.text);
        // The first sample of each 600-sample frame holds the id of the token owning that frame.
        // The frames therefore spell the ids at two frames each, between boundary zeros.
        std::vector<float> frames;
        for (std::size_t k = 0; k < result.samples.size(); k += kSamplesPerFrame)
            frames.push_back(result.samples[k]);
        EXPECT_EQ(frames, c.frameIds) << c.text;
    }
    // In this variant neither Chinese nor Latin text reaches the English word model.
    EXPECT_TRUE(words_.asked.empty());
}

}  // namespace
}  // namespace sonaveil::kokorotest::manager_test
