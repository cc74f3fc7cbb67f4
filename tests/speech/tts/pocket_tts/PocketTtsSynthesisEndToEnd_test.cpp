// The compiled language pack served by a loopback hub, run by the model runtime behind
// PocketTtsManager: a text spoken into a WAV file, and a session with two texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsManager.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsResourceDownloader.hpp"
#include "tts/pocket_tts/support/PocketTtsStoreSupport.hpp"

namespace sonaveil::pockettest::synthesis_end_to_end_test {
namespace {

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

class PocketTtsSynthesisEndToEnd : public hubtest::HubFixture {};

TEST_F(PocketTtsSynthesisEndToEnd, AManagerSpeaksToAFileAndThroughASession) {
    PocketTtsResourceDownloader::resetBackfillFailuresForTesting();
    testsupport::TempDir staging;
    writeCompiledPack(staging.path() / "english");
    hubtest::FakeRepo(kRemote).folder("v2/english", staging.path() / "english").publish(server());

    PocketTtsManager manager("alba", PocketTtsLanguage::english, models(), PocketTtsPrecision::int8);
    manager.initialize();
    ASSERT_TRUE(manager.isAvailable());

    // At temperature 0 the latent is 0: the logit (the sum of the input sequence) is NaN at the
    // first step and 0 from the second on, so this short chunk ends after frames 0 to 5.
    const auto detailed = manager.synthesizeDetailed("Hello world.", std::nullopt, 0.0f);
    EXPECT_EQ(detailed.frameCount, 6);
    EXPECT_EQ(detailed.samples.size(), static_cast<std::size_t>(detailed.frameCount) * 1920);

    const fs::path file = models() / "hello.wav";
    manager.synthesizeToFile("Hello world.", file, std::nullopt, 0.0f);
    std::ifstream in(file, std::ios::binary);
    const std::string wav{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(wav, 24), 24000u);
    EXPECT_EQ(le32(wav, 40), 2u * 6u * 1920u);
    EXPECT_EQ(wav.size(), 44u + 2u * 6u * 1920u);

    auto session = manager.makeSession(std::nullopt, 0.0f, 3);
    session->enqueue("Hello world.");
    session->enqueue("Hello.");
    session->finish();
    std::vector<std::pair<std::int64_t, std::int64_t>> order;  // utterance, frame
    while (auto frame = session->frames().next()) {
        EXPECT_EQ(frame->samples.size(), 1920u);
        order.emplace_back(*frame->utteranceIndex, frame->frameIndex);
    }
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace sonaveil::pockettest::synthesis_end_to_end_test
