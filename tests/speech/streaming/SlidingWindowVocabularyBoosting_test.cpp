// Vocabulary boosting in the sliding-window transcriber: thresholds by vocabulary size, a failed
// configuration, and confirmed windows rescored with the CTC spotter reading the same audio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "streaming/SlidingWindowTestSupport.hpp"

namespace sonaveil::test::sliding {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

class BoostingFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
        ctc_.emplace();
    }
    std::vector<std::string> messages() { return log_->messages("SlidingWindowASR"); }
    CustomVocabularyContext vocabulary(int terms, float minSimilarity = 0.0f) const {
        return ctc_->vocabulary(terms, minSimilarity);
    }

    testsupport::TempDir dataHome_;
    ScopedDataHome scopedDataHome_{dataHome_.path()};
    std::shared_ptr<hubtest::RecordingLog> log_;
    std::optional<VelmoraCtc> ctc_;
};

using SlidingWindowBoostingTest = BoostingFixture;

// Parakeet ids: 501 "▁Belmora", 502 "▁meet"; the rest "▁w<id>".
AsrModels boostingModels() {
    AsrModels base = models();
    auto words = vocabulary();
    words[501] = "\u2581Belmora";
    words[502] = "\u2581meet";
    return AsrModels(base.encoder(), base.preprocessor(), base.decoder(), base.joint(), nullptr, {},
                     words, AsrModelVersion::v3);
}

TEST_F(SlidingWindowBoostingTest, ThresholdsFollowTheVocabularySize) {
    struct Case {
        int terms;
        float minSimilarity;
        float expected;
        const char* line;
    };
    const Case cases[] = {
        {10, 0.0f, 0.50f, "Vocabulary boosting configured with 10 terms (isLargeVocab: false)"},
        {11, 0.0f, 0.55f, "Vocabulary boosting configured with 11 terms (isLargeVocab: true)"},
        {101, 0.0f, 0.60f, "Vocabulary boosting configured with 101 terms (isLargeVocab: true)"},
        {101, 0.7f, 0.70f, "Vocabulary boosting configured with 101 terms (isLargeVocab: true)"},
        {3, 0.7f, 0.70f, "Vocabulary boosting configured with 3 terms (isLargeVocab: false)"},
    };
    SlidingWindowAsrManager manager(threeSecond());
    EXPECT_FALSE(manager.boostingThresholds());
    for (const Case& c : cases) {
        log_->clear();
        manager.configureVocabularyBoosting(vocabulary(c.terms, c.minSimilarity), ctc_->models);
        const auto thresholds = manager.boostingThresholds();
        ASSERT_TRUE(thresholds);
        EXPECT_FLOAT_EQ(thresholds->minSimilarity, c.expected) << c.terms;
        EXPECT_FLOAT_EQ(thresholds->cbw, 4.5f);
        EXPECT_THAT(messages(), ElementsAre(c.line));
    }
}

TEST_F(SlidingWindowBoostingTest, AFailedConfigurationKeepsTheEarlierOneWhole) {
    SlidingWindowAsrManager manager(threeSecond());
    manager.configureVocabularyBoosting(vocabulary(10), ctc_->models);
    fs::remove(VelmoraCtc::tokenizerFolder() / "tokenizer.json");
    EXPECT_THROW(manager.configureVocabularyBoosting(vocabulary(101, 0.65f), ctc_->models),
                 CtcTokenizer::Error);
    // Thresholds of the 101-term vocabulary would be 0.65; the 10-term set is still whole.
    EXPECT_FLOAT_EQ(manager.boostingThresholds()->minSimilarity, 0.50f);
}

TEST_F(SlidingWindowBoostingTest, ConfirmedWindowsAreRescoredAtTheirOwnTimes) {
    // Windows are processed at 5, 8, 11 and 14 s (confirmed from 11 s), then the drain.
    // "Belmora" is heard in the first window (volatile) and in the fourth, 2.2 s after its start
    // at 9 s (112.5 frames in); the audio says "Velmora" both times. The third window says
    // "meet", which no term matches.
    auto manager = std::make_unique<SlidingWindowAsrManager>(threeSecond());
    manager->initialize(boostingModels());
    manager->configureVocabularyBoosting(vocabulary(1), ctc_->models);
    manager->start(AudioSource::microphone);
    auto updates = manager->transcriptionUpdates();
    auto audio = recording(14.0, {{30, {501}}, {105, {502}}, {140, {501}}});
    ctc_->say(audio, {30, 140});
    stream(*manager, audio);
    const std::string final = manager->finish();

    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& update : drain(*updates)) seen.emplace_back(update.text, update.isConfirmed);
    using P = std::pair<std::string, bool>;
    EXPECT_THAT(seen, ElementsAre(P{"Belmora", false}, P{"", false}, P{"meet", true},
                                  P{"Velmora", true}, P{"", false}));
    // Every window's text in order. The running texts lost "Belmora" and "Velmora" to the empty
    // volatile windows after them.
    EXPECT_EQ(final, "Belmora meet Velmora");
    EXPECT_EQ(manager->confirmedTranscript(), "meet");
    EXPECT_EQ(manager->volatileTranscript(), "");
    const auto lines = messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Vocabulary rescoring applied 1 replacement(s) in streaming chunk"),
              1);
}

}  // namespace
}  // namespace sonaveil::test::sliding
