// Greedy RNN-T decoding over scripted decoder and joint models, and the token vocabulary.
#include "sonaveil/streaming/RnntDecoder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/streaming/StreamingAsrUtils.hpp"
#include "sonaveil/streaming/Tokenizer.hpp"
#include "streaming/StreamingTestModels.hpp"

namespace sonaveil::test::streaming {
namespace {

// One scripted decode. frames lists, for each encoder frame, the tokens the scripted joint offers
// in turn. tokenFrames gives the frame index of each emitted token, and lastToken is the value the
// decoder holds afterwards; 1026 is what a fresh or reset decoder reports.
struct DecodeCase {
    std::string name;
    std::vector<std::vector<int>> frames;
    std::optional<int> validFrames;
    std::vector<int> tokens;
    std::vector<int> tokenFrames;
    bool eou;
    int lastToken;
};

TEST(RnntDecoderTest, DecodesScriptedFrames) {
    // A 1024 from the joint ends the utterance and stops decoding, so later frames are never read:
    // the 5 and 6 after it never appear. No more than two tokens come from one frame, so 7 in {5,
    // 6, 7} is dropped. validFrames 2 limits decoding to frames 0 and 1, while 9 is cut down to
    // the two frames that exist.
    const std::vector<DecodeCase> cases = {
        {"end of utterance first keeps the state", {{1024}, {5}}, {}, {}, {}, true, 1026},
        {"token then end of utterance", {{5, 1024}, {6}}, {}, {5}, {0}, true, 5},
        {"two per frame, the third waits", {{5, 6, 7}, {}}, {}, {5, 6}, {0, 0}, false, 6},
        {"validFrames stops early", {{5}, {6}, {7}}, 2, {5, 6}, {0, 1}, false, 6},
        {"validFrames beyond T decodes all", {{5}, {6}}, 9, {5, 6}, {0, 1}, false, 6},
        {"blank only", {{}, {}}, {}, {}, {}, false, 1026},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<CallLog>();
        // The decoder and joint share one call log, which counts their runs.
        RnntDecoder decoder(rnntDecoderModel(log), eouJoint(log));
        const auto encoded = scriptedFrames(c.frames, static_cast<int>(c.frames.size()), 1026);
        const auto result = decoder.decode(encoded, 0, c.validFrames);
        EXPECT_EQ(result.tokenIds, c.tokens);
        EXPECT_EQ(result.tokenFrames, c.tokenFrames);
        EXPECT_EQ(result.eouDetected, c.eou);
        EXPECT_EQ(decoder.lastToken(), c.lastToken);
        // h advanced once per emitted token, from zero.
        EXPECT_EQ(decoder.hState().value(0), static_cast<double>(c.tokens.size()));
    }
}

TEST(RnntDecoderTest, ThreeStepPredictionContributesItsLastStep) {
    auto log = std::make_shared<CallLog>();
    ModelOptions options;
    // A prediction output with three steps must decode to the same tokens as a single-step one,
    // because only its last step reaches the joint.
    options.decoderSteps = 3;
    RnntDecoder decoder(rnntDecoderModel(log, options), eouJoint(log));
    const auto result = decoder.decode(scriptedFrames({{5, 6}, {7}}, 2, 1026));
    EXPECT_EQ(result.tokenIds, (std::vector<int>{5, 6, 7}));
}

TEST(RnntDecoderTest, AnEncoderOutputWithoutFramesDecodesNothing) {
    auto log = std::make_shared<CallLog>();
    RnntDecoder decoder(rnntDecoderModel(log), eouJoint(log));
    // Runs once with no frame limit and once with a limit of 4 on an encoder output whose time
    // axis has length 0.
    for (const std::optional<int> validFrames : {std::optional<int>(), std::optional<int>(4)}) {
        const auto result = decoder.decode(MultiArray({1, kColumn, 0}, MultiArrayDataType::float32),
                                           0, validFrames);
        EXPECT_TRUE(result.tokenIds.empty());
        EXPECT_FALSE(result.eouDetected);
    }
    // With no frames the prediction network is never run, and the last token stays at its starting
    // value.
    EXPECT_EQ(log->decoderRuns.load(), 0);
    EXPECT_EQ(decoder.lastToken(), 1026);
}

TEST(RnntDecoderTest, APredictionOfAnotherRankReachesTheJointUnchanged) {
    struct Case {
        platform::ml::Shape decoder;
        MultiArrayDataType type;
        platform::ml::Shape joint;  // what the joint network is given
    };
    // Ranks one to four and three element types all reach the joint in their own shape. The
    // exception is [1, 640, 3], whose last step alone arrives as [1, 640, 1]. float16 and int32
    // both hold 1026 exactly, so the echoed token survives every type.
    const std::vector<Case> cases = {
        {{1, 640}, MultiArrayDataType::float32, {1, 640}},
        {{640}, MultiArrayDataType::float32, {640}},
        {{1, 640, 1, 1}, MultiArrayDataType::float32, {1, 640, 1, 1}},
        {{1, 640, 1}, MultiArrayDataType::float16, {1, 640, 1}},
        {{1, 640, 1}, MultiArrayDataType::int32, {1, 640, 1}},
        {{1, 640, 3}, MultiArrayDataType::float32, {1, 640, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(MultiArray(c.decoder, c.type).shapeDescription());
        auto prediction = platform::ml::CallableModel::make(
            {}, [&](const FeatureProvider& in, platform::ml::ModelState*) {
                MultiArray out(c.decoder, c.type);
                // The last element carries the token fed in.
                out.setValue(out.count() - 1, inputArray(in, "targets").value(0));
                return Model::Features{{"decoder", out},
                                       {"h_out", inputArray(in, "h_in").clone()},
                                       {"c_out", inputArray(in, "c_in").clone()}};
            });
        std::vector<platform::ml::Shape> seen;
        auto joint = platform::ml::CallableModel::make(
            {}, [&](const FeatureProvider& in, platform::ml::ModelState*) {
                const MultiArray step = inputArray(in, "decoder_step");
                seen.push_back(step.shape());
                const int last = static_cast<int>(step.value(step.count() - 1));
                MultiArray token({1}, MultiArrayDataType::int32);
                // The first call sees the start value 1026 and answers 7. Once 7 is fed back, the
                // next call sees 7 and answers 1026, which ends the frame. So exactly one token,
                // 7, comes out.
                token.setValue(0, last == 1026 ? 7 : 1026);
                return Model::Features{{"token_id", token}};
            });
        RnntDecoder decoder(prediction, joint);
        const auto result = decoder.decode(scriptedFrames({{}}, 1, 1026));
        EXPECT_EQ(result.tokenIds, std::vector<int>{7});
        ASSERT_FALSE(seen.empty());
        // Every joint call, not only the first, must get the expected shape.
        for (const auto& shape : seen) EXPECT_EQ(shape, c.joint);
    }
}

TEST(RnntDecoderTest, StateCarriesAcrossWindowsAndResets) {
    RnntDecoder decoder(rnntDecoderModel(), eouJoint());
    decoder.decode(scriptedFrames({{5}}, 1, 1026));
    // Token 5 is already emitted: the joint sees it echoed and moves on to 6.
    const auto second = decoder.decode(scriptedFrames({{5, 6}}, 1, 1026));
    // The hidden state keeps counting across the two decodes: one token in each window makes h
    // equal to 2.
    EXPECT_EQ(second.tokenIds, std::vector<int>{6});
    EXPECT_EQ(decoder.hState().value(0), 2.0);
    // reset() returns both the last token and the hidden state to their starting values.
    decoder.reset();
    EXPECT_EQ(decoder.lastToken(), 1026);
    EXPECT_EQ(decoder.hState().value(0), 0.0);
}

TEST(RnntDecoderTest, MissingOutputsFailAndKeepTheState) {
    // Token 5 is emitted on frame 0 before the output goes missing (on the call after the
    // skipped ones), so a decoder that kept it would show last token 5.
    for (const auto& [output, skip] : std::vector<std::pair<std::string, int>>{
             {"decoder", 1}, {"h_out", 2}, {"c_out", 2}, {"token_id", 1}}) {
        // Each row removes one named output from a model call, after the given number of calls
        // that still return it.
        SCOPED_TRACE(output);
        auto log = std::make_shared<CallLog>();
        log->dropOnce = {output};
        log->skipBeforeDrop = skip;
        RnntDecoder decoder(rnntDecoderModel(log), eouJoint(log));
        try {
            decoder.decode(scriptedFrames({{5}, {6}}, 2, 1026));
            FAIL() << "no error";
        } catch (const RnntDecoderError& error) {
            EXPECT_EQ(error.name(), output);
            // The error names the missing output, and its message is a fixed prefix followed by
            // that name.
            EXPECT_EQ(std::string(error.what()), "RNNT decoder missing expected output: " + output);
        }
        // Token 5 was emitted before the failure, yet the last token and h are back at their
        // starting values, so a failed decode leaves no partial state.
        EXPECT_EQ(decoder.lastToken(), 1026);
        EXPECT_EQ(decoder.hState().value(0), 0.0);
    }
}

TEST(RnntDecoderTest, WrongStateShapeIsRefusedByName) {
    auto bad = platform::ml::CallableModel::make(
        {}, [](const FeatureProvider&, platform::ml::ModelState*) {
            // The h_out shape [1, 1, 3] does not match c_out's [1, 1, 640], so the state shape is
            // refused.
            MultiArray projection({1, 640, 1}, MultiArrayDataType::float32);
            return Model::Features{{"decoder", projection},
                                   {"h_out", MultiArray({1, 1, 3}, MultiArrayDataType::float32)},
                                   {"c_out", MultiArray({1, 1, 640}, MultiArrayDataType::float32)}};
        });
    RnntDecoder decoder(bad, eouJoint());
    try {
        decoder.decode(scriptedFrames({{5}}, 1, 1026));
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        // The message quotes the name of the offending output.
        EXPECT_NE(std::string(error.what()).find("'h_out'"), std::string::npos) << error.what();
    }
}

TEST(RnntDecoderTest, ReadsTheEncoderThroughItsStrides) {
    // A time-major buffer viewed as [1, D, T].
    std::vector<float> memory = {5, 1026, 6, 1026};  // (t0: 5, 1026), (t1: 6, 1026)
    // With strides {4, 1, 2}, element [0, d, t] sits at offset d + 2t. Frame 1 therefore reads
    // offsets 2 and 3, which hold 6 and 1026.
    MultiArray view(memory.data(), {1, 2, 2}, MultiArrayDataType::float32, {4, 1, 2});
    const auto frame = RnntDecoder::extractEncoderFrame(view, 1, 2);
    EXPECT_EQ(frame.value(0), 6.0);
    EXPECT_EQ(frame.value(1), 1026.0);
}

TEST(TokenizerTest, ReadsKeysAndDecodes) {
    // The "+7" key is read as id 7, and a plain "7" key works too. " 9" is not found as id 9, yet
    // vocab() still reports all six entries.
    const auto tokenizer = Tokenizer::fromJson(
        R"({"+7": "▁seven", "5": "▁hello", "6": "▁world", "abc": "x", "8": "ing", " 9": "y"})");
    EXPECT_EQ(tokenizer.token(7), "▁seven");
    EXPECT_EQ(tokenizer.token(9), std::nullopt);
    EXPECT_EQ(tokenizer.vocab().size(), 6u);
    EXPECT_EQ(tokenizer.decode({}), "");
    // Id 99 has no entry and is skipped. The "▁" prefix turns into a word break and the leading
    // one is trimmed, while "ing" has no prefix and joins "world" directly.
    EXPECT_EQ(tokenizer.decode({5, 99, 6, 8}), "hello worlding");
    EXPECT_EQ(Tokenizer::fromJson(R"({"7": "a"})").token(7), "a");
}

TEST(TokenizerTest, TrimsHorizontalSpaceButNotLineBreaks) {
    // Multi-byte horizontal spaces and tabs at either end are removed, but the one between "good"
    // and "day" stays. Line breaks are never trimmed.
    EXPECT_EQ(Tokenizer::trimHorizontalSpace("\xC2\xA0\t good\xE2\x80\x89"
                                             "day \xE3\x80\x80"),
              "good\xE2\x80\x89"
              "day");
    EXPECT_EQ(Tokenizer::trimHorizontalSpace("\nx\n"), "\nx\n");
    EXPECT_EQ(Tokenizer::trimHorizontalSpace("\xE2\x80\x8A"), "");
}

TEST(StreamingAsrUtilsTest, FlushRemaining) {
    std::vector<float> buffer;
    int calls = 0;
    const auto count = [&](std::span<const float> s) {
        ++calls;
        EXPECT_EQ(s.size(), 4u);
    };
    // An empty buffer produces no call and returns false.
    EXPECT_FALSE(StreamingAsrUtils::flushRemaining(buffer, 4, count));
    EXPECT_EQ(calls, 0);
    buffer = {1, 2};
    // Two leftover samples give one call with a span of 4, the chunk size given, and the buffer is
    // emptied.
    EXPECT_TRUE(StreamingAsrUtils::flushRemaining(buffer, 4, count));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(buffer.empty());
}

TEST(TokenizerTest, RefusesAVocabularyThatIsNotAnObjectOfStrings) {
    for (const char* json : {R"(["a"])", R"({"1": 2})", R"({"1": ["a"]})"}) {
        SCOPED_TRACE(json);
        // An array, a number value or an array value is refused with ASRError.
        EXPECT_THROW(Tokenizer::fromJson(json), ASRError);
    }
    // Malformed JSON comes out as the JSON library's own parse error, and a missing file as
    // std::runtime_error.
    EXPECT_THROW(Tokenizer::fromJson("{"), nlohmann::json::parse_error);
    EXPECT_THROW(Tokenizer(std::filesystem::path("/nonexistent/vocab.json")), std::runtime_error);
}

}  // namespace
}  // namespace sonaveil::test::streaming
