// Vocabulary boosting in the sliding-window transcriber: thresholds by vocabulary size, a failed
// configuration, and confirmed windows rescored with the CTC spotter reading the same audio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "TempDir.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/vocabulary/CtcTokenizer.hpp"
#include "streaming/SlidingWindowTestSupport.hpp"
#include "vocabulary/support/SyntheticCtc.hpp"

namespace sonaveil::test::sliding {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const std::string kBoundary = "\u2581";

// The CTC side of the test audio: a tokenizer of letters and two pieces, models that read each
// frame's logits 8 samples into it (and again half a frame later), past the Parakeet values.
class BoostingFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = ::getenv("XDG_DATA_HOME")) oldDataHome_ = old;
        ::setenv("XDG_DATA_HOME", dataHome_.path().c_str(), 1);
        log_ = hubtest::RecordingLog::shared();
        log_->clear();
        writeTokenizer();
        tokenizer_ = CtcTokenizer::load(tokenizerFolder());
        ctc::MelOptions mel;
        mel.entries = entries_;
        mel.sampleOffset = kCtcOffset;
        ctc::EncoderOptions encoder;
        encoder.entries = entries_;
        ctcModels_ = ctc::makeModels(mel, encoder);
        for (int id = 0; id < blank_; ++id) ctcModels_.vocabulary[id] = "t" + std::to_string(id);
    }
    void TearDown() override {
        if (oldDataHome_) {
            ::setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    static fs::path tokenizerFolder() {
        return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    }

    void writeTokenizer() {
        std::map<std::string, int> ids = {{"<unk>", 0}, {kBoundary, 1}};
        for (char c = 'a'; c <= 'z'; ++c) ids[std::string(1, c)] = 2 + (c - 'a');
        std::string merges;
        auto merge = [&](const std::string& left, const std::string& right) {
            merges += (merges.empty() ? "\"" : ", \"") + left + " " + right + "\"";
            ids.emplace(left + right, static_cast<int>(ids.size()));
        };
        merge(kBoundary, "v");
        merge(kBoundary + "v", "e");
        merge(kBoundary + "ve", "l");
        merge("m", "o");
        merge("mo", "r");
        merge("mor", "a");
        blank_ = static_cast<int>(ids.size());
        entries_ = blank_ + 1;
        std::string vocab;
        for (const auto& [piece, id] : ids)
            vocab += (vocab.empty() ? "\"" : ", \"") + piece + "\": " + std::to_string(id);
        fs::create_directories(tokenizerFolder());
        std::ofstream(tokenizerFolder() / "tokenizer.json")
            << R"({"model": {"type": "BPE", "vocab": {)" << vocab << R"(}, "merges": [)" << merges
            << "]}}";
    }

    CustomVocabularyContext vocabulary(int terms, float minSimilarity = 0.0f) const {
        CustomVocabularyContext context;
        context.terms.emplace_back("Velmora", std::nullopt, std::nullopt, std::nullopt,
                                   tokenizer_->encode("velmora"));
        for (int i = 1; i < terms; ++i) {
            context.terms.emplace_back("filler" + std::to_string(i), std::nullopt, std::nullopt,
                                       std::nullopt, tokenizer_->encode("filler"));
        }
        context.minSimilarity = minSimilarity;
        return context;
    }

    // Blank is likely on every frame except the frames from each of `starts` on, which carry
    // "velmora"'s CTC tokens, one every second frame.
    void sayVelmora(std::vector<float>& samples, const std::vector<int>& starts) const {
        const std::size_t frames = samples.size() / kFrameSamples;
        auto set = [&](std::size_t frame, int entry, float value) {
            for (const std::size_t copy : {std::size_t{0}, std::size_t{kFrameSamples / 2}}) {
                samples[frame * kFrameSamples + copy + kCtcOffset +
                        static_cast<std::size_t>(entry)] = value;
            }
        };
        for (std::size_t f = 0; f < frames; ++f) set(f, blank_, 10.0f);
        for (int frame : starts) {
            for (const int token : tokenizer_->encode("velmora")) {
                set(static_cast<std::size_t>(frame), blank_, 0.0f);
                set(static_cast<std::size_t>(frame), token, 10.0f);
                frame += 2;
            }
        }
    }

    std::vector<std::string> messages() { return log_->messages("SlidingWindowASR"); }

    static constexpr std::size_t kCtcOffset = 8;
    testsupport::TempDir dataHome_;
    std::optional<std::string> oldDataHome_;
    std::shared_ptr<hubtest::RecordingLog> log_;
    std::shared_ptr<CtcTokenizer> tokenizer_;
    CtcModels ctcModels_;
    int blank_ = 0;
    int entries_ = 0;
};

using SlidingWindowBoostingTest = BoostingFixture;

// Parakeet ids: 501 "▁Belmora", 502 "▁meet"; the rest "▁w<id>".
AsrModels boostingModels() {
    AsrModels base = models();
    auto words = vocabulary();
    words[501] = kBoundary + "Belmora";
    words[502] = kBoundary + "meet";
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
        manager.configureVocabularyBoosting(vocabulary(c.terms, c.minSimilarity), ctcModels_);
        const auto thresholds = manager.boostingThresholds();
        ASSERT_TRUE(thresholds);
        EXPECT_FLOAT_EQ(thresholds->minSimilarity, c.expected) << c.terms;
        EXPECT_FLOAT_EQ(thresholds->cbw, 4.5f);
        EXPECT_THAT(messages(), ElementsAre(c.line));
    }
}

TEST_F(SlidingWindowBoostingTest, AFailedConfigurationKeepsTheEarlierOneWhole) {
    SlidingWindowAsrManager manager(threeSecond());
    manager.configureVocabularyBoosting(vocabulary(10), ctcModels_);
    fs::remove(tokenizerFolder() / "tokenizer.json");
    EXPECT_THROW(manager.configureVocabularyBoosting(vocabulary(101, 0.65f), ctcModels_),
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
    manager->configureVocabularyBoosting(vocabulary(1), ctcModels_);
    manager->start(AudioSource::microphone);
    auto updates = manager->transcriptionUpdates();
    auto audio = recording(14.0, {{30, {501}}, {105, {502}}, {140, {501}}});
    sayVelmora(audio, {30, 140});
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
