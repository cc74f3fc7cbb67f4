// The manager: its initialisation gate, the default voice read at each call, unfiltered streams,
// and files written so that a failure leaves the old file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "FileModes.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsManager.hpp"
#include "tts/pocket_tts/support/PocketTtsSynthesisSupport.hpp"

namespace sonaveil::pockettest::manager_test {
namespace {

using parlowen::testsupport::entryNames;
using ::testing::HasSubstr;
using namespace PocketTtsSynthesizer;

// Reads a whole file as bytes, empty if it cannot be opened.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PocketTtsManagerTest : public SynthesisFixture {
  protected:
    // A manager over the fixture's models folder and loader, at int8, with "alba" as the default
    // voice unless another is given.
    std::unique_ptr<PocketTtsManager> manager(std::string voice = "alba") {
        return std::make_unique<PocketTtsManager>(std::move(voice), PocketTtsLanguage::english, models(),
                                                  PocketTtsPrecision::int8, loader());
    }
    // Concatenates the samples of every frame until the stream ends.
    std::vector<float> samplesOf(FrameStream stream) {
        std::vector<float> all;
        while (auto f = stream.next()) all.insert(all.end(), f->samples.begin(), f->samples.end());
        return all;
    }
};

TEST_F(PocketTtsManagerTest, NothingIsSynthesisedBeforeInitializeButVoicesCanBeCloned) {
    auto m = manager();
    const PocketTtsVoiceData voice;
    const fs::path out = models() / "out.wav";
    // Every synthesis entry point, by voice name or by voice data, must throw the same
    // modelNotFound error before initialize.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"synthesize", [&] { m->synthesize("Hello"); }},
        {"synthesize voice data", [&] { m->synthesize("Hello", voice); }},
        {"synthesizeDetailed", [&] { m->synthesizeDetailed("Hello"); }},
        {"synthesizeStreaming", [&] { m->synthesizeStreaming("Hello"); }},
        {"synthesizeStreaming voice data", [&] { m->synthesizeStreaming("Hello", voice); }},
        {"makeSession", [&] { m->makeSession(); }},
        {"makeSession voice data", [&] { m->makeSession(voice); }},
        {"synthesizeToFile", [&] { m->synthesizeToFile("Hello", out); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        const auto error = caught<PocketTTSError>(operation);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), PocketTTSError::Kind::modelNotFound);
        EXPECT_EQ(error->detail(), "PocketTTS model not initialized");
    }
    EXPECT_FALSE(m->isAvailable());
    // The failed file call created nothing.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(m->isVoiceCloningAvailable());  // the language folder is not known yet

    std::vector<float> recording(30000, 0.5f);
    // Cloning, saving and loading a voice work without initialize and, by the last check, without
    // any model call.
    const PocketTtsVoiceData cloned = m->cloneVoice(recording);
    EXPECT_EQ(cloned.promptLength, 16);
    m->saveVoice(cloned, models() / "me.voice");
    EXPECT_EQ(m->loadVoice(models() / "me.voice").audioPrompt, cloned.audioPrompt);
    EXPECT_EQ(log_->allCalls(), 0);
}

TEST_F(PocketTtsManagerTest, TheDefaultVoiceIsReadAtEachCallAndAnEmptyNameIsAName) {
    // "nobody" is not a known voice, so the first call fails although initialize succeeded.
    auto m = manager("nobody");
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_ANY_THROW(m->synthesize("Hello", std::nullopt, 0.0f));
    m->setDefaultVoice("alba");
    log_->eosAtStep = {{0, 1.0f}};
    // The next call uses the new default without another initialize; the window at step 0 gives 5
    // frames.
    EXPECT_EQ(m->synthesizeDetailed("Hello", std::nullopt, 0.0f).frameCount, 5);
    // An empty name is taken as a name and fails like an unknown one instead of falling back to
    // the default.
    EXPECT_ANY_THROW(m->synthesize("Hello", std::string(), 0.0f));
    EXPECT_ANY_THROW(m->makeSession(std::string()));
}

TEST_F(PocketTtsManagerTest, CleanupThenInitializeNeedsNoReload) {
    std::size_t loads = 0;
    auto inner = loader();
    // Wraps the fixture's loader to count how many models it is asked for.
    PocketTtsManager m("alba", PocketTtsLanguage::english, models(), PocketTtsPrecision::int8,
                       [&](const fs::path& folder, const platform::ml::ModelConfiguration& c) {
                           ++loads;
                           return inner(folder, c);
                       });
    m.initialize();
    const std::size_t first = loads;
    EXPECT_GT(first, 0u);
    // After cleanup the manager is unavailable and refuses synthesis.
    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
    EXPECT_THROW(m.synthesize("Hello"), PocketTTSError);
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    // Initializing again asked the loader for no model.
    EXPECT_EQ(loads, first);
}

TEST_F(PocketTtsManagerTest, StreamsAreNeverFiltered) {
    auto m = manager();
    m->initialize();
    log_->eosAtStep = {{0, 1.0f}};
    // The stream gives the decoder's output as it is: frame 0 starts at kVelocity and frame 3 at
    // kVelocity + 300.
    const std::vector<float> raw = samplesOf(m->synthesizeStreaming("Hello", std::nullopt, 0.0f));
    ASSERT_EQ(raw.size(), 5u * 1920u);
    EXPECT_EQ(raw[0], kVelocity);
    EXPECT_EQ(raw[3 * 1920], kVelocity + 300.0f);

    // Passing true applies postProcess to the same raw samples, and false gives them back
    // untouched.
    const SynthesisResult filtered = m->synthesizeDetailed("Hello", std::nullopt, 0.0f, true);
    std::vector<float> expected = raw;
    postProcess(expected);
    EXPECT_EQ(filtered.samples, expected);
    EXPECT_EQ(m->synthesizeDetailed("Hello", std::nullopt, 0.0f, false).samples, raw);
    // No seed is given: each call draws its own noise.
    EXPECT_NE(m->synthesizeDetailed("Hello", std::nullopt, 0.7f, false).samples,
              m->synthesizeDetailed("Hello", std::nullopt, 0.7f, false).samples);
    store_->loadIfNeeded();
    // A voice passed as data gives the same samples as the same voice asked for by name.
    EXPECT_EQ(samplesOf(m->synthesizeStreaming("Hello", *store_->voiceData("alba"), 0.0f)), raw);
}

TEST_F(PocketTtsManagerTest, AFileIsWrittenWholeOrNotAtAll) {
    auto m = manager();
    m->initialize();
    log_->eosAtStep = {{0, 1.0f}};
    // An existing file with known contents and mode 0644, and a directory with a .wav name and
    // something inside it.
    const fs::path existing = models() / "keep.wav";
    std::ofstream(existing) << "old audio";
    fs::permissions(existing, static_cast<fs::perms>(0644));
    const fs::path folder = models() / "a folder.wav";
    fs::create_directories(folder / "inside");
    // The folder's entries before any write, compared at the end.
    const std::set<std::string> before = entryNames(models());

    const fs::path missing = models() / "no such folder" / "out.wav";
    // The missing parent folder is not created.
    EXPECT_ANY_THROW(m->synthesizeToFile("Hello", missing, std::nullopt, 0.0f));
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    // An unknown voice and a negative temperature both fail and leave the old file untouched.
    EXPECT_ANY_THROW(m->synthesizeToFile("Hello", existing, std::string("nobody"), 0.0f));
    EXPECT_EQ(contents(existing), "old audio");
    EXPECT_THROW(m->synthesizeToFile("Hello", existing, std::nullopt, -1.0f), PocketTTSError);
    EXPECT_EQ(contents(existing), "old audio");

    // A directory as the target fails, and its contents survive.
    EXPECT_ANY_THROW(m->synthesizeToFile("Hello", folder, std::nullopt, 0.0f));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));

    m->synthesizeToFile("Hello", existing, std::nullopt, 0.0f);
    // The old file is replaced by 19244 bytes: 44 of header and 2 for each of 9600 samples.
    EXPECT_EQ(contents(existing).size(), 44u + 2u * 5u * 1920u);
    EXPECT_EQ(parlowen::testsupport::modeBits(existing), 0644u);  // the user's file keeps its mode
    EXPECT_EQ(entryNames(models()), before);                      // nothing left beside it
}

}  // namespace
}  // namespace sonaveil::pockettest::manager_test
