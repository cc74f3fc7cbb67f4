// The end-of-utterance recogniser over scripted in-process models: windows, flushing, token
// times, the debounce, failure and reload behaviour, and its log-mel front end.
#include "sonaveil/streaming/StreamingEouAsrManager.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <future>
#include <numbers>
#include <thread>

#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/AudioMelSpectrogram.hpp"
#include "streaming/StreamingModelSets.hpp"
#include "streaming/StreamingTestModels.hpp"

namespace sonaveil::test::streaming {
namespace {

// Ids 5, 6 and 7 are the only ids with words; any other id, such as 42 below, has no entry.
const char* kVocab = R"({"5": "▁hello", "6": "▁world", "7": "▁again"})";

// Holds a recogniser on scripted in-process models. The encoder, decoder and joint share one call
// log with the test, which reads window indices and sets failure switches through it.
struct Eou {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::unique_ptr<StreamingEouAsrManager> manager;
    // The debounce is in milliseconds, 1280 by default. The encoder returns as many frames per
    // window as the chunk size's constants give.
    Eou(StreamingChunkSize size, Script script, int debounce = 1280, ModelOptions encoder = {}) {
        manager = std::make_unique<StreamingEouAsrManager>(platform::ml::ModelConfiguration{}, size,
                                                           debounce);
        manager->loadModels(
            {eouEncoder(std::move(script), constants(size).encoderFrames, log, encoder),
             rnntDecoderModel(log), eouJoint(log)},
            Tokenizer::fromJson(kVocab));
    }
    // Copies the window indices under the log's mutex, because the encoder records them from
    // whichever thread runs processBufferedAudio.
    std::vector<int> windows() {
        std::lock_guard lock(log->mutex);
        return log->encoderWindows;
    }
};

TEST(StreamingEouAsrManagerTest, CutsOverlappingWindows) {
    struct Case {
        StreamingChunkSize size;
        std::size_t samples;
        std::size_t windows;
        std::size_t left;
    };
    // For ms160 a window needs 2560 samples and each processed window drops 1280 from the buffer,
    // so 3840 samples make two windows and leave 1280. For ms320 the step is 10080 − 4960 = 5120.
    // For ms1280 two windows use all 40960 samples, so the step is 20480 and those windows cannot
    // overlap.
    for (const Case& c : {Case{StreamingChunkSize::ms160, 2559, 0, 2559},
                          Case{StreamingChunkSize::ms160, 2560, 1, 1280},
                          Case{StreamingChunkSize::ms160, 3840, 2, 1280},
                          Case{StreamingChunkSize::ms320, 10080, 1, 4960},
                          Case{StreamingChunkSize::ms320, 10080 + 5120, 2, 4960},
                          Case{StreamingChunkSize::ms1280, 40960, 2, 0}}) {
        SCOPED_TRACE(c.samples);
        Eou eou(c.size, {});
        eou.manager->appendSamples(std::vector<float>(c.samples, 0.0f));
        eou.manager->processBufferedAudio();
        EXPECT_EQ(eou.windows().size(), c.windows);
        EXPECT_EQ(eou.manager->bufferedSampleCount(), c.left);
    }
}

TEST(StreamingEouAsrManagerTest, TokensLandByCarriedCachesWithTheirTimes) {
    // Window 3, frame 1 at 160 ms: (3 x 2 + 1) x 40 = 280 ms.
    Eou eou(StreamingChunkSize::ms160, {{0, {{5}, {}}}, {3, {{}, {6}}}, {4, {{7}, {}}}});
    std::vector<std::string> partials;
    eou.manager->setPartialCallback([&](const std::string& text) {
        // Callbacks run outside the state lock, so reading the recogniser is fine.
        EXPECT_EQ(eou.manager->getPartialTranscript(), text);
        partials.push_back(text);
    });
    // 6 x 1280 = 7680 samples fit five windows, because the fifth ends at 4 x 1280 + 2560. Window
    // 4's "again" lands at (4 x 2 + 0) x 40 = 320 ms.
    eou.manager->appendSamples(std::vector<float>(1280 * 6, 0.0f));
    eou.manager->processBufferedAudio();
    EXPECT_EQ(eou.windows(), (std::vector<int>{0, 1, 2, 3, 4}));
    // Windows 1 and 2 add no token and raise no callback, so there are only three partials.
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world", "hello world again"}));
    EXPECT_EQ(eou.manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 280, 320}));
    EXPECT_EQ(eou.manager->getRawTokenStrings(),
              (std::vector<std::string>{"▁hello", "▁world", "▁again"}));
}

TEST(StreamingEouAsrManagerTest, WindowsWithoutEncoderFramesPassWithNothingToDecode) {
    auto log = std::make_shared<CallLog>();
    StreamingEouAsrManager manager(platform::ml::ModelConfiguration{}, StreamingChunkSize::ms160,
                                   1280);
    manager.loadModels({eouEncoder({}, 0, log), rnntDecoderModel(log), eouJoint(log)},
                       Tokenizer::fromJson(kVocab));
    // 3840 samples make two windows. With an encoder that returns no frames, both windows still
    // run and carry the caches on, but the decoder is never called.
    manager.appendSamples(std::vector<float>(3840, 0.0f));
    manager.processBufferedAudio();
    // processedChunks counts windows even when they produced nothing to decode.
    EXPECT_EQ(manager.processedChunks(), 2);
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->encoderWindows, (std::vector<int>{0, 1})) << "the caches were carried";
    }
    EXPECT_EQ(log->decoderRuns.load(), 0);
    EXPECT_EQ(manager.getPartialTranscript(), "");
}

TEST(StreamingEouAsrManagerTest, UnknownIdsShowAsPlaceholders) {
    Eou eou(StreamingChunkSize::ms160, {{0, {{5, 42}}}});
    eou.manager->appendSamples(std::vector<float>(2560, 0.0f));
    eou.manager->processBufferedAudio();
    // An id missing from the vocabulary keeps a placeholder in the raw token list but adds nothing
    // to the transcript.
    EXPECT_EQ(eou.manager->getRawTokenStrings(), (std::vector<std::string>{"▁hello", "<id:42>"}));
    EXPECT_EQ(eou.manager->getPartialTranscript(), "hello");
}

TEST(StreamingEouAsrManagerTest, FinishRecognisesEverythingBuffered) {
    // 100 samples: one window of 100 samples and 2460 zeros.
    {
        Eou eou(StreamingChunkSize::ms160, {{0, {{5}}}});
        // 100 samples are short of one 2560-sample window, so only finish processes them, padded
        // with zeros.
        eou.manager->appendSamples(std::vector<float>(100, 0.0f));
        EXPECT_EQ(eou.manager->finish(), "hello");
        EXPECT_EQ(eou.windows(), std::vector<int>{0});
        EXPECT_EQ(eou.manager->bufferedSampleCount(), 0u);
        // finish clears the buffer and the partial transcript, so a second finish has nothing to
        // return.
        EXPECT_EQ(eou.manager->getPartialTranscript(), "");
        EXPECT_EQ(eou.manager->finish(), "");
    }
    // Samples never processed: whole windows first, then the rest padded.
    {
        Eou eou(StreamingChunkSize::ms160, {{0, {{5}}}, {1, {{6}}}, {2, {{7}}}});
        // 4140 samples: windows 0 and 1 are whole. After their two 1280-sample steps, 1580 samples
        // remain, and finish pads them into window 2.
        eou.manager->appendSamples(std::vector<float>(2560 + 1280 + 300, 0.0f));
        EXPECT_EQ(eou.manager->finish(), "hello world again");
        EXPECT_EQ(eou.windows(), (std::vector<int>{0, 1, 2}));
    }
}

TEST(StreamingEouAsrManagerTest, EndOfUtteranceIsDebounced) {
    // 17 end-of-utterance-only windows confirm at 1280 ms; a second run confirms nothing.
    Script script;
    script[0] = {{5}, {}};
    // 1024 is scripted as the end-of-utterance symbol, and windows 1 to 17 carry only it.
    for (int w = 1; w <= 17; ++w) script[w] = {{1024}};
    script[18] = {{6}, {}};
    for (int w = 19; w <= 40; ++w) script[w] = {{1024}};
    Eou eou(StreamingChunkSize::ms160, script);
    std::vector<std::string> ends;
    eou.manager->setEouCallback([&](const std::string& text) { ends.push_back(text); });

    // 17 x 1280 = 21760 samples fit 16 windows, because the 16th ends exactly at 15 x 1280 + 2560.
    eou.manager->appendSamples(std::vector<float>(1280 * 17, 0.0f));
    eou.manager->processBufferedAudio();  // windows 0-15
    EXPECT_FALSE(eou.manager->eouDetected());
    eou.manager->appendSamples(std::vector<float>(1280, 0.0f));
    eou.manager->processBufferedAudio();  // window 16: the 16th such window
    EXPECT_FALSE(eou.manager->eouDetected());
    eou.manager->appendSamples(std::vector<float>(1280, 0.0f));
    eou.manager->processBufferedAudio();  // window 17: the 17th
    // Windows step 80 ms (1280 samples at 16 kHz). The 16 steps from window 1 to window 17 make
    // 1280 ms, the debounce, while window 16 is one step short.
    EXPECT_TRUE(eou.manager->eouDetected());
    EXPECT_EQ(ends, std::vector<std::string>{"hello"});
    // The recorded time is 18 x 80 = 1440 ms, where window 17's step ends.
    EXPECT_EQ(eou.manager->getEouTimestampsMs(), std::vector<std::int64_t>{18 * 80});

    // 23 more steps run windows 18 to 40. Window 18's "world" extends the partial, but the
    // end-of-utterance windows after it raise no second callback before a reset.
    eou.manager->appendSamples(std::vector<float>(1280 * 23, 0.0f));
    eou.manager->processBufferedAudio();
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(eou.manager->getPartialTranscript(), "hello world");

    eou.manager->reset();
    // A second reset leaves the same cleared state as the first.
    eou.manager->reset();
    EXPECT_FALSE(eou.manager->eouDetected());
    EXPECT_EQ(eou.manager->getPartialTranscript(), "");
    EXPECT_TRUE(eou.manager->getEouTimestampsMs().empty());
    // Models and callbacks stay: the stream restarts at window 0 and can confirm again.
    eou.manager->appendSamples(std::vector<float>(1280 * 19, 0.0f));
    eou.manager->processBufferedAudio();
    EXPECT_EQ(ends, (std::vector<std::string>{"hello", "hello"}));
}

TEST(StreamingEouAsrManagerTest, ZeroDebounceConfirmsAtOnceButNotAfterTokens) {
    Eou eou(StreamingChunkSize::ms160, {{0, {{5, 1024}}}, {1, {{1024}}}}, 0);
    int ends = 0;
    eou.manager->setEouCallback([&](const std::string&) { ++ends; });
    eou.manager->appendSamples(std::vector<float>(2560, 0.0f));
    eou.manager->processBufferedAudio();  // tokens with the end token: no candidate
    EXPECT_EQ(ends, 0);
    eou.manager->appendSamples(std::vector<float>(1280, 0.0f));
    // Window 1 holds only the end symbol, so with no debounce it confirms at once, timed at 2 x 80
    // = 160 ms where its step ends.
    eou.manager->processBufferedAudio();
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(eou.manager->getEouTimestampsMs(), std::vector<std::int64_t>{160});
}

TEST(StreamingEouAsrManagerTest, AFailedWindowChangesNothingAndIsRetriedOnce) {
    Eou eou(StreamingChunkSize::ms160, {{0, {{5}}}, {1, {{6}}}});
    eou.manager->appendSamples(std::vector<float>(2560, 0.0f));
    eou.manager->processBufferedAudio();
    eou.manager->appendSamples(std::vector<float>(1280, 0.0f));
    eou.log->failNextEncoder = true;
    EXPECT_THROW(eou.manager->processBufferedAudio(), std::runtime_error);
    // The buffer keeps its 2560 samples (1280 left over plus 1280 appended) and the window count
    // stays at 1. The failed window left no trace.
    EXPECT_EQ(eou.manager->bufferedSampleCount(), 2560u);
    EXPECT_EQ(eou.manager->processedChunks(), 1);
    // The retry runs window 1 and decodes "world" after the earlier "hello".
    eou.manager->processBufferedAudio();
    EXPECT_EQ(eou.windows(), (std::vector<int>{0, 1}));
    EXPECT_EQ(eou.manager->getPartialTranscript(), "hello world");
}

TEST(StreamingEouAsrManagerTest, AMissingEncoderOutputKeepsTheCaches) {
    // The encoder returns its next cache but no frames once: the window fails by name, and
    // the retry still runs as window 0.
    Eou eou(StreamingChunkSize::ms160, {{0, {{5}}}});
    eou.log->dropOnce = {"encoded_output"};
    eou.manager->appendSamples(std::vector<float>(2560, 0.0f));
    try {
        eou.manager->processBufferedAudio();
        FAIL() << "no error";
    } catch (const ASRError& error) {
        // The error is an ASRError whose message names the missing encoder output.
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: Missing encoder output");
    }
    eou.manager->processBufferedAudio();
    // Both calls logged window 0, so the failed call did not keep the advanced cache length.
    EXPECT_EQ(eou.windows(), (std::vector<int>{0, 0}));
    EXPECT_EQ(eou.manager->getPartialTranscript(), "hello");
}

TEST(StreamingEouAsrManagerTest, NotLoadedAndNames) {
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms320);
    // The name shows the window length: an ms320 window is 10080 samples, 630 ms at 16 kHz, and an
    // ms160 window is 2560 samples, 160 ms.
    EXPECT_EQ(manager.displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(manager.getPartialTranscript(), "");
    // Without loaded models finish returns an empty string, while processChunk throws
    // notInitialized.
    EXPECT_EQ(manager.finish(), "");
    try {
        manager.processChunk(std::vector<float>(10080, 0.0f));
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    EXPECT_EQ(StreamingEouAsrManager({}, StreamingChunkSize::ms160).displayName(),
              "Parakeet EOU 120M (160ms)");
    EXPECT_EQ(StreamingEouAsrManager::defaultModelsDirectory().filename(),
              "parakeet-eou-streaming");
}

TEST(StreamingEouAsrManagerTest, AppendSilenceRefusesNonsense) {
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160);
    manager.appendSilence(0.1);
    // 0.1 s at 16 kHz is 1600 samples.
    EXPECT_EQ(manager.bufferedSampleCount(), 1600u);
    // Negative, NaN, infinite and huge durations throw invalid_argument. The count after the loop
    // shows none of them changed the buffer.
    for (const double bad : {-1.0, std::nan(""), double(INFINITY), 1e12}) {
        EXPECT_THROW(manager.appendSilence(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(manager.bufferedSampleCount(), 1600u);
}

TEST(StreamingEouAsrManagerTest, AFailedLoadKeepsTheLoadedSet) {
    Eou eou(StreamingChunkSize::ms160, {{0, {{5}}}});
    // A folder whose encoder loads (scripting "again") but whose decoder is missing.
    const auto dir = std::filesystem::temp_directory_path() / "eou-partial-load-test";
    std::filesystem::remove_all(dir);
    // The folder's encoder would script "again" for window 0, which tells its set apart from the
    // fixture's "hello".
    writeEouModelSet(dir, {{7, 1026}}, R"({"7": "▁again"})");
    std::filesystem::remove_all(dir / "decoder.mlmodelc");
    // Loading a folder without decoder.mlmodelc throws. The next window still decodes "hello", so
    // the earlier in-memory set stayed in use.
    EXPECT_THROW(eou.manager->loadModels(dir), std::exception);
    std::filesystem::remove_all(dir);
    eou.manager->appendSamples(std::vector<float>(2560, 0.0f));
    eou.manager->processBufferedAudio();
    EXPECT_EQ(eou.manager->getPartialTranscript(), "hello");
}

TEST(StreamingEouAsrManagerTest, AppendingDuringProcessingNeverWaitsAndLosesNothing) {
    Script script;
    // Odd windows script "hello" and even ones "world", so every window yields a token.
    for (int w = 0; w < 200; ++w) script[w] = {{w % 2 ? 5 : 6}};
    Eou eou(StreamingChunkSize::ms160, script);
    // 200 appends of 1280 samples, 256000 in all, fit 199 windows, because the 199th ends at 198 x
    // 1280 + 2560.
    std::jthread producer([&] {
        for (int i = 0; i < 200; ++i) eou.manager->appendSamples(std::vector<float>(1280, 0.0f));
    });
    // The loop stops once 199 windows have run or after 400 passes. A final pass after join
    // handles anything still buffered.
    for (int i = 0; i < 400 && eou.windows().size() < 199; ++i) {
        eou.manager->processBufferedAudio();
        std::this_thread::yield();
    }
    producer.join();
    eou.manager->processBufferedAudio();
    std::vector<int> expected(199);
    for (int w = 0; w < 199; ++w) expected[static_cast<std::size_t>(w)] = w;
    // The windows ran in order with none skipped or repeated, so no appended samples were lost.
    EXPECT_EQ(eou.windows(), expected);
}

TEST(StreamingEouAsrManagerTest, AppendingDoesNotWaitForAWindowInFlight) {
    // The encoder holds its window until the test lets it go; an append meanwhile returns.
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto inner = eouEncoder({{0, {{5}}}}, 2);
    auto first = std::make_shared<std::atomic<bool>>(true);
    // Wraps the scripted encoder. Only the first call signals that it has entered and then blocks
    // until released; later calls pass straight through.
    auto blocking = platform::ml::CallableModel::make(
        {}, [=](const FeatureProvider& in, platform::ml::ModelState*) {
            if (first->exchange(false)) {
                entered->set_value();
                released.wait();
            }
            Model::Features out;
            const auto result = inner->prediction(in);
            // Copies every output feature of the wrapped model into the answer.
            for (const auto& name : result->featureNames()) out[name] = *result->featureValue(name);
            return out;
        });
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160);
    manager.loadModels({blocking, rnntDecoderModel(), eouJoint()}, Tokenizer::fromJson(kVocab));
    manager.appendSamples(std::vector<float>(2560, 0.0f));
    // The worker starts window 0 and blocks inside its encoder call.
    std::jthread worker([&] { manager.processBufferedAudio(); });
    entered->get_future().wait();
    auto append = std::async(std::launch::async,
                             [&] { manager.appendSamples(std::vector<float>(1280, 0.0f)); });
    // Generous: a correct append returns at once; one that waited for the window never would.
    const bool returned = append.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The release comes after the timed wait, so the worker finishes and the test ends even if the
    // append had blocked.
    release->set_value();
    worker.join();
    EXPECT_TRUE(returned);
    // The appended samples made a second window, processed by the same call.
    EXPECT_EQ(manager.processedChunks(), 2);
    EXPECT_EQ(manager.bufferedSampleCount(), 1280u);
    EXPECT_EQ(manager.getPartialTranscript(), "hello");
}

TEST(StreamingEouAsrManagerTest, DumpsTheFeaturesOfEveryWindow) {
    // With the fourth argument true, dumpDebugFeatures writes the mel features of every processed
    // window.
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, true);
    manager.loadModels({eouEncoder({}, 2), rnntDecoderModel(), eouJoint()},
                       Tokenizer::fromJson(kVocab));
    manager.appendSamples(std::vector<float>(3840, 0.25f));
    manager.processBufferedAudio();
    const auto file = std::filesystem::temp_directory_path() / "eou-debug-features-test.json";
    manager.dumpDebugFeatures(file);
    std::ifstream in(file);
    const auto json = nlohmann::json::parse(in);
    std::filesystem::remove(file);
    // 3840 samples make two windows of 128 bands x 17 frames, so 2 x 128 x 17 = 4352 values.
    EXPECT_EQ(json["count"], 2 * 128 * 17);
    EXPECT_EQ(json["mel_features"].size(), 2u * 128 * 17);
}

// One mel value computed straight from the definition: pre-emphasis, centre padding, a
// symmetric 400-point Hann window at offset 56 of a 512 frame, a plain DFT, Slaney filters.
double directMel(const std::vector<float>& x, int band, int frame) {
    const std::size_t n = x.size();
    // 256 zeros pad each side, so frame f's 512-point span is centred on input sample 160 f.
    std::vector<double> y(n + 512, 0.0);
    // Pre-emphasis: y = x[i] − 0.97 x[i − 1], with the first sample unchanged.
    for (std::size_t i = 0; i < n; ++i) y[256 + i] = x[i] - (i ? 0.97 * x[i - 1] : 0.0);
    std::vector<double> buf(512, 0.0);
    // Dividing by 399 gives the symmetric Hann form. Offsets 56 to 455 centre the window in the
    // frame, with (512 − 400) / 2 = 56 zeros on each side.
    for (int k = 0; k < 400; ++k) {
        const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * k / 399.0));
        const std::size_t idx = static_cast<std::size_t>(160 * frame + 56 + k);
        // Positions past the padded end stay zero.
        if (idx < y.size()) buf[static_cast<std::size_t>(56 + k)] = y[idx] * w;
    }
    const auto filters = AudioMelSpectrogram::makeMelFilterbank(512, 128, 16000, 0, 8000);
    double energy = 0;
    // Bins 0 to 256 are the 257 non-negative frequencies of a 512-point DFT. Each bin's power is
    // weighted by the band's filter.
    for (int bin = 0; bin <= 256; ++bin) {
        double re = 0;
        double im = 0;
        for (int t = 0; t < 512; ++t) {
            re += buf[static_cast<std::size_t>(t)] * std::cos(2 * std::numbers::pi * bin * t / 512);
            im -= buf[static_cast<std::size_t>(t)] * std::sin(2 * std::numbers::pi * bin * t / 512);
        }
        energy += filters[static_cast<std::size_t>(band)][static_cast<std::size_t>(bin)] *
                  (re * re + im * im);
    }
    // The small constant keeps the log finite when a band has no energy.
    return std::log(energy + 5.9604645e-8);
}

TEST(StreamingEouAsrManagerTest, MelMatchesADirectComputation) {
    for (const StreamingChunkSize size : allStreamingChunkSizes()) {
        const auto& k = constants(size);
        SCOPED_TRACE(k.windowMs);
        std::vector<float> x(static_cast<std::size_t>(k.chunkSamples));
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)) +
                                      0.1 * std::sin(0.9 * static_cast<double>(i)));
        }
        StreamingEouAsrManager manager({}, size);
        // computeMel takes one chunk of samples and returns values band by band, indexed band x
        // melFrames + frame.
        const auto mel = manager.computeMel(x);
        EXPECT_EQ(mel.validFrames, k.melFrames);
        EXPECT_EQ(mel.timeFrames, k.melFrames);
        ASSERT_EQ(mel.values.size(), static_cast<std::size_t>(128 * k.melFrames));
        for (const auto& [band, frame] :
             {std::pair{3, 0}, {40, k.melFrames / 2}, {100, k.melFrames - 1}}) {
            EXPECT_NEAR(mel.values[static_cast<std::size_t>(band * k.melFrames + frame)],
                        directMel(x, band, frame), 1e-2)
                << band << "/" << frame;
        }
    }
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160);
    // Empty input still yields one frame of 128 values, with no valid frames.
    const auto empty = manager.computeMel({});
    EXPECT_EQ(empty.validFrames, 0);
    EXPECT_EQ(empty.timeFrames, 1);
    EXPECT_EQ(empty.values.size(), 128u);
}

}  // namespace
}  // namespace sonaveil::test::streaming
