/*
 * Drives a MagpieTtsManager through its life cycle against a scripted fake engine: new,
 * initialised with a logged warm-up, cleaned up and initialised again. The fixture writes an
 * engine repository into the hub's models folder. It hands the manager a loader built from a
 * shared EngineScript, so each test can make encoder or codec calls fail or block. Tests then read
 * back the counters and rows the fake recorded. Log lines are read per source name to check what
 * initialisation announces, and that a repeated or concurrent initialise announces nothing more.
 */
#include "sonaveil/tts/magpie/MagpieTtsManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/hub/HubTestSupport.hpp"
#include "tts/magpie/MagpieEngineSupport.hpp"

namespace sonaveil::magpietest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

class MagpieTtsManagerTest : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        // Every test needs the repository on disk before initialize;
        // ALoadFailureLeavesTheManagerNew deletes one file from it afterwards.
        writeEngineRepository(models() / "magpie-tts");
    }
    // Languages default to English only; the loader is built from script_, which is why changes to
    // script_ before or during initialize reach the engine.
    std::unique_ptr<MagpieTtsManager> manager(std::set<MagpieLanguage> languages = {MagpieLanguage::english}) {
        return std::make_unique<MagpieTtsManager>(models(), platform::ml::ComputeUnits::cpuOnly,
                                                  std::move(languages), MagpieNanocodecPrecision::fp32,
                                                  engineLoader(makeEngineModels(script_)));
    }
    // topK 1 leaves a single candidate per step and maxSteps 3 caps the run, so the synthesis
    // results checked below have codeCount 3.
    static MagpieSynthesisOptions shortRun() {
        MagpieSynthesisOptions o;
        o.topK = 1;
        o.maxSteps = 3;
        o.seed = 1;
        return o;
    }
    // Shared with the fake engine models: they read its failure settings and gate, and write their
    // call counters and encoder rows into it.
    std::shared_ptr<EngineScript> script_ = std::make_shared<EngineScript>();
};

TEST_F(MagpieTtsManagerTest, NewReadyAndCleanedUp) {
    // Mandarin is passed first, yet the ready line below lists en before zh.
    const auto m = manager({MagpieLanguage::mandarin, MagpieLanguage::english});
    EXPECT_FALSE(m->isAvailable());
    const MagpiePhonemeTokens ids{{10}, MagpieLanguage::english};
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { m->synthesize("Hello."); }, [&] { m->synthesize(ids); }, [&] { m->warmUp(); },
             [&] { m->prepareLanguage(MagpieLanguage::french); }}) {
        // Every entry point, including prepareLanguage for a language that was not configured,
        // refuses with notInitialized before initialize, and none of them logs.
        EXPECT_EQ(magpieErrorOf(call).kind(), MagpieError::Kind::notInitialized);
    }
    EXPECT_TRUE(log().messages("MagpieTtsManager").empty());

    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    const auto lines = log().messages("MagpieTtsManager");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("Magpie TTS is experimental / beta."));
    EXPECT_TRUE(lines[1].starts_with("Magpie warmup took ") && lines[1].ends_with("s"));
    EXPECT_EQ(lines[2], "Magpie TTS ready (languages: [\"en\", \"zh\"])");
    // The warm-up inside initialize drives the fake's conditional step 16 times.
    EXPECT_EQ(script_->conditionalSteps, 16);

    // Ready: nothing again.
    log().clear();
    // Initialising a ready manager leaves no new lines from either the manager or the model store:
    // no warning, warm-up or load.
    m->initialize();
    EXPECT_TRUE(log().messages("MagpieTtsManager").empty());
    EXPECT_TRUE(log().messages("MagpieModelStore").empty());
    // Once ready, preparing French, which is not in the configured set, does not throw.
    m->prepareLanguage(MagpieLanguage::french);
    EXPECT_EQ(m->synthesize("Hello.", MagpieSpeaker::john, MagpieLanguage::english, shortRun()).codeCount, 3);

    // cleanup returns the manager to its new state, from which initialize works again.
    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { m->synthesize("Hello."); }).kind(), MagpieError::Kind::notInitialized);
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
}

TEST_F(MagpieTtsManagerTest, AFailedWarmUpIsNotFatalButWarmUpReportsIt) {
    // Call 0 is the encoder call made by the warm-up inside initialize.
    script_->failingEncoderCall = 0;
    const auto m = manager();
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    const auto lines = log().messages("MagpieTtsManager");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("Magpie warmup failed (non-fatal): ")) << lines[1];
    EXPECT_THAT(lines[1], ::testing::HasSubstr("encoder refused"));
    EXPECT_EQ(lines[2], "Magpie TTS ready (languages: [\"en\"])");
    // Called directly, warmUp passes on the failure that initialize only logged; the call after it
    // is past the scripted index and succeeds.
    script_->failingEncoderCall = 1;
    EXPECT_THROW(m->warmUp(), std::exception);
    EXPECT_NO_THROW(m->warmUp());
}

TEST_F(MagpieTtsManagerTest, TokenIdsFillTheRowWithOrWithoutTheEndId) {
    const auto m = manager();
    m->initialize();
    const MagpieError tooLong = magpieErrorOf([&] {
        // 256 ids plus an appended end id make 257, which is over the row and reported as the
        // error's value.
        m->synthesize(MagpiePhonemeTokens{std::vector<std::int32_t>(256, 10), MagpieLanguage::english},
                      MagpieSpeaker::john, shortRun());
    });
    EXPECT_EQ(tooLong.kind(), MagpieError::Kind::textTooLong);
    EXPECT_EQ(tooLong.value(), 257);
    // 255 ids ending in 99 fill the row exactly; the encoder receives them unchanged, so nothing
    // is appended.
    std::vector<std::int32_t> ids(255, 10);
    ids.push_back(99);
    const auto result = m->synthesize(MagpiePhonemeTokens{ids, MagpieLanguage::hindi},
                                      MagpieSpeaker::jason, shortRun());
    EXPECT_EQ(result.codeCount, 3);
    EXPECT_EQ(script_->encoderRows.back(), ids);
}

TEST_F(MagpieTtsManagerTest, ALoadFailureLeavesTheManagerNew) {
    // Without constants.json the load throws, and the manager stays in its new state instead of
    // counting as initialised.
    fs::remove_all(models() / "magpie-tts" / "constants" / "constants.json");
    const auto m = manager();
    EXPECT_ANY_THROW(m->initialize());
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { m->prepareLanguage(MagpieLanguage::english); }).kind(),
              MagpieError::Kind::notInitialized);
}

// The second initialisation waits while the first is warming up, then finds the manager ready.
TEST_F(MagpieTtsManagerTest, ASecondInitializeWaitsForTheFirst) {
    auto gate = std::make_shared<Gate>();
    // Every codec call blocks until released, which holds the first initialisation inside its
    // warm-up.
    script_->codecGate = [gate](int) { gate->wait(); };
    const auto m = manager();
    const auto warnings = [&] {
        const auto lines = log().messages("MagpieTtsManager");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("Magpie TTS is experimental");
        });
    };
    // The models count under the script's lock while the first initialisation runs.
    const auto counted = [&](int EngineScript::*counter) {
        std::lock_guard lock(script_->mutex);
        return (*script_).*counter;
    };
    // The first initialisation runs on its own thread so the test can watch the script while it is
    // blocked.
    std::thread first([&] { m->initialize(); });
    while (counted(&EngineScript::codecCalls) == 0 && warnings() == 0) std::this_thread::yield();
    while (counted(&EngineScript::conditionalSteps) < 16) std::this_thread::yield();
    std::thread second([&] { m->initialize(); });
    // A second load would announce itself before the first warm-up ends; give it the chance.
    for (int i = 0; i < 200 && warnings() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After at most about a second of waiting, the first warm-up is released and both threads can
    // finish.
    gate->release();
    first.join();
    second.join();
    EXPECT_EQ(warnings(), 1);
    EXPECT_TRUE(m->isAvailable());
    // One codec call shows the second initialisation ran no warm-up of its own.
    EXPECT_EQ(counted(&EngineScript::codecCalls), 1);
}

}  // namespace
}  // namespace sonaveil::magpietest
