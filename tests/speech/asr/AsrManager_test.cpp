/*
 * Tests AsrManager on in-process synthetic Parakeet models: availability and re-initialisation,
 * one-window transcription with token timings, decoding rules per model version, assembly of the
 * encoder's inputs and checks on its outputs, padding of audio to whole encoder frames, decoder
 * state carried between calls, concurrent use of one manager, progress reporting for long audio,
 * and transcription from a file. inProcessSet assembles a model set from the synthetic
 * preprocessor, encoder, decoder and joint; spying wraps a model so a test can record its inputs;
 * errorKind reduces an expected ASRError to its kind. Frames are 1280 samples, 0.08 s at 16 kHz.
 */
#include "sonaveil/asr/AsrManager.hpp"

#include <gtest/gtest.h>

#include <audiofile/AudioFileWriter.hpp>
#include <functional>
#include <thread>

#include "asr/support/SyntheticParakeet.hpp"
#include "foundation/audio_test_support.hpp"
#include "ml/CallableModel.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "sonaveil/asr/ASRError.hpp"
#include "sonaveil/foundation/MLArrayCache.hpp"

namespace sonaveil::test {
namespace {

namespace fs = std::filesystem;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArrayDataType;

// The word-start mark of the vocabulary, which text conversion turns into a space (the token "
// world" below).
const std::string kMark = "\xE2\x96\x81";
// Blank id of the v3 models, equal to TdtConfig's default blankId; v2 decodes with 1024 instead.
constexpr int kBlankV3 = 8192;

// Token ids 5, 6 and 7 spell "hello world"; the synthetic models emit these ids.
const AsrModels::Vocabulary kVocabulary = {{5, kMark + "hel"}, {6, "lo"}, {7, kMark + "world"}};

// A model that records what it was given and otherwise behaves like inner.
std::shared_ptr<Model> spying(std::shared_ptr<Model> inner,
                              std::function<void(const FeatureProvider&)> spy) {
    // The spy runs before the inner prediction, so it records the input even when that prediction
    // throws. Each output feature is copied into a fresh Features map, the form CallableModel
    // expects its callable to return.
    return platform::ml::CallableModel::make(
        inner->modelDescription(),
        [inner, spy](const FeatureProvider& in, platform::ml::ModelState*) {
            spy(in);
            auto out = inner->prediction(in);
            Model::Features features;
            for (const auto& name : out->featureNames())
                features.emplace(name, *out->featureValue(name));
            return features;
        });
}

// Tests swap in a spying preprocessor or a different encoder, or pass nullptr to leave the encoder
// out; the decoder, joint and vocabulary stay fixed.
AsrModels inProcessSet(AsrModelVersion version,
                       std::shared_ptr<Model> preprocessor = makePreprocessor(),
                       std::shared_ptr<Model> encoder = makeEncoder()) {
    return AsrModels(std::move(encoder), std::move(preprocessor), makeDecoder(), makeJoint(1024),
                     nullptr, {}, kVocabulary, version);
}

// An encoder whose output lacks "encoder_length".
std::shared_ptr<Model> noEncoderLength() {
    // Drops the last declared output, and the callable returns only "encoder", so the manager's
    // length check fails.
    platform::ml::ModelDescription d = makeEncoder()->modelDescription();
    d.outputDescriptions.pop_back();
    return platform::ml::CallableModel::make(
        d, [](const FeatureProvider& in, platform::ml::ModelState*) {
            auto out = makeEncoder()->prediction(in);
            return Model::Features{{"encoder", *out->featureValue("encoder")}};
        });
}

// Returns the kind of the ASRError that body throws, storing its detail when asked; other
// exceptions pass through. If nothing is thrown the test is marked failed and a placeholder kind
// is returned.
ASRError::Kind errorKind(const std::function<void()>& body, std::string* detail = nullptr) {
    try {
        body();
    } catch (const ASRError& e) {
        if (detail) *detail = e.detail();
        return e.kind();
    }
    ADD_FAILURE() << "no ASRError";
    return ASRError::Kind::modelLoadFailed;
}

TEST(AsrManagerTest, AvailabilityFollowsTheModelSet) {
    AsrManager empty;
    EXPECT_FALSE(empty.isAvailable());
    // Even without models the manager reports two decoder layers; the tdtCtc110m set below reports
    // one.
    EXPECT_EQ(empty.decoderLayerCount(), 2);
    TdtDecoderState state;
    const std::vector<float> second(16000, 0.0f);
    // One second of silence is refused with notInitialized, so the initialisation check comes
    // before any check on the audio.
    EXPECT_EQ(errorKind([&] { empty.transcribe(second, state); }), ASRError::Kind::notInitialized);

    // Without an encoder, a tdtCtc110m set still counts as available while a v3 set does not:
    // availability depends on the version.
    AsrManager small(ASRConfig::defaultConfig(),
                     inProcessSet(AsrModelVersion::tdtCtc110m, makePreprocessor(), nullptr));
    EXPECT_TRUE(small.isAvailable());
    EXPECT_EQ(small.decoderLayerCount(), 1);
    AsrManager noEncoder(ASRConfig::defaultConfig(),
                         inProcessSet(AsrModelVersion::v3, makePreprocessor(), nullptr));
    EXPECT_FALSE(noEncoder.isAvailable());

    AsrManager manager(ASRConfig::defaultConfig(), inProcessSet(AsrModelVersion::v3));
    EXPECT_TRUE(manager.isAvailable());
    // cleanup makes the manager unavailable but keeps the vocabulary; initialize makes it usable
    // again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(errorKind([&] { manager.transcribe(second, state); }),
              ASRError::Kind::notInitialized);
    EXPECT_EQ(manager.convertTokensToText(std::vector<int>{5, 6}), "hello") << "vocabulary kept";
    manager.initialize(inProcessSet(AsrModelVersion::v3));
    EXPECT_EQ(manager.transcribe(helloWorldRecording(kBlankV3), state).text, "hello world");
}

TEST(AsrManagerTest, OneWindowTranscriptionOfSyntheticAudio) {
    std::vector<int> audioLengths;
    AsrManager manager(
        ASRConfig::defaultConfig(),
        inProcessSet(
            AsrModelVersion::v3, spying(makePreprocessor(), [&](const FeatureProvider& in) {
                // Records the audio_length fed to the preprocessor on every call, to observe the
                // padding.
                audioLengths.push_back(
                    static_cast<int>(in.featureValue("audio_length")->multiArrayValue()->value(0)));
            })));
    TdtDecoderState state;
    const ASRResult result =
        manager.transcribe(helloWorldRecording(kBlankV3), state, Language::english);
    EXPECT_EQ(result.text, "hello world");
    // 3.0 s means 48000 samples at 16 kHz, before padding.
    EXPECT_DOUBLE_EQ(result.duration, 3.0);
    // The result's confidence is the mean of the three tokens' confidences from the synthetic
    // joint.
    EXPECT_FLOAT_EQ(result.confidence, (0.9f + 0.8f + 1.0f) / 3.0f);
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), 3u);
    // Emission delay of one frame: tokens at frames 2, 3 and 10 start at 0.08, 0.16 and 0.72 s.
    const double starts[3] = {0.08, 0.16, 0.72};
    // Ends follow from the duration bins: 1, 2 and 1 frames, so 0.08 + 0.08, 0.16 + 0.16 and 0.72
    // + 0.08.
    const double ends[3] = {0.16, 0.32, 0.80};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR((*result.tokenTimings)[i].startTime, starts[i], 1e-9);
        EXPECT_NEAR((*result.tokenTimings)[i].endTime, ends[i], 1e-9);
    }
    EXPECT_EQ((*result.tokenTimings)[2].token, " world");
    // 48000 samples round up to 48640, which is 38 frames of 1280.
    EXPECT_EQ(audioLengths, (std::vector<int>{48640})) << "padded to whole frames";

    // The shortest input pads to four frames; shorter input is refused.
    audioLengths.clear();
    // 4800 samples is exactly 0.3 s and pads to 5120 (4 frames); 4799 samples falls below the
    // minimum.
    const auto shortest = manager.transcribe(recording(blankFrames(4, kBlankV3), 4800), state);
    EXPECT_DOUBLE_EQ(shortest.duration, 0.3);
    EXPECT_EQ(audioLengths, (std::vector<int>{5120}));
    EXPECT_EQ(errorKind([&] { manager.transcribe(std::vector<float>(4799, 0.0f), state); }),
              ASRError::Kind::invalidAudioData);
}

TEST(AsrManagerTest, VersionRulesForDecoding) {
    TdtDecoderState state;
    // v2 decodes with blank 1024 whatever the configuration says, and drops a language hint.
    AsrManager v2(ASRConfig::defaultConfig(), inProcessSet(AsrModelVersion::v2));
    // A French hint does not break v2 decoding, and its blank 1024 is used although the
    // configuration holds 8192.
    EXPECT_EQ(v2.transcribe(helloWorldRecording(1024), state, Language::french).text,
              "hello world");

    std::string detail;
    AsrManager ctc(ASRConfig::defaultConfig(), inProcessSet(AsrModelVersion::ctcZhCn));
    // A CTC-only set is refused at transcription time with processingFailed, not at construction.
    EXPECT_EQ(errorKind([&] { ctc.transcribe(helloWorldRecording(kBlankV3), state); }, &detail),
              ASRError::Kind::processingFailed);
    EXPECT_EQ(detail,
              "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
}

TEST(AsrManagerTest, EncoderInputsAndOutputsAreChecked) {
    using platform::ml::ModelDescription;
    // An encoder that only declares int32 inputs with the given names and returns nothing;
    // prepareEncoderInput looks only at the description.
    auto encoderNeeding = [](std::vector<std::string> names) {
        ModelDescription d;
        for (const auto& n : names)
            d.inputDescriptions.push_back(arrayFeature(n, {1}, MultiArrayDataType::int32));
        return platform::ml::CallableModel::make(
            d, [](const FeatureProvider&, platform::ml::ModelState*) { return Model::Features{}; });
    };
    const platform::ml::DictionaryFeatureProvider preOut(
        {{"mel", platform::ml::MultiArray({1}, MultiArrayDataType::int32)}});
    const auto preOutPtr = std::make_shared<platform::ml::DictionaryFeatureProvider>(preOut);
    const platform::ml::DictionaryFeatureProvider preIn(
        {{"audio_signal", platform::ml::MultiArray({1}, MultiArrayDataType::int32)},
         {"audio_length", platform::ml::MultiArray({1}, MultiArrayDataType::int32)}});

    // When the preprocessor's output already holds every input the encoder needs, the same
    // provider is returned, not a copy.
    EXPECT_EQ(AsrManager::prepareEncoderInput(*encoderNeeding({"mel"}), preOutPtr, preIn),
              preOutPtr);
    const auto mixed =
        AsrManager::prepareEncoderInput(*encoderNeeding({"mel", "audio_length"}), preOutPtr, preIn);
    EXPECT_EQ(mixed->featureNames(), (std::set<std::string>{"audio_length", "mel"}));
    try {
        AsrManager::prepareEncoderInput(*encoderNeeding({"mel", "speaker"}), preOutPtr, preIn);
        FAIL();
    } catch (const ASRError& e) {
        // The message names the missing input, then what the output offers, then the fallback
        // names in sorted order.
        EXPECT_EQ(e.detail(),
                  "Missing required encoder input: speaker. Available inputs: mel, fallback "
                  "inputs: audio_length, audio_signal");
    }

    // An encoder without "encoder_length": the window's sample array still goes back.
    AsrManager manager(ASRConfig::defaultConfig(),
                       inProcessSet(AsrModelVersion::v3, makePreprocessor(), noEncoderLength()));
    auto& cache = MLArrayCache::shared();
    // Arrays of 240000 float samples, one 15-second window, counted before and after the failing
    // call.
    const auto before = cache.cachedCount({1, 240000}, MultiArrayDataType::float32);
    TdtDecoderState state;
    std::string detail;
    EXPECT_EQ(errorKind([&] { manager.transcribe(helloWorldRecording(kBlankV3), state); }, &detail),
              ASRError::Kind::processingFailed);
    EXPECT_EQ(detail, "Invalid encoder output length");
    EXPECT_EQ(cache.cachedCount({1, 240000}, MultiArrayDataType::float32), before);
}

TEST(AsrManagerTest, PaddingToEncoderFrames) {
    struct Case {
        std::size_t n;
        bool enabled;
        int length;
    };
    // 1281 rounds up to two frames (2560); an exact multiple is kept; with padding off the length
    // is unchanged; 239360 is 187 whole frames; 239361 stays unpadded although its next multiple
    // of 1280 would be 240640; 4800 becomes 5120.
    for (const auto& c : std::vector<Case>{{1281, true, 2560},
                                           {2560, true, 2560},
                                           {1281, false, 1281},
                                           {239360, true, 239360},
                                           {239361, true, 239361},
                                           {4800, true, 5120}}) {
        const auto [samples, length] =
            AsrManager::padToEncoderFrames(std::vector<float>(c.n, 1.0f), c.enabled);
        EXPECT_EQ(length, c.length) << c.n;
        EXPECT_EQ(samples.size(), static_cast<std::size_t>(c.length));
    }
}

TEST(AsrManagerTest, DecoderStateCarriesAcrossCallsOnlyWhenReused) {
    // The log records each joint call, including the token the decoder was fed.
    auto log = std::make_shared<JointLog>();
    AsrModels set(makeEncoder(), makePreprocessor(), makeDecoder(), makeJoint(1024, 0, log),
                  nullptr, {}, kVocabulary, AsrModelVersion::v3);
    AsrManager manager(ASRConfig::defaultConfig(), set);
    TdtDecoderState state;
    manager.transcribe(helloWorldRecording(kBlankV3), state);
    // The last token emitted, 7 for "world", is left in the caller's state.
    EXPECT_EQ(state.lastToken, 7);
    log->calls.clear();
    manager.transcribe(helloWorldRecording(kBlankV3), state);
    // Reusing the state starts the next call from token 7; a fresh state starts from the blank,
    // 8192.
    EXPECT_EQ(log->calls.front().decoderToken, 7) << "second call starts from the first's token";
    TdtDecoderState fresh;
    log->calls.clear();
    manager.transcribe(helloWorldRecording(kBlankV3), fresh);
    EXPECT_EQ(log->calls.front().decoderToken, kBlankV3);
}

// Four threads make three calls each, every call with its own state, so all 12 must give the right
// text.
TEST(AsrManagerTest, ConcurrentTranscriptionsOnOneManager) {
    AsrManager manager(ASRConfig::defaultConfig(), inProcessSet(AsrModelVersion::v3));
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                TdtDecoderState state;
                if (manager.transcribe(helloWorldRecording(kBlankV3), state).text == "hello world")
                    ++right;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(right.load(), 12);
}

TEST(AsrManagerTest, LongAudioReportsProgressInItsOwnSession) {
    AsrManager manager(ASRConfig::defaultConfig(), inProcessSet(AsrModelVersion::v3));
    TdtDecoderState state;
    // 240000 samples fit one window; 240001 takes the chunk path, which reports progress. The
    // stream is opened between the two calls, so only the second call's progress reaches it.
    EXPECT_EQ(manager.transcribe(helloWorldRecording(kBlankV3, 240000), state).text, "hello world");
    auto stream = manager.transcriptionProgressStream();
    EXPECT_EQ(manager.transcribe(helloWorldRecording(kBlankV3, 240001), state).text, "hello world");
    EXPECT_EQ(stream->next(), 0.0) << "the session opened at creation";
    // 238080 samples is 186 whole frames, the first chunk's share of 240001.
    EXPECT_EQ(stream->next(), 238080.0 / 240001.0) << "after the first chunk";
    EXPECT_EQ(stream->next(), 1.0);
    EXPECT_FALSE(stream->next());

    // A failed long transcription ends the stream with its error.
    auto failing = manager.transcriptionProgressStream();
    // The stream is taken before re-initialising with the faulty encoder; the failure then reaches
    // the reader as an exception thrown by next().
    manager.initialize(inProcessSet(AsrModelVersion::v3, makePreprocessor(), noEncoderLength()));
    EXPECT_EQ(errorKind([&] { manager.transcribe(helloWorldRecording(kBlankV3, 240001), state); }),
              ASRError::Kind::processingFailed);
    EXPECT_EQ(failing->next(), 0.0);
    EXPECT_EQ(failing->next(), 238080.0 / 240001.0) << "reported as the first chunk started";
    EXPECT_THROW(failing->next(), ASRError);

    // Two long transcriptions at once: one owns the session, the other never touches it.
    manager.initialize(inProcessSet(AsrModelVersion::v3));
    // With both transcriptions on one stream, a single run of values (not two interleaved runs)
    // shows that only one of them reported progress.
    auto next = manager.transcriptionProgressStream();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            TdtDecoderState s;
            EXPECT_EQ(manager.transcribe(helloWorldRecording(kBlankV3, 240001), s).text, "hello world");
        });
    }
    for (auto& th : threads) th.join();
    std::vector<double> values;
    while (auto v = next->next()) values.push_back(*v);
    EXPECT_EQ(values, (std::vector<double>{0.0, 238080.0 / 240001.0, 1.0}));
}

class AsrManagerFileTest : public AudioFolderTest {};

TEST_F(AsrManagerFileTest, TranscribesAFileAndKeepsNoTemporaryFiles) {
    // Written as mono float32 WAV at 16 kHz, the rate the manager works at.
    const fs::path file = dir_ / "words.wav";
    platform::audiofile::writeAudioFile(file, platform::audiofile::FileType::wav,
                                        platform::audiofile::SampleEncoding::float32, 16000, 1,
                                        helloWorldRecording(kBlankV3));
    AsrManager manager(ASRConfig::defaultConfig(), inProcessSet(AsrModelVersion::v3));
    TdtDecoderState state;
    EXPECT_EQ(manager.transcribe(file, state).text, "hello world");

    // Above the streaming threshold the file is converted to a temporary file first, which is
    // gone again after the call.
    // It takes the chunk path, as one chunk padded to the window.
    const ASRConfig lowThreshold(16000, TdtConfig{}, 1024, 4, true, 40000, true, false);
    std::vector<int> audioLengths;
    AsrManager streaming(
        lowThreshold,
        inProcessSet(
            AsrModelVersion::v3, spying(makePreprocessor(), [&](const FeatureProvider& in) {
                audioLengths.push_back(
                    static_cast<int>(in.featureValue("audio_length")->multiArrayValue()->value(0)));
            })));
    auto stream = streaming.transcriptionProgressStream();
    EXPECT_EQ(streaming.transcribe(file, state).text, "hello world");
    // The preprocessor sees the recording's own 48000 samples here, not the 48640 of the
    // one-window path.
    EXPECT_EQ(audioLengths, (std::vector<int>{48000}));
    EXPECT_EQ(stream->next(), 0.0);
    // tryNext returns at once instead of waiting, so an empty result means nothing more was
    // reported.
    EXPECT_FALSE(stream->tryNext()) << "no progress for a recording of one window";
    // rfind from position 0 only matches at the start, so this checks that no file name in the
    // folder begins with the temporary prefix.
    for (const auto& entry : filesIn(dir_))
        EXPECT_EQ(entry.filename().string().rfind("sonaveil-streaming-", 0), std::string::npos);
}

}  // namespace
}  // namespace sonaveil::test
