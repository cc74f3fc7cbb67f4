// The keyword spotter: model windows, head layouts, the log-softmax, merging and term scoring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/hub/HubTestSupport.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/vocabulary/CtcKeywordSpotter.hpp"
#include "vocabulary/support/SyntheticCtc.hpp"

namespace sonaveil::test {
namespace {

using ::testing::Contains;
using Matrix = CtcKeywordSpotter::Matrix;
using Window = CtcKeywordSpotter::Window;
// Each synthetic row has eight entries, and the blank is the last one, index 7, which is also the
// blank id handed to every spotter built here.
constexpr int kEntries = 8;
constexpr int kBlank = 7;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a spotter over the synthetic model pair; a ModelLog, when given, records the inputs each
// model call receives, so tests can count windows and check shapes.
CtcKeywordSpotter spotter(const ctc::MelOptions& mel = {}, const ctc::EncoderOptions& enc = {},
                          std::shared_ptr<ctc::ModelLog> log = nullptr) {
    return CtcKeywordSpotter(ctc::makeModels(mel, enc, std::move(log)), kBlank);
}

// Returns the message of the ASRError thrown by computeLogProbs and checks its kind; "no error"
// when nothing throws, so a string comparison then fails and shows it. Other exception types are
// not caught here.
std::string processingError(const CtcKeywordSpotter& s, const std::vector<float>& audio) {
    try {
        s.computeLogProbs(audio);
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        return e.what();
    }
    return "no error";
}

// A matrix of `frames` rows of kEntries entries, blank likely, the given tokens on frames.
Matrix matrix(int frames, const std::map<int, int>& tokens, float tokenLogProb = -0.01f) {
    // Every entry starts at -100, so an entry that is not set is close to impossible. For example,
    // matrix(3, {{1, 2}}) gives blank 0 on rows 0 and 2, and -0.01 at entry 2 on row 1, where the
    // blank stays at -100.
    Matrix m(static_cast<std::size_t>(frames), std::vector<float>(kEntries, -100.0f));
    for (int f = 0; f < frames; ++f) {
        const auto it = tokens.find(f);
        if (it == tokens.end()) {
            m[std::size_t(f)][kBlank] = 0.0f;
        } else {
            m[std::size_t(f)][std::size_t(it->second)] = tokenLogProb;
        }
    }
    return m;
}

// Windows are 240000 samples long with a stride of 208000, so 32000 samples overlap. At 448000
// samples the second window ends exactly at the end of the audio, so no third window follows; at
// 240001 samples the single extra sample needs a second window.
TEST(CtcKeywordSpotterTest, LongAudioRunsInOverlappingWindows) {
    const CtcKeywordSpotter s = spotter();
    const std::pair<int, std::vector<Window>> plans[] = {
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {208000, 240001}}},
        {500000, {{0, 240000}, {208000, 448000}, {416000, 500000}}},
        {448000, {{0, 240000}, {208000, 448000}}},
    };
    for (const auto& [samples, windows] : plans) EXPECT_EQ(s.chunkWindows(samples), windows);

    // The second half of this test counts the model calls through the log instead of asking
    // chunkWindows.
    auto log = std::make_shared<ctc::ModelLog>();
    const CtcKeywordSpotter counted = spotter({}, {}, log);
    std::vector<float> audio(240001, 0.0f);
    audio[208000] = 0.25f;
    const CustomVocabularyContext vocabulary;
    counted.spotKeywordsWithLogProbs(std::span(audio).first(240000), vocabulary);
    EXPECT_EQ(log->audioLengths, std::vector<int>{240000}) << "one window, nothing chunked";
    log->audioLengths.clear();
    const auto result = counted.spotKeywordsWithLogProbs(audio, vocabulary);
    EXPECT_EQ(log->audioLengths, (std::vector<int>{240000, 32001}));
    // Only the second window's input starts at sample 208000, so the marked sample shows where
    // that window began.
    EXPECT_EQ(log->firstSamples.back(), 0.25f) << "the second window starts at sample 208000";
    // 188 rows, then the 26 rows of the short window: 25 averaged into the tail, one appended.
    EXPECT_EQ(result.totalFrames, 189);
    // The merged frame duration is the full window's value: 240000 samples over 188 rows at 16
    // kHz, about 0.0798 s.
    EXPECT_NEAR(result.frameDuration, 240000.0 / 188 / 16000, 1e-12);
}

TEST(CtcKeywordSpotterTest, DebugModeDescribesTheWindows) {
    auto log = hubtest::RecordingLog::shared();
    log->clear();
    CtcKeywordSpotter s = spotter();
    s.debugMode = true;
    // 240001 samples are 15.00 s at 16 kHz. The short second window is padded to 240000 samples.
    // It keeps 26 frames because 32001 / 1276.60 is about 25.07, rounded up; 1276.60 is 240000 /
    // 188.
    s.computeLogProbsChunked(std::vector<float>(240001, 0.5f));
    const auto lines = log->messages("CtcKeywordSpotter");
    for (const char* expected : {
             "=== Chunked CTC Processing ===",
             "Total samples: 240001 (15.00s)",
             "Chunk size: 240000, overlap: 32000, stride: 208000",
             "Number of chunks: 2",
             "  Chunk 2/2: samples [208000-240001] = [13.00-15.00s]",
             "  Audio input: count=32001/240000, abs_max=0.5000, mean=0.500000",
             "  mid_5=[0.5000, 0.5000, 0.5000, 0.5000, 0.5000]",
             "Mel features shape: [1, 8, 188], mel_length: 188",
             "CTC outputs available: ctc_head_raw_output=true, ctc_head_output=false",
             "Using output: ctc_head_raw_output (raw logits)",
             "[DEBUG]   samplesPerFrame=1276.60, validFrames=26, clampedFrames=26",
             "    -> 26 frames, frameDuration=0.0769s",
             "Concatenated: 189 total frames",
             "Overlap frames averaged: 25 per boundary",
             "==============================",
         }) {
        EXPECT_THAT(lines, Contains(expected));
    }
}

// One second of audio is padded to a full 240000-sample window, and only the frames the real
// samples cover are kept: 16000 / 1276.60 is about 12.5, so 13 rows.
TEST(CtcKeywordSpotterTest, ShortAudioKeepsTheFramesItCovers) {
    auto log = std::make_shared<ctc::ModelLog>();
    const CtcKeywordSpotter s = spotter({}, {}, log);
    const auto result = s.computeLogProbs(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(result.totalFrames, 13);
    EXPECT_EQ(result.logProbs.size(), 13u);
    EXPECT_EQ(result.audioSamplesUsed, 16000);
    EXPECT_DOUBLE_EQ(result.frameDuration, 16000.0 / 13 / 16000);
    ASSERT_EQ(log->audioShapes.size(), 1u);
    EXPECT_EQ(log->audioShapes[0], (platform::ml::Shape{1, 240000}));
    // With no mel_length output, the length comes from the feature's last dimension, 188.
    EXPECT_EQ(log->melLengths, std::vector<int>{188})
        << "no mel_length: the features' last dimension";
    EXPECT_EQ(log->input1, std::vector<double>{1.0});
    // More than a window is cut to the window.
    EXPECT_EQ(s.computeLogProbs(std::vector<float>(250000, 0.0f)).audioSamplesUsed, 240000);
    EXPECT_EQ(s.computeLogProbs(std::vector<float>(250000, 0.0f)).totalFrames, 188);
}

// A rank-1 float16 audio input must be filled to match its description and still give the same
// matrix as the default rank-2 float32 input.
TEST(CtcKeywordSpotterTest, AudioInputFollowsTheModelsDescription) {
    auto log = std::make_shared<ctc::ModelLog>();
    ctc::MelOptions mel;
    mel.audioRank2 = false;
    mel.float16Audio = true;
    const CtcKeywordSpotter s = spotter(mel, {}, log);
    // The synthetic recording puts token 3 on frame 2 of a 48000-sample clip.
    const auto audio = ctc::recording(48000, kBlank, {{2, 3}});
    const auto result = s.computeLogProbs(audio);
    EXPECT_EQ(log->audioShapes[0], (platform::ml::Shape{240000}));
    EXPECT_EQ(log->audioTypes[0], platform::ml::MultiArrayDataType::float16);
    EXPECT_EQ(result.logProbs, spotter().computeLogProbs(audio).logProbs)
        << "the float16 audio carries the same logits";
}

TEST(CtcKeywordSpotterTest, HeadLayoutsTypesAndStridesGiveOneMatrix) {
    // 64000 samples give 51 rows, since 64000 / 1276.60 is about 50.1, rounded up. The head gives
    // the placed token a logit of 10 over zeros, so after the log-softmax the token is near 0 and
    // the blank near -10.
    const auto audio = ctc::recording(64000, kBlank, {{3, 1}, {4, 2}, {20, 5}});
    const Matrix expected = spotter().computeLogProbs(audio).logProbs;
    ASSERT_EQ(expected.size(), 51u);
    EXPECT_NEAR(expected[3][1], 0.0f, 1e-3);
    EXPECT_NEAR(expected[3][kBlank], -10.0f, 1e-2);
    struct Case {
        const char* name;
        ctc::EncoderOptions options;
    };
    std::vector<Case> cases;
    // Each case starts from the default encoder options and changes only what its lambda sets.
    auto add = [&](const char* name, auto change) {
        ctc::EncoderOptions o;
        change(o);
        cases.push_back({name, o});
    };
    add("entry-major [1, V, 1, T]", [](auto& o) { o.layout = ctc::HeadLayout::entryMajor; });
    add("float16 head", [](auto& o) { o.float16Head = true; });
    add("padded rows", [](auto& o) { o.paddedHead = true; });
    add("padded entry-major", [](auto& o) {
        o.paddedHead = true;
        o.layout = ctc::HeadLayout::entryMajor;
    });
    // With both heads present, the raw head is the one read.
    add("both heads: the raw one", [](auto& o) { o.softmaxHead = true; });
    // With only the post-softmax head present, its values are still passed through the log-softmax
    // as if they were logits, and the matrix is the same.
    add("only the post-softmax head, as logits", [](auto& o) {
        o.rawHead = false;
        o.softmaxHead = true;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact equality: every layout, element type and padding must reduce to the same rows and
        // values.
        EXPECT_EQ(spotter({}, c.options).computeLogProbs(audio).logProbs, expected);
    }
}

TEST(CtcKeywordSpotterTest, MelLengthComesFromTheOutputOrTheFeatures) {
    struct Case {
        bool rank4;
        std::optional<int> melLength;
        int expected;
    };
    // A rank-3 feature output lets a mel_length output of 7 win. Rank-4 features, or no mel_length
    // output, fall back to 188, the feature's last dimension.
    for (const Case& c : {Case{false, 7, 7}, Case{true, 7, 188}, Case{true, std::nullopt, 188},
                          Case{false, std::nullopt, 188}}) {
        auto log = std::make_shared<ctc::ModelLog>();
        ctc::MelOptions mel;
        mel.rank4Features = c.rank4;
        mel.melLengthOutput = c.melLength;
        spotter(mel, {}, log).computeLogProbs(std::vector<float>(1000, 0.0f));
        EXPECT_EQ(log->melLengths, std::vector<int>{c.expected});
    }
}

TEST(CtcKeywordSpotterTest, UnusableModelOutputsFailWithTheirTexts) {
    const std::vector<float> audio(1000, 0.0f);
    ctc::EncoderOptions odd;
    // A rank-2 head is rejected, and the message quotes its shape.
    odd.shapeOverride = platform::ml::Shape{1, 1025};
    EXPECT_EQ(processingError(spotter({}, odd), audio),
              "ASR processing failed: Unexpected CTC output rank: [1, 1025]");
    ctc::EncoderOptions none;
    // The raw head is switched off and the softmax head is off by default, so the encoder has no
    // head at all.
    none.rawHead = false;
    EXPECT_EQ(processingError(spotter({}, none), audio),
              "ASR processing failed: Missing CTC head output from encoder model (expected "
              "ctc_head_raw_output or ctc_head_output)");
    ctc::MelOptions zero;
    // A mel_length of zero is refused, not passed on to the encoder.
    zero.melLengthOutput = 0;
    EXPECT_EQ(processingError(spotter(zero), audio),
              "ASR processing failed: Invalid mel_length for CTC encoder input");
    // A features output under another name.
    CtcModels models = ctc::makeModels();
    platform::ml::ModelDescription d;
    d.outputDescriptions.push_back({"features", platform::ml::FeatureType::multiArray, false, {}});
    // The mel model below still returns a well-shaped array, so only the output's name makes the
    // load fail.
    models.melSpectrogram = platform::ml::CallableModel::make(d, [](const auto&, auto*) {
        platform::ml::Model::Features out;
        out.emplace("features", platform::ml::MultiArray(
                                    {1, 8, 188}, platform::ml::MultiArrayDataType::float32));
        return out;
    });
    EXPECT_EQ(
        processingError(CtcKeywordSpotter(models, kBlank), audio),
        "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model");
    // An empty head (a zero batch) gives no rows rather than a read outside it.
    ctc::EncoderOptions empty;
    // A batch of zero in the head's first dimension yields no rows and a frame duration of 0.
    empty.shapeOverride = platform::ml::Shape{0, 188, 8};
    const auto result = spotter({}, empty).computeLogProbs(audio);
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.frameDuration, 0.0);
}

TEST(CtcKeywordSpotterTest, TemperatureAndBlankBias) {
    // logSoftmax keeps the differences between logits after dividing them by the temperature: 3 -
    // 1 = 2 at temperature 1, and 1 at temperature 2. The exponentials always sum to 1.
    const std::vector<float> logits = {1.0f, 3.0f, -2.0f};
    const auto plain = CtcKeywordSpotter::logSoftmax(logits, 1.0f);
    float total = 0;
    for (float v : plain) total += std::exp(v);
    EXPECT_NEAR(total, 1.0f, 1e-6);
    EXPECT_NEAR(plain[1] - plain[0], 2.0f, 1e-6);
    const auto halved = CtcKeywordSpotter::logSoftmax(logits, 2.0f);
    EXPECT_NEAR(halved[1] - halved[0], 1.0f, 1e-6) << "logits halved before the softmax";
    EXPECT_TRUE(CtcKeywordSpotter::logSoftmax({}, 1.0f).empty());

    // Rows of 1025 entries with the blank at index 1024. The bias is subtracted from the blank
    // column after the log-softmax and touches no other column. The fourth, empty row stays empty.
    Matrix rows(3, std::vector<float>(1025, 0.0f));
    rows[1][1024] = 2.0f;
    rows.push_back({});
    const Matrix biased = CtcKeywordSpotter::applyLogSoftmax(rows, 1024, 1.0f, 1.5f);
    const Matrix unbiased = CtcKeywordSpotter::applyLogSoftmax(rows, 1024, 1.0f, 0.0f);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_NEAR(biased[r][1024], unbiased[r][1024] - 1.5f, 1e-6);
        EXPECT_EQ(biased[r][3], unbiased[r][3]);
    }
    EXPECT_TRUE(biased[3].empty());
    // A blank id of 1025 is past the end of each row, so the bias is not applied and the result
    // equals the unbiased one.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(rows, 1025, 1.0f, 1.5f), unbiased);

    // The spotter applies both to the model's head.
    const auto audio = ctc::recording(20000, kBlank, {{3, 1}});
    CtcKeywordSpotter s = spotter();
    const Matrix before = s.computeLogProbs(audio).logProbs;
    s.temperature = 2.0f;
    s.blankBias = 1.5f;
    const Matrix after = s.computeLogProbs(audio).logProbs;
    std::vector<float> raw(kEntries, 0.0f);
    raw[1] = 10.0f;
    auto expected = CtcKeywordSpotter::logSoftmax(raw, 2.0f);
    expected[kBlank] -= 1.5f;
    EXPECT_EQ(after[3], expected);
    EXPECT_NE(after[3], before[3]);
}

TEST(CtcKeywordSpotterTest, WindowsMergeByLogAveragingTheOverlap) {
    const CtcKeywordSpotter s = spotter();
    // Each window row holds two entries: log p, and -inf for a column that is never possible.
    auto window = [](int rows, float p) {
        CtcKeywordSpotter::CtcLogProbResult r;
        r.logProbs.assign(std::size_t(rows), std::vector<float>{std::log(p), -kInf});
        r.totalFrames = rows;
        r.frameDuration = 0.08;
        return r;
    };
    // The merge averages probabilities, not log values. In the first overlap, rows 5 to 29 hold
    // log((0.2 + 0.6) / 2) = log 0.4. Rows 30 to 34 are the second window alone, at 0.6. The
    // 10-row third window is averaged into the last 10 rows: (0.6 + 0.8) / 2 = 0.7.
    const auto merged =
        s.mergeWindows({window(30, 0.2f), window(40, 0.6f), window(10, 0.8f)}, 123456);
    // 25 frames averaged per boundary: 30 + (40 - 25) rows, the last window all in the tail.
    ASSERT_EQ(merged.totalFrames, 45);
    EXPECT_EQ(merged.audioSamplesUsed, 123456);
    EXPECT_DOUBLE_EQ(merged.frameDuration, 0.08);
    const auto& rows = merged.logProbs;
    EXPECT_NEAR(rows[4][0], std::log(0.2f), 1e-6);
    EXPECT_NEAR(rows[5][0], std::log(0.4f), 1e-6);
    EXPECT_NEAR(rows[29][0], std::log(0.4f), 1e-6);
    EXPECT_NEAR(rows[34][0], std::log(0.6f), 1e-6);
    EXPECT_NEAR(rows[35][0], std::log(0.7f), 1e-6);
    EXPECT_NEAR(rows[44][0], std::log(0.7f), 1e-6);
    EXPECT_EQ(rows[40][1], -kInf) << "two -inf average to -inf";
    // A window with a zero frame duration makes the whole merge empty, as does an empty list of
    // windows.
    auto zero = window(5, 0.5f);
    zero.frameDuration = 0;
    EXPECT_EQ(s.mergeWindows({zero, window(5, 0.5f)}, 10).totalFrames, 0);
    EXPECT_EQ(s.mergeWindows({}, 10).totalFrames, 0);
}

TEST(CtcKeywordSpotterTest, ThresholdDropsOneForEachTokenPastTheThird) {
    const CtcKeywordSpotter s = spotter();
    struct Case {
        std::optional<float> minScore;
        int tokens;
        float threshold;
    };
    // With a minimum score of -10, terms of up to three tokens keep -10, four tokens need -11 and
    // five need -12. With no minimum, the default is -15 whatever the length.
    const Case cases[] = {{-10.0f, 1, -10}, {-10.0f, 3, -10},       {-10.0f, 4, -11},
                          {-10.0f, 5, -12}, {std::nullopt, 5, -15}, {std::nullopt, 1, -15}};
    for (const Case& c : cases) {
        // Each token's log-probability is set 0.05 above or below the threshold. The score is the
        // mean over the tokens, so it also lands on that side, and only the side above is
        // detected.
        for (float offset : {0.05f, -0.05f}) {
            std::map<int, int> tokens;
            std::vector<int> ids;
            for (int i = 0; i < c.tokens; ++i) {
                // Token i is placed on frame 2 + 2i, so the tokens are in order and spaced by
                // blanks.
                tokens[2 + 2 * i] = i;
                ids.push_back(i);
            }
            const CustomVocabularyContext vocabulary{
                {CustomVocabularyTerm("term", std::nullopt, std::nullopt, std::nullopt, ids)}};
            const auto result = s.spotKeywords(matrix(20, tokens, c.threshold + offset), 0.08,
                                               vocabulary, c.minScore);
            SCOPED_TRACE(testing::Message() << c.tokens << " tokens, offset " << offset);
            EXPECT_EQ(result.detections.size(), offset > 0 ? 1u : 0u);
        }
    }
}

TEST(CtcKeywordSpotterTest, TermsChooseTheirIdsAndLength) {
    // Ids 1, 2, 3 are on frames 10, 12 and 14; ids 4 and 5 are on frames 20 and 21.
    const Matrix m = matrix(30, {{10, 1}, {12, 2}, {14, 3}, {20, 4}, {21, 5}});
    const std::vector<int> ids = {1, 2, 3};
    using T = CustomVocabularyTerm;
    CustomVocabularyContext vocabulary{{
        T("ctc ids", std::nullopt, std::nullopt, std::vector<int>{4, 5}, ids),
        T("ids only", std::nullopt, std::nullopt, std::vector<int>{4, 5}),
        T("empty ctc ids", std::nullopt, std::nullopt, std::vector<int>{4, 5}, std::vector<int>{}),
        T("no ids"),
        T("ab", std::nullopt, std::nullopt, std::nullopt, ids),
        T("e\u0301e", std::nullopt, std::nullopt, std::nullopt, ids),  // two characters
        T("abcd", std::nullopt, std::nullopt, std::nullopt, ids),
    }};
    auto log = hubtest::RecordingLog::shared();
    log->clear();
    CtcKeywordSpotter s = spotter();
    s.debugMode = true;
    const auto result = s.spotKeywords(m, 0.08, vocabulary, -1.0f);
    std::vector<std::string> found;
    for (const auto& d : result.detections) found.push_back(d.term.text());
    EXPECT_EQ(found, (std::vector<std::string>{"ctc ids", "ids only", "abcd"}));
    const auto& first = result.detections.front();
    EXPECT_EQ(first.startFrame, 10);
    // The end is one past the last token's frame: the last token is on frame 14, so 15. Times are
    // frames times 0.08 s.
    EXPECT_EQ(first.endFrame, 15);
    EXPECT_DOUBLE_EQ(first.startTime, 0.8);
    EXPECT_DOUBLE_EQ(first.endTime, 15 * 0.08);
    EXPECT_EQ(first.totalFrames, 30);
    EXPECT_EQ(result.detections[1].startFrame, 20);
    EXPECT_EQ(result.detections[1].endFrame, 22);
    EXPECT_THAT(log->messages("CtcKeywordSpotter"),
                Contains("  Skipping 'ab': too short (2 < 3 chars)"));
    EXPECT_THAT(log->messages("CtcKeywordSpotter"),
                Contains("  Skipping 'e\u0301e': too short (2 < 3 chars)"));

    // No terms: the matrix comes back; no rows: nothing does.
    const auto bare = s.spotKeywords(m, 0.08, CustomVocabularyContext{}, std::nullopt);
    EXPECT_TRUE(bare.detections.empty());
    EXPECT_EQ(bare.logProbs, m);
    EXPECT_EQ(bare.totalFrames, 30);
    const auto empty = s.spotKeywords({}, 0.08, vocabulary, std::nullopt);
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_EQ(empty.totalFrames, 0);
}

TEST(CtcKeywordSpotterTest, EmptyAudioRunsNoModel) {
    auto log = std::make_shared<ctc::ModelLog>();
    const auto result =
        spotter({}, {}, log)
            .spotKeywordsWithLogProbs({}, CustomVocabularyContext{{CustomVocabularyTerm("abc")}});
    // Empty audio never reaches a model call, so the log records no audio lengths.
    EXPECT_TRUE(log->audioLengths.empty());
    EXPECT_EQ(result.frameDuration, 0.0);
    EXPECT_TRUE(result.logProbs.empty());
}

TEST(CtcKeywordSpotterTest, ScoreTermClampsItsWindow) {
    const CtcKeywordSpotter s = spotter();
    // Token 2 is placed on frames 1 and 50 only.
    const Matrix m = matrix(100, {{1, 2}, {50, 2}});
    const std::vector<int> one = {2};
    // The range -5 to 3 is clamped to the matrix, and the token on frame 1 scores its own -0.01.
    const auto clamped = s.scoreTerm(m, one, -5, 3);
    EXPECT_NEAR(clamped.score, -0.01f, 1e-6);
    EXPECT_EQ(clamped.startFrame, 1);
    EXPECT_EQ(clamped.endFrame, 2);
    const auto later = s.scoreTerm(m, one, 40, 500);
    EXPECT_EQ(later.startFrame, 50) << "frames are absolute";
    EXPECT_EQ(later.endFrame, 51);
    const std::vector<int> three = {1, 2, 3};
    struct Case {
        std::vector<int> ids;
        int start, end, lo;
    };
    // Each case expects a score of -inf: three ids over frames 10 to 12, no ids, an empty range, a
    // range past the 100 rows, or one wholly below zero. Both reported frames are then the
    // requested start, raised to 0 when negative.
    for (const Case& c : {Case{three, 10, 12, 10}, Case{{}, 0, 100, 0}, Case{one, 60, 60, 60},
                          Case{one, 120, 130, 120}, Case{one, -9, -2, 0}}) {
        const auto r = s.scoreTerm(m, c.ids, c.start, c.end);
        EXPECT_EQ(r.score, -kInf);
        EXPECT_EQ(r.startFrame, c.lo);
        EXPECT_EQ(r.endFrame, c.lo);
    }
    // Wildcards are not counted in the division.
    const std::vector<int> wild = {2, -1};
    // The -1 id is a wildcard, so the score is -0.01 divided by one counted token, not two.
    EXPECT_NEAR(s.scoreTerm(m, wild, 0, 5).score, -0.01f, 1e-6);
}

}  // namespace
}  // namespace sonaveil::test
