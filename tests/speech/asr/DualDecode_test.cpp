/*
 * Tests the arbitration among three decodes, A, B and C, of probe chunks, and the chunked
 * transcription path that uses it. DualDecodeStatistics::from reduces three per-chunk token lists
 * to counts, ratios against A, C's agreement with A and mean confidences. choose picks a Plan from
 * these, and report formats the single line the ChunkProcessor logs. The fixture installs a
 * ProbeLog for each TEST_F and restores the previous log afterwards, so each test sees only its
 * own probe lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "asr/support/ChunkTestSupport.hpp"
#include "sonaveil/asr/ChunkProcessor.hpp"
#include "sonaveil/asr/DualDecodeStatistics.hpp"
#include "sonaveil/foundation/ArrayAudioSampleSource.hpp"
#include "sonaveil/foundation/SystemLog.hpp"

namespace sonaveil::test {
namespace {

using Plan = DualDecodeStatistics::Plan;
constexpr float kNoTokens = -std::numeric_limits<float>::infinity();

// Keeps only "[dual-decode probe]" lines from the ChunkProcessor category. The mutex guards the
// list against writes from several threads.
class ProbeLog : public SystemLog {
  public:
    bool isEnabled(SystemLogType) const override { return true; }
    void write(std::string_view, std::string_view category, SystemLogType,
              std::string_view message) override {
        std::lock_guard lock(mutex);
        if (category == "ChunkProcessor" && message.starts_with("[dual-decode probe]"))
            lines.emplace_back(message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class DualDecodeTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = SystemLog::install(log_); }
    void TearDown() override { SystemLog::install(previous_); }
    std::shared_ptr<ProbeLog> log_ = std::make_shared<ProbeLog>();

  private:
    std::shared_ptr<SystemLog> previous_;
};

TEST(DualDecodeArbitrationTest, ChoosesAcrossTheThresholds) {
    struct Case {
        const char* name;
        int countA;
        float ratioBA, ratioCA, agreementC, meanA, meanB, meanC;
        Plan chosen;
    };
    // The cases sit on both sides of each threshold. C wins only with ratioCA of at least 1.15,
    // agreementC of at least 0.75, and meanC no more than 0.03 above meanA and not 0.04 below it.
    // Otherwise B wins with ratioBA between 0.6 and 0.9 inclusive and meanB clearly above meanA.
    // With no A tokens, A is kept.
    const std::vector<Case> cases = {
        {"C at its thresholds", 20, 1.0f, 1.15f, 0.75f, 0.8f, 0.8f, 0.8f, Plan::c},
        {"C within 0.03 above", 20, 1.0f, 1.2f, 0.9f, 0.8f, 0.8f, 0.82f, Plan::c},
        {"C too few tokens", 20, 1.0f, 1.14f, 0.9f, 0.8f, 0.8f, 0.8f, Plan::a},
        {"C disagrees", 20, 1.0f, 1.2f, 0.74f, 0.8f, 0.8f, 0.8f, Plan::a},
        {"C more confident", 20, 1.0f, 1.2f, 0.9f, 0.8f, 0.8f, 0.84f, Plan::a},
        {"C less confident", 20, 1.0f, 1.2f, 0.9f, 0.8f, 0.8f, 0.76f, Plan::a},
        {"B lost tokens", 20, 0.59f, 1.0f, 1.0f, 0.8f, 0.9f, 0.8f, Plan::a},
        {"B at 0.6 and surer", 20, 0.6f, 1.0f, 1.0f, 0.8f, 0.81f, 0.8f, Plan::b},
        {"B at 0.9 and surer", 20, 0.9f, 1.0f, 1.0f, 0.8f, 0.81f, 0.8f, Plan::b},
        {"B above 0.9", 20, 0.91f, 1.0f, 1.0f, 0.8f, 0.81f, 0.8f, Plan::a},
        {"B hardly surer", 20, 0.8f, 1.0f, 1.0f, 0.8f, 0.8005f, 0.8f, Plan::a},
        {"no A tokens", 0, 1.0f, 1.0f, 1.0f, kNoTokens, 0.9f, 0.9f, Plan::a},
    };
    for (const auto& c : cases) {
        DualDecodeStatistics s;
        s.countA = c.countA;
        s.ratioBA = c.ratioBA;
        s.ratioCA = c.ratioCA;
        s.agreementC = c.agreementC;
        s.meanA = c.meanA;
        s.meanB = c.meanB;
        s.meanC = c.meanC;
        EXPECT_EQ(s.choose(), c.chosen) << c.name;
    }
}

TEST(DualDecodeArbitrationTest, StatisticsAndReport) {
    using T = TimedToken;
    // One probe chunk: C has token 1 twelve frames from A's, token 2 thirteen frames away.
    const auto s = DualDecodeStatistics::from({{T{1, 100, 0.5f, 1}, T{2, 110, 1.0f, 1}}},
                                              {{T{1, 100, 0.5f, 1}}},
                                              {{T{1, 112, 0.5f, 1}, T{2, 123, 0.5f, 1}}}, 12);
    EXPECT_EQ(s.countA, 2);
    EXPECT_EQ(s.ratioBA, 0.5f);
    EXPECT_EQ(s.ratioCA, 1.0f);
    EXPECT_EQ(s.agreementC, 0.5f);
    EXPECT_EQ(s.report(s.choose()),
              "[dual-decode probe] A=(n=2, conf=0.75) B=(n=1, conf=0.5) C=(n=2, conf=0.5) "
              "B/A=0.5 C/A=1.0 C-agree=0.5 -> A");

    // When A has no tokens, the ratios and agreement report 1.0 and empty means print as -inf, and
    // A is kept.
    const auto empty = DualDecodeStatistics::from({}, {{T{1, 3, 0.5f, 1}}}, {}, 12);
    EXPECT_EQ(empty.choose(), Plan::a);
    EXPECT_EQ(empty.report(Plan::a),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=1, conf=0.5) C=(n=0, conf=-inf) "
              "B/A=1.0 C/A=1.0 C-agree=1.0 -> A");
}

TEST_F(DualDecodeTest, LongRecordingMatchesOnePass) {
    const auto samples = chunkRecording(2880000, spacedTokens(2, 2230, 7));
    auto reads = std::make_shared<ChunkReads>();
    AsrManager manager(chunkConfig(4, false, true), chunkModels(recordingPreprocessor(reads)));
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(samples), n);
    std::vector<double> progress;
    const ASRResult result = processor.process(
        manager, ChunkProcessor::Clock::now(), [&](double p) { progress.push_back(p); },
        std::nullopt);
    const ASRResult expected = onePass(samples);
    EXPECT_EQ(timingsText(result), timingsText(expected));
    EXPECT_DOUBLE_EQ(result.duration, 180.0);

    // One probe line is logged for the whole recording, and its choice of A keeps the output equal
    // to the one-pass result.
    ASSERT_EQ(log_->lines.size(), 1u);
    EXPECT_EQ(log_->lines[0].rfind("[dual-decode probe] A=(n=", 0), 0u);
    EXPECT_TRUE(log_->lines[0].ends_with("-> A")) << log_->lines[0];
    // One chunk at a time: chunk 0, then the probe of chunks 1 to 3, then one per chunk.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);
    // Chunk 0 reports first, then the probe of chunks 1 to 3 reports once. With equal chunk widths
    // the second value is therefore four times the first.
    EXPECT_DOUBLE_EQ(progress[1], 4 * progress[0]) << "after the probe of chunks 1 to 3";
}

TEST_F(DualDecodeTest, ShortAndEmptyRecordings) {
    AsrManager manager(chunkConfig(1, false, true), chunkModels());
    // Zero samples, and 100000 samples, less than one 240000-sample chunk. Neither has chunks to
    // probe, yet one all-zero probe line is still logged and progress reports only 1.0.
    for (std::size_t samples : {std::size_t{0}, std::size_t{100000}}) {
        log_->lines.clear();
        const auto audio = chunkRecording(samples, spacedTokens(2, 70, 5));
        const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(audio),
                                       static_cast<std::int64_t>(samples));
        std::vector<double> progress;
        const ASRResult result = processor.processWithDualDecodeArbitration(
            manager, {}, 2, 240000, ChunkProcessor::Clock::now(),
            [&](double p) { progress.push_back(p); }, std::nullopt);
        EXPECT_EQ(progress, (std::vector<double>{1.0})) << samples;
        EXPECT_EQ(log_->lines,
                  (std::vector<std::string>{
                      "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, "
                      "conf=-inf) B/A=1.0 C/A=1.0 C-agree=1.0 -> A"}));
        // Empty audio gives empty text with confidence 0.1, while the short recording matches the
        // one-pass result.
        if (samples == 0) {
            EXPECT_EQ(result.text, "");
            EXPECT_FLOAT_EQ(result.confidence, 0.1f);
        } else {
            EXPECT_EQ(timingsText(result), timingsText(onePass(audio)));
        }
    }
}

}  // namespace
}  // namespace sonaveil::test
