/*
 * Drives Qwen3StreamingManager with recognisers that subclass Qwen3AsrManager and override
 * transcribe. RecordingRecogniser records every pass and can be told to fail once. HeldRecogniser
 * parks its first pass on a promise, so the test can reset, finish or add audio from another
 * thread while that pass is in flight. The tests show the default settings at 16 kHz: a pass runs
 * once 2 s of new audio has arrived, each pass reads the whole buffer, and the buffer is cut to 30
 * s. The end-to-end tests run the real Qwen3AsrManager over the synthetic models.
 */
#include "sonaveil/llm_asr/qwen3/Qwen3StreamingManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "asr/support/SyntheticParakeet.hpp"
#include "llm_asr/qwen3/support/SyntheticQwen3.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrManager.hpp"

namespace sonaveil {
namespace {

using ::testing::ElementsAre;

// Records every pass and answers "pass N"; fails the passes it is told to.
class RecordingRecogniser : public Qwen3AsrManager {
  public:
    // Each call records its sample count and language, using "-" when none is given, and checks
    // that the streaming manager always asks for 512 new tokens.
    std::string transcribe(std::span<const float> samples,
                           const std::optional<std::string>& language, int maxNewTokens) override {
        lengths.push_back(samples.size());
        languages.push_back(language.value_or("-"));
        EXPECT_EQ(maxNewTokens, 512);
        // The failure happens after the recording, so a failed pass still counts in lengths and in
        // the N of later answers.
        if (failNext) {
            failNext = false;
            throw Qwen3AsrError::generationFailed("scripted failure");
        }
        // For example, a failed first pass followed by a successful one answers "pass 2".
        return "pass " + std::to_string(lengths.size());
    }
    std::vector<std::size_t> lengths;
    std::vector<std::string> languages;
    bool failNext = false;
};

// Answers "pass N" in the order passes arrive; the first pass waits until the test lets it go.
class HeldRecogniser : public Qwen3AsrManager {
  public:
    std::string transcribe(std::span<const float>, const std::optional<std::string>&,
                           int) override {
        // passes_ is atomic because passes arrive from the test thread and from std::async
        // threads.
        const int pass = ++passes_;
        if (pass == 1) {
            // The test waits on entered, so its own step is sure to overlap this pass; the pass
            // then blocks until release is set.
            entered.set_value();
            released_.wait();
        }
        return "pass " + std::to_string(pass);
    }
    std::promise<void> entered;
    std::promise<void> release;

  private:
    // Initialising this member from release depends on release being declared first, so that it is
    // constructed before this line runs.
    std::shared_future<void> released_ = release.get_future().share();
    std::atomic<int> passes_ = 0;
};

// Returns s seconds of a constant 0.01 signal at 16 kHz. For example, 0.5 s gives 8000 samples and
// 2 s gives 32000.
std::vector<float> seconds(double s) {
    return std::vector<float>(static_cast<std::size_t>(s * 16000), 0.01f);
}

// Eight blocks of 0.5 s bring passes at blocks 4 and 8, each after 2 s of new audio. Each pass
// reads the whole buffer, 32000 and then 64000 samples, and reports the duration buffered so far.
TEST(Qwen3StreamingManager, PassesRunWhenEnoughAudioHasArrived) {
    auto recogniser = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    std::vector<int> passBlocks;
    for (int block = 1; block <= 8; ++block) {
        const auto result = streaming.addAudio(seconds(0.5));
        if (!result) continue;
        passBlocks.push_back(block);
        EXPECT_FALSE(result->isFinal);
        EXPECT_DOUBLE_EQ(result->audioDuration, block * 0.5);
    }
    EXPECT_THAT(passBlocks, ElementsAre(4, 8));
    EXPECT_THAT(recogniser->lengths, ElementsAre(32000, 64000));
    EXPECT_EQ(streaming.currentTranscript(), "pass 2");
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 4.0);

    // One block of 2 s passes at once; the language goes by its English name.
    auto other = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager single(other);
    // The fields are set positionally. With 2.0 in the second field, a single 2 s block is enough
    // for a pass.
    single.configure({1.0, 2.0, 30.0, Qwen3AsrConfig::Language::german});
    EXPECT_TRUE(single.addAudio(seconds(2.0)).has_value());
    EXPECT_THAT(other->languages, ElementsAre("German"));
}

TEST(Qwen3StreamingManager, TheBufferIsCutToTheLongestDuration) {
    auto recogniser = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    // 31 s arrives in one block; the pass sees 480000 samples, 30 s * 16000, and reports 30 s.
    const auto result = streaming.addAudio(seconds(31.0));
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(recogniser->lengths, ElementsAre(480000));
    EXPECT_DOUBLE_EQ(result->audioDuration, 30.0);

    // A buffer that grew without a pass is cut before the last pass too.
    Qwen3StreamingManager rare(recogniser, {1.0, 1000.0, 30.0, std::nullopt});
    rare.addAudio(seconds(40.0));
    const auto final = rare.finish();
    EXPECT_THAT(recogniser->lengths, ElementsAre(480000, 480000));
    EXPECT_DOUBLE_EQ(final.audioDuration, 30.0);
    EXPECT_EQ(final.transcript, "pass 2");
}

TEST(Qwen3StreamingManager, FinishRunsALastPassOnlyForNewAudio) {
    auto recogniser = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    streaming.addAudio(seconds(2.0));
    // No audio arrived after the pass at 2 s, so finish reuses "pass 1" without calling the
    // recogniser, then clears the transcript and the duration.
    auto final = streaming.finish();
    EXPECT_EQ(final.transcript, "pass 1");
    EXPECT_TRUE(final.isFinal);
    EXPECT_DOUBLE_EQ(final.audioDuration, 2.0);
    EXPECT_EQ(recogniser->lengths.size(), 1u);
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_EQ(streaming.currentAudioDuration(), 0.0);

    EXPECT_FALSE(streaming.addAudio(seconds(0.5)).has_value());
    // After 0.5 s alone, finish returns an empty transcript without a pass.
    final = streaming.finish();
    EXPECT_EQ(final.transcript, "");
    EXPECT_EQ(recogniser->lengths.size(), 1u);

    streaming.addAudio(seconds(2.0));
    streaming.addAudio(seconds(1.0));
    // The 2 s block runs pass 2 on 32000 samples; the 1 s after it is new, so finish runs pass 3
    // on all 48000.
    EXPECT_EQ(streaming.finish().transcript, "pass 3");
    EXPECT_THAT(recogniser->lengths, ElementsAre(32000, 32000, 48000));
}

TEST(Qwen3StreamingManager, AFailedPassKeepsTheAudioForTheNextCall) {
    auto recogniser = std::make_shared<RecordingRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    recogniser->failNext = true;
    // The failed pass leaves its 2 s in the buffer and still counts as new audio, so the next 0.5
    // s triggers a pass at once over 40000 samples.
    EXPECT_THROW(streaming.addAudio(seconds(2.0)), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 2.0);
    const auto result = streaming.addAudio(seconds(0.5));
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(recogniser->lengths, ElementsAre(32000, 40000));

    recogniser->failNext = true;
    streaming.addAudio(seconds(0.5));
    // A failed finish also keeps the buffer: 2.5 s plus this 0.5 s gives 3.0 s.
    EXPECT_THROW(streaming.finish(), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 3.0);

    // A negative first field and a NaN longest duration are both rejected with
    // std::invalid_argument.
    EXPECT_THROW(streaming.configure({-1.0, 2.0, 30.0, std::nullopt}), std::invalid_argument);
    EXPECT_THROW(streaming.configure({1.0, 2.0, std::nan(""), std::nullopt}),
                 std::invalid_argument);
}

// In each case, a pass over 2 s is held inside the recogniser on an async thread while step runs.
// Once released, that pass must return nothing, and the manager's transcript and duration must be
// the ones step left behind.
TEST(Qwen3StreamingManager, APassOvertakenByAResetOrANewerPassPublishesNothing) {
    struct Case {
        const char* meanwhile;
        std::function<void(Qwen3StreamingManager&)> step;
        std::string transcript;
        double audioSeconds;
        std::function<void(Qwen3StreamingManager&)> then;
    } const cases[] = {
        {"reset and new audio",
         [](Qwen3StreamingManager& s) {
             s.reset();
             EXPECT_FALSE(s.addAudio(seconds(0.5)));
         },
         "", 0.5,
         // The new stream's count of new audio is its own: 2 s of it make a pass.
         [](Qwen3StreamingManager& s) {
             // HeldRecogniser counts every call, so this pass of the new stream answers "pass 2"
             // even though the held pass never published.
             const auto result = s.addAudio(seconds(1.5));
             ASSERT_TRUE(result);
             EXPECT_EQ(result->transcript, "pass 2");
             EXPECT_DOUBLE_EQ(result->audioDuration, 2.0);
         }},
        {"a newer pass",
         [](Qwen3StreamingManager& s) {
             // The newer pass runs over the 4 s buffer while pass 1 is still held, so its answer
             // and its duration are the ones that stay.
             const auto result = s.addAudio(seconds(2.0));
             ASSERT_TRUE(result);
             EXPECT_EQ(result->transcript, "pass 2");
         },
         "pass 2",
         4.0,
         {}},
        {"finish",
         [](Qwen3StreamingManager& s) {
             // finish runs its own pass over the 2 s while pass 1 is held, then clears the stream,
             // which leaves an empty transcript and 0 s.
             const auto final = s.finish();
             EXPECT_EQ(final.transcript, "pass 2");
             EXPECT_DOUBLE_EQ(final.audioDuration, 2.0);
         },
         "",
         0.0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        auto recogniser = std::make_shared<HeldRecogniser>();
        Qwen3StreamingManager streaming(recogniser);
        // std::launch::async forces a separate thread. The lambda captures streaming by reference,
        // which holds because held.get() returns before streaming leaves scope.
        auto held =
            std::async(std::launch::async, [&] { return streaming.addAudio(seconds(2.0)); });
        recogniser->entered.get_future().wait();
        c.step(streaming);
        // Release only after step, so step has fully overtaken the held pass.
        recogniser->release.set_value();
        EXPECT_FALSE(held.get()) << "the overtaken pass reported a result";
        EXPECT_EQ(streaming.currentTranscript(), c.transcript);
        EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), c.audioSeconds);
        if (c.then) c.then(streaming);
    }
}

TEST(Qwen3StreamingManager, AFinishOvertakenByAResetLeavesTheNextStreamAlone) {
    auto recogniser = std::make_shared<HeldRecogniser>();
    Qwen3StreamingManager streaming(recogniser);
    // 1.5 s is below the 2 s needed for a pass, so the pass inside finish is the first call into
    // HeldRecogniser and is the one that is held.
    EXPECT_FALSE(streaming.addAudio(seconds(1.5)));
    auto held = std::async(std::launch::async, [&] { return streaming.finish(); });
    recogniser->entered.get_future().wait();
    streaming.reset();
    EXPECT_FALSE(streaming.addAudio(seconds(0.5)));
    recogniser->release.set_value();
    // The finish still answers for the audio it had; the next stream keeps its own.
    const auto final = held.get();
    EXPECT_EQ(final.transcript, "pass 1");
    EXPECT_DOUBLE_EQ(final.audioDuration, 1.5);
    EXPECT_TRUE(final.isFinal);
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 0.5);
}

// The whole path: 3 s in half-second blocks through the synthetic models.
TEST(Qwen3StreamingEndToEnd, BlocksBecomeTheScriptedTranscript) {
    // Feeds 3 s of seeded noise in 8000-sample blocks, 0.5 s each. The pass at 2 s answers two
    // words and the final pass over 3 s answers three, one word per second of audio in this setup.
    test::TempDir dir;
    auto recogniser = std::make_shared<Qwen3AsrManager>();
    recogniser->setModels(test::inProcessModels(dir.path()));
    Qwen3StreamingManager streaming(recogniser);
    std::vector<std::string> updates;
    const std::vector<float> audio = test::noise(48000, 3);
    for (std::size_t start = 0; start < audio.size(); start += 8000) {
        const auto result = streaming.addAudio(std::span(audio).subspan(start, 8000));
        if (result) updates.push_back(result->transcript);
    }
    EXPECT_THAT(updates, ElementsAre("alpha bravo"));
    const auto final = streaming.finish();
    EXPECT_TRUE(final.isFinal);
    EXPECT_EQ(final.transcript, "alpha bravo charlie");
    EXPECT_DOUBLE_EQ(final.audioDuration, 3.0);

    // 40 s without a pass would not fit the decoder's cache: the last pass is cut to 30 s.
    Qwen3StreamingManager rare(recogniser, {1.0, 1000.0, 30.0, std::nullopt});
    rare.addAudio(std::vector<float>(640000, 0.05f));
    EXPECT_DOUBLE_EQ(rare.finish().audioDuration, 30.0);
}

TEST(Qwen3StreamingEndToEnd, ReadsDoNotWaitForAPassInFlight) {
    // The decoder holds the second pass until the test lets it go.
    test::TempDir dir;
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // The counter is atomic and shared between the copies of the script, so only the second
    // prefill across all passes blocks.
    auto prefills = std::make_shared<std::atomic<int>>(0);
    // The script captures its promises, future and counter by value, so each copy keeps them alive
    // for as long as the decoder holds it.
    test::DecoderScript holdSecond = [=,
                                      words = test::wordsPerChunk()](const test::PromptSeen& seen) {
        // fetch_add returns the old count, which is 1 only for the second prefill.
        if (prefills->fetch_add(1) == 1) {
            entered->set_value();
            released.wait();
        }
        return words(seen);
    };
    auto recogniser = std::make_shared<Qwen3AsrManager>();
    recogniser->setModels(test::inProcessModels(dir.path(), nullptr, holdSecond));
    Qwen3StreamingManager streaming(recogniser);
    const std::vector<float> audio = test::noise(64000, 3);
    // The first 2 s reaches the threshold and runs a pass that is not held.
    const auto first = streaming.addAudio(std::span(audio).first(32000));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->transcript, "alpha bravo");

    auto pass = std::async(std::launch::async,
                           [&] { return streaming.addAudio(std::span(audio).subspan(32000)); });
    // From here on, the second pass is stuck inside the decoder's prefill.
    entered->get_future().wait();
    // The 4 s duration shows that the added audio counts while the transcript is still that of the
    // finished pass.
    auto read = std::async(std::launch::async, [&] {
        return std::pair(streaming.currentTranscript(), streaming.currentAudioDuration());
    });
    // Generous: a read that does not wait returns at once; one that waits for the pass never would.
    const bool returned = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Release before pass.get, so a read that did wait could still finish and the test does not
    // hang.
    release->set_value();
    const auto second = pass.get();
    EXPECT_TRUE(returned) << "currentTranscript() waited for the pass";
    EXPECT_EQ(read.get(), std::pair(std::string("alpha bravo"), 4.0));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->transcript, "alpha bravo charlie delta");
    EXPECT_EQ(streaming.currentTranscript(), "alpha bravo charlie delta");
}

}  // namespace
}  // namespace sonaveil
