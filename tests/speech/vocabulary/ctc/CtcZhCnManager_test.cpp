// The Mandarin CTC recogniser over in-process models whose frame winners come from the audio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "vocabulary/ctc/CtcTestModels.hpp"

namespace sonaveil::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Id 12 is an ideographic space, a piece that decodes to whitespace only.
const ParakeetModelSet::Vocabulary kVocabulary = {
    {5, "\u2581\u4f60"}, {9, "\u597d"}, {11, "\u2581ok"}, {12, "\u3000"}};

TEST(CtcZhCnManagerTest, GreedyDecodingOfFrameWinners) {
    // 60 is the model's input in samples, six 10-sample frames; 16000 is the sample rate.
    CtcZhCnManager manager(makeZhCnModels(kVocabulary), 60, 16000);
    struct Case {
        std::vector<int> winners;
        std::string text;
    };
    // The first case keeps the blank-separated 5s apart and collapses the 9s; the second is all
    // blanks; in the third, 42 has no piece and the trailing space piece is trimmed.
    const std::vector<Case> cases = {
        {{5, 5, 7000, 5, 9, 9}, "\u4f60 \u4f60\u597d"},  // ids 5, 5, 9
        {{7000, 7000}, ""},
        {{5, 9, 11, 7000, 42, 12}, "\u4f60\u597d ok"},  // 42 has no piece; U+3000 is trimmed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(manager.transcribe(zhAudio(c.winners)), c.text);
    }
}

TEST(CtcZhCnManagerTest, AudioIsFittedToTheModelInput) {
    auto calls = std::make_shared<ZhCnCalls>();
    // 20 samples a second makes the cut easy to read in seconds.
    CtcZhCnManager manager(makeZhCnModels(kVocabulary, {}, calls), 60, 20);
    hubtest::RecordingLog::shared()->clear();

    // The 10-sample audio in the shape error below still yields 6 frames, so the signal is padded
    // to the 60-sample input; the empty audio gives zero-valued frames, whose id 0 has no piece,
    // while the recorded length stays 0.
    EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");  // zeros: id 0 has no piece
    // A given length of 50 passes through, while 500 is capped at the 60-sample input.
    manager.transcribe(zhAudio({5}), 50);
    manager.transcribe(zhAudio({5}), 500);
    // 8 frames of audio: only the first 6 fit, and the cut is said.
    EXPECT_EQ(manager.transcribe(zhAudio({5, 9, 5, 9, 5, 9, 11, 11})),
              "\u4f60\u597d \u4f60\u597d \u4f60\u597d");
    EXPECT_THAT(calls->audioLengths, ElementsAre(0, 50, 60, 60));
    EXPECT_THAT(
        hubtest::RecordingLog::shared()->messages("CtcZhCnManager"),
        Contains("Audio is 4.00 s long; transcribing the first 3.00 s and dropping 1.00 s"));
}

// Each option removes or reshapes one model output, and the ASRError text must name that output.
TEST(CtcZhCnManagerTest, MissingOrMisshapenOutputsNameTheOutput) {
    struct Case {
        ZhCnModelOptions options;
        std::string description;
    };
    ZhCnModelOptions noMel, noLength, noEncoded, noLogits, flat;
    noMel.dropMel = true;
    noLength.dropMelLength = true;
    noEncoded.dropEncoderOutput = true;
    noLogits.dropLogits = true;
    flat.flatLogits = true;
    const std::string prefix = "ASR processing failed: ";
    const std::vector<Case> cases = {
        {noMel, prefix + "Failed to extract mel or mel_length from preprocessor output"},
        {noLength, prefix + "Failed to extract mel or mel_length from preprocessor output"},
        {noEncoded, prefix + "Failed to extract encoder_output from encoder"},
        {noLogits, prefix + "Failed to extract ctc_logits from decoder"},
        {flat, prefix + "Decoder output ctc_logits has shape [6, 7001], expected [batch, frames, "
                        "vocabulary]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // A fresh manager for each case, so the models carry only that case's options.
        CtcZhCnManager manager(makeZhCnModels(kVocabulary, c.options), 60, 16000);
        try {
            manager.transcribe(zhAudio({5}));
            ADD_FAILURE() << "transcribed";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), c.description);
        }
    }
}

}  // namespace
}  // namespace sonaveil::test
