/*
 * Tests TdtDecoderV3 against synthetic decoder and joint models. Each test builds frames with
 * blankFrames, optionally placing a token, bin and confidence at chosen frame indices, then
 * decodes them through the fixture's decode helper. The fixture keeps two shared records:
 * decoderRuns counts decoder runs, and log records each joint call's frame, fed token and run. The
 * tests check the tokens that are emitted, their global timestamps and durations, and the state
 * carried between windows (timeJump, lastToken, hiddenState, predictorOutput). They also cover
 * early returns, errors, cancellation and a language hint, and a final test checks how
 * TdtDecoderV2 rewrites its config.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stop_token>

#include "asr/support/SyntheticParakeet.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/asr/TdtDecoderV2.hpp"
#include "sonaveil/asr/TdtDecoderV3.hpp"
#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil::test {
namespace {

using platform::ml::MultiArray;

// kBlank is the blank id given to both blankFrames and the joint; kHidden has to match between the
// config and encoderOutput.
constexpr int kBlank = 8192;
constexpr int kHidden = 16;
constexpr int kTok = 42;

// Keeps the decoder's expected hidden size equal to the one encoderOutput is built with.
ASRConfig configWith(TdtConfig tdt) {
    return ASRConfig::defaultConfig().withDecoding(std::move(tdt), kHidden);
}

// One decode call with test defaults: final window, no offset, fresh models per fixture.
struct Call {
    std::vector<Frame> frames;
    int sequenceLength = -1;  // default: number of frames
    int frameLimit = -1;      // default: number of frames
    int leadingFrames = 0;
    bool isFinal = true;
    int frameOffset = 0;
    // A global frame (frameOffset plus local frame) below which tokens are still decoded and fed
    // but not recorded.
    std::optional<int> recordFromFrame;
    // When set, the walk starts here and overrides timeJump and leadingFrames.
    std::optional<int> startFrame;
};

class TdtDecoderTest : public ::testing::Test {
  protected:
    // Builds a new TdtDecoderV3 on every call, while the caller's state and the fixture's models
    // persist across calls. A negative sequenceLength or frameLimit becomes the frame count, and
    // no language or vocabulary is passed.
    TdtHypothesis decode(const Call& call, TdtDecoderState& state, TdtConfig tdt = {},
                         bool hiddenMajor = true) {
        TdtDecoderV3 decoder(configWith(std::move(tdt)));
        const int n = static_cast<int>(call.frames.size());
        return decoder.decode(encoderOutput(call.frames, kHidden, hiddenMajor),
                              call.sequenceLength < 0 ? n : call.sequenceLength,
                              call.frameLimit < 0 ? n : call.frameLimit, *decoderModel, *joint,
                              state, call.leadingFrames, call.isFinal, call.frameOffset,
                              std::nullopt, nullptr, call.recordFromFrame, call.startFrame);
    }

    // Both records accumulate over every decode in one test, so tests clear log between phases
    // when they need that.
    std::shared_ptr<std::atomic<int>> decoderRuns = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<JointLog> log = std::make_shared<JointLog>();
    std::shared_ptr<platform::ml::Model> decoderModel = makeDecoder(2, decoderRuns);
    // Tests that need different joint behaviour reassign this pointer before decoding.
    std::shared_ptr<platform::ml::Model> joint = makeJoint(kHidden, 0, log, kBlank);
};

// Every frame is blank with bin 2, so the walk advances two frames per decision and queries the
// joint only at 0, 2, 4, 6 and 8. A non-final window that ends exactly at frame 10 leaves timeJump
// at 0.
TEST_F(TdtDecoderTest, BlankRunsAreSkippedWithTheJointAlone) {
    TdtDecoderState state;
    Call call{blankFrames(10, kBlank)};
    for (auto& f : call.frames) f.bin = 2;
    call.isFinal = false;
    const auto hyp = decode(call, state);
    EXPECT_TRUE(hyp.ySequence.empty());
    EXPECT_EQ(log->frames(), (std::vector<int>{0, 2, 4, 6, 8}));
    EXPECT_EQ(decoderRuns->load(), 1) << "only the priming run";
    EXPECT_EQ(state.timeJump, 0);
}

TEST_F(TdtDecoderTest, EmittedTokensCarryGlobalFramesDurationsAndFeedTheDecoder) {
    TdtDecoderState state;
    // With frameOffset 100, local frames 3 and 7 become timestamps 103 and 107. The bins 2 and 1
    // become the durations. Confidence 1.5 is clamped to 1.0, and the score 1.8 is the sum 0.8 +
    // 1.0 of the clamped values.
    Call call{blankFrames(12, kBlank, {{3, {kTok, 2, 0.8f}}, {7, {43, 1, 1.5f}}})};
    call.frameOffset = 100;
    const auto hyp = decode(call, state);
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{kTok, 43}));
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{103, 107}));
    EXPECT_EQ(hyp.tokenDurations, (std::vector<int>{2, 1}));
    EXPECT_EQ(hyp.tokenConfidences, (std::vector<float>{0.8f, 1.0f})) << "clamped to 1";
    EXPECT_FLOAT_EQ(hyp.score, 1.8f);
    EXPECT_EQ(hyp.lastToken, 43);

    // The joint at frame 7 saw the projection of the token emitted at frame 3.
    for (const auto& c : log->calls) {
        if (c.frame == 7) {
            EXPECT_EQ(c.decoderToken, kTok);
        }
    }
    // Priming plus one run per emitted token, all written into the caller's arrays.
    EXPECT_EQ(decoderRuns->load(), 3);
    // The value 3.0 matches the three decoder runs, which shows they worked on the state's own
    // hidden array.
    EXPECT_EQ(state.hiddenState.value(0), 3.0);
    EXPECT_EQ(state.lastToken, 43);
    EXPECT_FALSE(state.predictorOutput) << "a fresh state leaves no projection behind";
    EXPECT_FALSE(state.timeJump);
}

TEST_F(TdtDecoderTest, SymbolsPerFrameLimit) {
    // The same token with bin 0 on every frame of a four-frame window.
    struct Case {
        int maxSymbols;
        std::vector<int> timestamps;
        std::vector<int> durations;
    };
    const std::vector<Case> cases = {
        {10, {0, 0, 1, 1, 2, 2, 3}, {0, 1, 0, 1, 0, 1, 0}},
        // Two on a frame reach the limit: the forced advance only ensures the walk moves on.
        {2, {0, 0, 1, 1, 2, 2, 3}, {0, 1, 0, 1, 0, 1, 0}},
        // One per frame; at the last frame the walk cannot move and the decision limit ends it.
        {1, {0, 1, 2, 3, 3, 3}, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxSymbols);
        // This joint has no log, so log stays empty in this test.
        auto plain = makeJoint(kHidden);  // emits its token however often it is asked
        joint = plain;
        TdtDecoderState state;
        TdtConfig tdt;
        tdt.maxSymbolsPerStep = c.maxSymbols;
        tdt.maxTokensPerChunk = 6;
        Call call{blankFrames(4, kBlank,
                              {{0, {kTok, 0}}, {1, {kTok, 0}}, {2, {kTok, 0}}, {3, {kTok, 0}}})};
        call.isFinal = false;
        const auto hyp = decode(call, state, tdt);
        const auto n = std::min<std::size_t>(c.timestamps.size(), 6);
        EXPECT_EQ(hyp.timestamps, std::vector<int>(c.timestamps.begin(), c.timestamps.begin() + n));
        EXPECT_EQ(hyp.tokenDurations,
                  std::vector<int>(c.durations.begin(), c.durations.begin() + n));
    }
}

// Frame 3's token with bin 1 moves the walk to frame 4, and the forced advance must not add
// another step, or 43 at frame 4 would be lost.
TEST_F(TdtDecoderTest, ForcedAdvanceNeverSkipsTheNextFrame) {
    // With one symbol per frame, a token of duration 1 must not push the walk past frame 4.
    TdtDecoderState state;
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = 1;
    Call call{blankFrames(8, kBlank, {{3, {kTok, 1}}, {4, {43, 1}}})};
    const auto hyp = decode(call, state, tdt);
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{kTok, 43}));
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{3, 4}));
}

TEST_F(TdtDecoderTest, DecisionLimitEndsTheWindowWithANegativeTimeJump) {
    TdtDecoderState state;
    TdtConfig tdt;
    tdt.maxTokensPerChunk = 3;
    std::map<int, Frame> tokens;
    // Every frame holds a distinct token (100 + f) with bin 1, so each step is a decision and the
    // third decision uses up the limit.
    for (int f = 0; f < 10; ++f) tokens[f] = {100 + f, 1};
    Call call{blankFrames(10, kBlank, tokens)};
    call.isFinal = false;
    const auto hyp = decode(call, state, tdt);
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{100, 101, 102}));
    // The fourth decision (frame 3, duration 1) ends the loop at next = 4.
    EXPECT_EQ(state.timeJump, 4 - 10);
    EXPECT_EQ(state.lastToken, 102) << "the dropped fourth token is not fed";
}

// The main loop stops at frameLimit 5, and the final flush then queries the trailing frames in a
// rotation and stops while every answer is blank.
TEST_F(TdtDecoderTest, FinalFlushRotatesCandidateFramesAndStopsAfterBlanks) {
    TdtDecoderState state;
    Call call{blankFrames(6, kBlank)};
    call.frameLimit = 5;  // E = 5, C = 6
    const auto hyp = decode(call, state);
    EXPECT_TRUE(hyp.ySequence.empty());
    const auto frames = log->frames();
    // The first five joint calls are the main loop over frames 0–4, and the remaining five are the
    // flush.
    ASSERT_EQ(frames.size(), 5u + 5u);
    EXPECT_EQ(std::vector<int>(frames.begin() + 5, frames.end()),
              (std::vector<int>{5, 4, 3, 5, 4}));
    EXPECT_FALSE(state.timeJump);
}

// Bin 4 at frame 3 reaches frame 7, past the four frames, so only the final flush can record the
// token.
TEST_F(TdtDecoderTest, FinalFlushRecordsATokenThatRanPastTheEnd) {
    // Frame 3's token has a duration past the window, so the main loop drops it.
    TdtDecoderState state;
    Call call{blankFrames(4, kBlank, {{3, {kTok, 4, 0.7f}}})};
    auto hyp = decode(call, state);
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{kTok}));
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{3}));
    EXPECT_EQ(hyp.tokenDurations, (std::vector<int>{4}));

    TdtDecoderState other;
    call.isFinal = false;
    // The second decode gets its own state and joint, so nothing from the first call carries over.
    joint = makeJoint(kHidden, 0, nullptr, kBlank);
    hyp = decode(call, other);
    EXPECT_TRUE(hyp.ySequence.empty()) << "no flush for a window that is not the last";
    // Without a flush, the jump past the end, 7 − 4 = 3, is carried to the next window.
    EXPECT_EQ(other.timeJump, 7 - 4);
}

// With a timeJump, the first frame is timeJump plus leadingFrames, floored at 0 (3 + 10 = 13; −4 +
// 2 = −2 gives 0). Without one it is leadingFrames, and a startFrame wins over both (5 rather than
// 13).
TEST_F(TdtDecoderTest, FirstFrameFollowsStartFrameTimeJumpAndLeadingFrames) {
    struct Case {
        std::optional<int> timeJump;
        int leading;
        std::optional<int> startFrame;
        int firstFrame;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0, std::nullopt, 0},
        {std::nullopt, 4, std::nullopt, 4},
        {3, 10, std::nullopt, 13},
        {-4, 2, std::nullopt, 0},
        {3, 10, 5, 5},
        // A window that follows one ending exactly on its boundary starts at its first frame.
        {0, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // value_or(-99) only labels the trace for the unset case.
        SCOPED_TRACE(testing::Message() << c.timeJump.value_or(-99) << "/" << c.leading);
        // The fixture's log is shared across the loop, so each case clears it before checking the
        // first call.
        log->calls.clear();
        TdtDecoderState state;
        state.timeJump = c.timeJump;
        Call call{blankFrames(30, kBlank)};
        call.leadingFrames = c.leading;
        call.startFrame = c.startFrame;
        call.isFinal = false;
        decode(call, state);
        ASSERT_FALSE(log->calls.empty());
        EXPECT_EQ(log->calls.front().frame, c.firstFrame);
    }
}

// The first window leaves timeJump at 0, so the second one starts at its own frame 0 and its token
// at local frame 3 becomes global frame 10 + 3 = 13.
TEST_F(TdtDecoderTest, ConsecutiveWindowsOnOneStateLoseNoTokenAtTheSeam) {
    TdtDecoderState state;
    Call first{blankFrames(10, kBlank)};
    first.isFinal = false;
    decode(first, state);
    ASSERT_EQ(state.timeJump, 0);
    Call second{blankFrames(30, kBlank, {{3, {kTok, 1}}})};
    second.frameOffset = 10;
    const auto hyp = decode(second, state);
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{13}));
}

// A sequenceLength of 1 or 0, a startFrame equal to the length, and a frameLimit of 0 each return
// an empty hypothesis. Across all four cases no model runs and the state's lastToken stays 5.
TEST_F(TdtDecoderTest, EarlyResultsLeaveTheStateUntouched) {
    struct Case {
        int sequenceLength;
        int frameLimit;
        std::optional<int> startFrame;
    };
    for (const auto& c : std::vector<Case>{
             {1, 10, std::nullopt}, {0, 10, std::nullopt}, {10, 10, 10}, {10, 0, std::nullopt}}) {
        TdtDecoderState state;
        state.lastToken = 5;
        Call call{blankFrames(10, kBlank, {{0, {kTok, 1}}})};
        call.sequenceLength = c.sequenceLength;
        call.frameLimit = c.frameLimit;
        call.startFrame = c.startFrame;
        const auto hyp = decode(call, state);
        EXPECT_TRUE(hyp.ySequence.empty());
        EXPECT_FALSE(hyp.lastToken);
        EXPECT_EQ(state.lastToken, 5);
    }
    EXPECT_EQ(decoderRuns->load(), 0);
    EXPECT_TRUE(log->calls.empty());
}

// Local frame 5 is global frame 95, below 100, so its token is decoded but not recorded. Local
// frame 10 is global frame 100 and is recorded with that timestamp.
TEST_F(TdtDecoderTest, TokensBeforeRecordFromFrameAreDecodedButNotRecorded) {
    TdtDecoderState state;
    Call call{blankFrames(20, kBlank, {{5, {kTok, 1}}, {10, {43, 1}}})};
    call.frameOffset = 90;
    call.recordFromFrame = 100;
    const auto hyp = decode(call, state);
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{43}));
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{100}));
    for (const auto& c : log->calls) {
        if (c.frame == 10) {
            EXPECT_EQ(c.decoderToken, kTok) << "the unrecorded token was fed";
        }
    }
}

// The first decode ends with kTok, after the priming run plus one run. The second decode's first
// joint call sees kTok from run 3, so that window was not primed again.
TEST_F(TdtDecoderTest, CarriedStateContinuesFromTheLastToken) {
    TdtDecoderState state;
    decode(Call{blankFrames(6, kBlank, {{2, {kTok, 1}}})}, state);
    ASSERT_EQ(state.lastToken, kTok);
    log->calls.clear();
    decode(Call{blankFrames(6, kBlank)}, state);
    // No priming: the first projection is made from the carried token on the carried arrays.
    EXPECT_EQ(log->calls.front().decoderToken, kTok);
    EXPECT_EQ(log->calls.front().decoderRun, 3);

    TdtDecoderState fresh;
    log->calls.clear();
    decode(Call{blankFrames(6, kBlank)}, fresh);
    EXPECT_EQ(log->calls.front().decoderToken, kBlank);
    // A fresh state reports run 1 even though the fixture's counter is already past 3, so the run
    // number follows the state's own arrays.
    EXPECT_EQ(log->calls.front().decoderRun, 1);
}

// For each lastToken emitted here, the entry projection is either kept as the very same array
// (kTok) or cleared (the three other ids).
TEST_F(TdtDecoderTest, EntryProjectionIsRestoredUnlessTheLastTokenResetsIt) {
    for (int last : {kTok, 7883, 7952, 7948}) {
        SCOPED_TRACE(last);
        TdtDecoderState state;
        state.lastToken = 1;
        MultiArray entry({1, 640, 1}, platform::ml::MultiArrayDataType::float32);
        state.predictorOutput = entry;
        decode(Call{blankFrames(6, kBlank, {{2, {last, 1}}})}, state);
        EXPECT_EQ(state.lastToken, last);
        EXPECT_EQ(state.predictorOutput.has_value(), last == kTok);
        if (state.predictorOutput) {
            EXPECT_TRUE(state.predictorOutput->isSameArray(entry));
        }
    }
}

// The same frames decoded from hidden-major and time-major encoder arrays must give the same
// tokens and timestamps.
TEST_F(TdtDecoderTest, BothEncoderLayoutsDecodeAlike) {
    const auto frames = blankFrames(12, kBlank, {{2, {kTok, 1}}, {6, {43, 3}}});
    TdtDecoderState a;
    TdtDecoderState b;
    const auto hiddenMajor = decode(Call{frames}, a, {}, true);
    const auto timeMajor = decode(Call{frames}, b, {}, false);
    EXPECT_EQ(hiddenMajor.ySequence, timeMajor.ySequence);
    EXPECT_EQ(hiddenMajor.timestamps, timeMajor.timestamps);
    EXPECT_EQ(hiddenMajor.timestamps, (std::vector<int>{2, 6}));
}

// One state is reused across all three failures. Bin 5 is out of range, a sequenceLength of 8 over
// 4 frames fails once the walk reaches frame 4, and a stop requested before the call throws
// CancellationError.
TEST_F(TdtDecoderTest, FailuresEndTheCall) {
    TdtDecoderState state;
    try {
        decode(Call{blankFrames(6, kBlank, {{1, {kTok, 5}}})}, state);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.detail(), "Duration bin index out of range: 5");
    }
    // A sequence length beyond the encoder's frames fails when the walk reaches them.
    Call beyond{blankFrames(4, kBlank)};
    beyond.sequenceLength = 8;
    beyond.frameLimit = 8;
    try {
        decode(beyond, state);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.detail(), "Encoder frame index out of range: 4");
    }

    std::stop_source stop;
    stop.request_stop();
    TdtDecoderV3 decoder(configWith({}));
    EXPECT_THROW(decoder.decode(encoderOutput(blankFrames(6, kBlank), kHidden), 6, 6, *decoderModel,
                                *joint, state, 0, true, 0, std::nullopt, nullptr, std::nullopt,
                                std::nullopt, stop.get_token()),
                 CancellationError);
}

// The joint at frame 2 answers token 10 with candidates {10, 12, 11} and logits {3, 2, 1}. With
// the Russian hint and a vocabulary, 10 is swapped for candidate 11, and 11's confidence becomes
// its softmax share over all three logits.
TEST_F(TdtDecoderTest, LanguageHintSwapsATokenOfTheWrongScript) {
    const TdtDecoderV3::Vocabulary vocabulary = {
        {10, "\xE2\x96\x81the"}, {11, "\xE2\x96\x81\xD1\x82\xD0\xB5"}, {12, "x"}};
    joint = makeJoint(kHidden, 3, log);
    Frame frame{10, 1, 0.9f, {10, 12, 11}, {3.0f, 2.0f, 1.0f}};
    const auto frames = blankFrames(6, kBlank, {{2, frame}});
    TdtDecoderV3 decoder(configWith({}));
    TdtDecoderState state;
    const auto hyp = decoder.decode(encoderOutput(frames, kHidden, true, 3), 6, 6, *decoderModel,
                                    *joint, state, 0, true, 0, Language::russian, &vocabulary);
    ASSERT_EQ(hyp.ySequence, (std::vector<int>{11}));
    EXPECT_NEAR(hyp.tokenConfidences[0],
                std::exp(1.0) / (std::exp(3.0) + std::exp(2.0) + std::exp(1.0)), 1e-5);

    TdtDecoderState plain;
    const auto without = decoder.decode(encoderOutput(frames, kHidden, true, 3), 6, 6,
                                        *decoderModel, *joint, plain, 0, true, 0);
    // Without a hint or vocabulary, the same decoder keeps the joint's top token.
    EXPECT_EQ(without.ySequence, (std::vector<int>{10}));
}

// V2 replaces blankId 8192 with 1024 but keeps maxSymbolsPerStep and the hidden size. A config
// that already uses 1024 comes back equal.
TEST(TdtDecoderV2Test, UsesBlank1024) {
    TdtConfig tdt;
    tdt.blankId = 8192;
    tdt.maxSymbolsPerStep = 3;
    const TdtDecoderV2 replaced(ASRConfig::defaultConfig().withDecoding(tdt, 512));
    EXPECT_EQ(replaced.config.tdtConfig().blankId, 1024);
    EXPECT_EQ(replaced.config.tdtConfig().maxSymbolsPerStep, 3);
    EXPECT_EQ(replaced.config.encoderHiddenSize(), 512);
    tdt.blankId = 1024;
    const TdtDecoderV2 kept(ASRConfig::defaultConfig().withDecoding(tdt, 1024));
    EXPECT_EQ(kept.config.tdtConfig(), tdt);
}

}  // namespace
}  // namespace sonaveil::test
