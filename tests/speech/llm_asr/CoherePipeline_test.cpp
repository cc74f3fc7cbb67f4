/*
 * Exercises CoherePipeline end to end and checks the static helpers behind it. transcribe runs one
 * window. transcribeLong splits audio into overlapping windows, encodes and decodes each one, and
 * merges the token lists. Most tests use in-process synthetic models whose scripts emit fixed
 * words per window, while the last tests write models and a vocab.json to a temporary folder and
 * load them with loadModels. Encoder logs record the feature length each encoder call received,
 * which shows how the audio was cut into windows.
 */
#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "asr/support/SyntheticParakeet.hpp"
#include "llm_asr/support/SyntheticCohere.hpp"
#include "ml/CallableModel.hpp"
#include "sonaveil/llm_asr/cohere/CohereAsrError.hpp"

namespace sonaveil {
namespace {

namespace ml = platform::ml;
using Language = CohereAsrConfig::Language;
using Windows = std::vector<std::pair<std::size_t, std::size_t>>;

std::shared_ptr<const CohereMelSpectrogram> publishedMel() {
    return std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config{
        16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.9604645e-8f, 1e-5f});
}

// kWordsJson holds the same eight words plus id 3, so a vocabulary loaded from it has nine
// entries.
const CoherePipeline::Vocabulary kWords = {
    {20, "\u2581alpha"}, {21, "\u2581bravo"},   {22, "\u2581charlie"}, {23, "\u2581delta"},
    {24, "\u2581echo"},  {25, "\u2581foxtrot"}, {26, "\u2581golf"},    {27, "\u2581hotel"}};
const std::string kWordsJson =
    R"({"20": "\u2581alpha", "21": "\u2581bravo", "22": "\u2581charlie", "23": "\u2581delta",
        "24": "\u2581echo", "25": "\u2581foxtrot", "26": "\u2581golf", "27": "\u2581hotel",
        "3": "<|endoftext|>"})";

// Window 1 says alpha … foxtrot, later windows charlie … hotel: joined, alpha … hotel.
const test::Script kTwoWindows = [](int position, int window) {
    std::vector<float> scores(test::kCohereVocab, 0.0f);
    const int first = window == 1 ? 20 : 22;
    // Positions 9 to 14 give six consecutive words starting at first. Every other position makes
    // id 3 the best, which ends decoding after six ids.
    scores[static_cast<std::size_t>(position >= 9 && position <= 14 ? first + position - 9 : 3)] =
        1.0f;
    return scores;
};

// Bundles synthetic models with kWords and the v2 variant; crossValid is passed to the fake
// decoder as the cross-attention length it should see.
CoherePipeline::LoadedModels inProcess(std::shared_ptr<test::EncoderLog> encoderLog = nullptr,
                                       test::Script script = kTwoWindows, int crossValid = -1) {
    test::DecoderOptions options;
    options.expectedCrossValid = crossValid;
    return {test::makeCohereEncoder(std::move(encoderLog)),
            test::makeCohereDecoder(std::move(script), options), kWords,
            CoherePipeline::DecoderVariant::v2};
}

std::vector<float> noise(std::size_t n, float amplitude, std::uint32_t seed = 1) {
    std::vector<float> audio(n);
    for (auto& s : audio) {
        // A linear congruential step. The top 24 bits divided by 2^23, minus 1, give a value in
        // [-1, 1) before scaling by amplitude.
        seed = seed * 1664525u + 1013904223u;
        s = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return audio;
}

TEST(CoherePipeline, ShortAudioIsRefusedAndOneHopIsEnough) {
    const CoherePipeline pipeline(publishedMel());
    try {
        // 100 samples hold no full 160-sample hop, so there is no valid frame and invalidInput is
        // raised.
        pipeline.transcribe(noise(100, 0.1f), inProcess(), Language::english, 50, 1.0f, 0);
        FAIL() << "100 samples were transcribed";
    } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.kind(), CohereAsrError::Kind::invalidInput);
        EXPECT_STREQ(e.what(), "Invalid input: Audio too short to extract mel features");
    }
    auto log = std::make_shared<test::EncoderLog>();
    // 160 samples give exactly one valid frame and a cross mask of length 1, yet the decoder still
    // produces all six words.
    const auto result = pipeline.transcribe(noise(160, 0.1f), inProcess(log, kTwoWindows, 1),
                                            Language::english, 50, 1.0f, 0);
    EXPECT_THAT(log->featureLengths, ::testing::ElementsAre(1));
    EXPECT_EQ(result.text, "alpha bravo charlie delta echo foxtrot");
    EXPECT_THAT(result.tokenIds, ::testing::ElementsAre(20, 21, 22, 23, 24, 25));
}

TEST(CoherePipeline, LongAudioWindowsAreThirtySecondsApart) {
    struct Case {
        std::size_t samples;
        Windows windows;
    };
    // Windows start every 480000 samples (30 s), span up to 560000, and end early at the end of
    // the audio. A further window starts only when the previous one stops short of the end:
    // 1040000 samples fit in two windows, and one more sample needs a third.
    const std::vector<Case> cases = {
        {560000, {{0, 560000}}},
        {560001, {{0, 560000}, {480000, 560001}}},
        {600000, {{0, 560000}, {480000, 600000}}},
        {1040000, {{0, 560000}, {480000, 1040000}}},
        {1040001, {{0, 560000}, {480000, 1040000}, {960000, 1040001}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoherePipeline::longAudioWindows(c.samples), c.windows) << c.samples;
    }
}

TEST(CoherePipeline, OneWindowIgnoresTheRestWhileLongAudioJoinsWindows) {
    const CoherePipeline pipeline(publishedMel());
    const auto audio = noise(600000, 0.1f);
    auto oneLog = std::make_shared<test::EncoderLog>();
    const auto one = pipeline.transcribe(audio, inProcess(oneLog), Language::english, 50, 1.0f, 0);
    // transcribe encodes only the first 560000 samples (3500 frames) and decodes window 1's
    // script.
    EXPECT_THAT(oneLog->featureLengths, ::testing::ElementsAre(3500));
    EXPECT_EQ(one.text, "alpha bravo charlie delta echo foxtrot");

    auto longLog = std::make_shared<test::EncoderLog>();
    const auto joined =
        pipeline.transcribeLong(audio, inProcess(longLog), Language::english, 50, 1.0f, 0);
    // The second window covers samples 480000 to 600000, that is 120000 samples or 750 frames. Its
    // charlie … hotel shares four ids with the first window's charlie … foxtrot, and the merge
    // keeps those four once.
    EXPECT_THAT(longLog->featureLengths, ::testing::ElementsAre(3500, 750));
    EXPECT_THAT(joined.tokenIds, ::testing::ElementsAre(20, 21, 22, 23, 24, 25, 26, 27));
    EXPECT_EQ(joined.text, "alpha bravo charlie delta echo foxtrot golf hotel");

    auto exactLog = std::make_shared<test::EncoderLog>();
    pipeline.transcribeLong(noise(560000, 0.1f), inProcess(exactLog), Language::english, 50, 1.0f,
                            0);
    // Audio exactly one window long is not split.
    EXPECT_THAT(exactLog->featureLengths, ::testing::ElementsAre(3500));
}

TEST(CoherePipeline, MergeDropsTheMatchedRunOfTheNextList) {
    struct Case {
        std::vector<int> previous;
        std::vector<int> next;
        std::vector<int> merged;
    };
    // A run of previous that also appears in next is kept once, and next continues after it; ids
    // of next before the run (99) are dropped. A shared run of three (2, 3, 4) does not merge
    // while four do, so shorter overlaps join the lists whole.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4}, {2, 3, 4, 9}, {1, 2, 3, 4, 2, 3, 4, 9}},
        {{7, 8, 9, 10, 11}, {99, 8, 9, 10, 11, 12}, {7, 8, 9, 10, 11, 12}},
        {{}, {1, 2}, {1, 2}},
        {{1, 2}, {}, {1, 2}},
        // Two runs of length 4: the first found (earliest in the tail) wins.
        {{1, 2, 3, 4, 0, 5, 6, 7, 8},
         {5, 6, 7, 8, 0, 1, 2, 3, 4, 9},
         {1, 2, 3, 4, 0, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoherePipeline::mergeOverlappingTokens(c.previous, c.next), c.merged);
    }
}

TEST(CoherePipeline, TimingsAreSummedOverWindows) {
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // Each clock read returns the next integer, so every duration is a count of reads. One window
    // gives 1 s encoding, 1 s decoding and 4 s in all. Two windows give 2, 2 and 7, so the total
    // also counts reads outside the two stages.
    const CoherePipeline pipeline(publishedMel(), [ticks] { return double(ticks->fetch_add(1)); });
    const auto one =
        pipeline.transcribe(noise(16000, 0.1f), inProcess(), Language::english, 50, 1.0f, 0);
    EXPECT_EQ(one.encoderSeconds, 1.0);
    EXPECT_EQ(one.decoderSeconds, 1.0);
    EXPECT_EQ(one.totalSeconds, 4.0);
    ticks->store(0);
    const auto two =
        pipeline.transcribeLong(noise(600000, 0.1f), inProcess(), Language::english, 50, 1.0f, 0);
    EXPECT_EQ(two.encoderSeconds, 2.0);
    EXPECT_EQ(two.decoderSeconds, 2.0);
    EXPECT_EQ(two.totalSeconds, 7.0);

    const CoherePipeline realClock(publishedMel());
    const auto timed =
        realClock.transcribeLong(noise(600000, 0.1f), inProcess(), Language::english, 50, 1.0f, 0);
    // With a real clock only the ordering is checked: the total covers both stages.
    EXPECT_GE(timed.totalSeconds, timed.encoderSeconds + timed.decoderSeconds);
}

TEST(CoherePipeline, OverlappingCallsShareOnlyTheExtractorAndModels) {
    const CoherePipeline pipeline(publishedMel());
    test::DecoderOptions options;
    options.checkCarried = false;
    const CoherePipeline::LoadedModels models = {
        test::makeCohereEncoder(),
        test::makeCohereDecoder(test::tokensAt({{9, 20}, {10, 21}}), options), kWords,
        CoherePipeline::DecoderVariant::v2};
    const auto audio = noise(32000, 0.1f);
    std::vector<std::string> texts(3);
    std::vector<std::thread> threads;
    // Three threads share one pipeline and one set of models. Exceptions are captured as text so
    // that a failure shows up as a wrong string rather than ending the process.
    for (auto& text : texts) {
        threads.emplace_back([&] {
            try {
                text = pipeline.transcribe(audio, models, Language::english, 50, 1.0f, 0).text;
            } catch (const std::exception& e) {
                text = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_THAT(texts, ::testing::Each(std::string("alpha bravo")));
}

TEST(CoherePipeline, EncoderLengthFollowsTheValidFrames) {
    // The encoder length is valid frames × 438 / 3500, rounded up and kept between 1 and the
    // encoder's output length. For example 100 → 43800 / 3500 = 12.5 → 13, 0 → 1, and a 200-long
    // output caps 3500 at 200.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(100, 438, 3500, 438), 13);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 200, 3500, 438), 200);

    const CoherePipeline pipeline(publishedMel());
    const std::vector<std::vector<float>> mel(128, std::vector<float>(3500, 0.0f));
    const auto encoder = test::makeCohereEncoder();
    for (const auto& [valid, length] : {std::pair{3500, 438}, {1, 1}, {100, 13}}) {
        const auto out = pipeline.encode(mel, valid, *encoder);
        EXPECT_EQ(out.encoderLength, length);
        // hiddenStates keeps all 438 encoder rows; only encoderLength shrinks.
        EXPECT_EQ(out.hiddenStates.shape(), (ml::Shape{1, 438, 8}));
    }
}

std::shared_ptr<ml::Model> encoderAnswering(ml::Model::Features outputs) {
    ml::ModelDescription d;
    return ml::CallableModel::make(
        d, [outputs](const ml::FeatureProvider&, ml::ModelState*) { return outputs; });
}

TEST(CoherePipeline, EncoderOutputsAreCheckedBeforeUse) {
    const CoherePipeline pipeline(publishedMel());
    const std::vector<std::vector<float>> mel(128, std::vector<float>(3500, 0.0f));
    struct Case {
        std::shared_ptr<ml::Model> encoder;
        std::string message;
    };
    // A missing output and a non-array value share one message, while a one-dimensional array is
    // refused by its shape.
    const std::vector<Case> cases = {
        {encoderAnswering({}), "Encoding failed: Encoder output missing 'hidden_states'"},
        {encoderAnswering({{"hidden_states", ml::FeatureValue::fromDouble(1.0)}}),
         "Encoding failed: Encoder output missing 'hidden_states'"},
        {encoderAnswering(
             {{"hidden_states", ml::MultiArray({438}, ml::MultiArrayDataType::float32)}}),
         "Encoding failed: Encoder output 'hidden_states' has shape [438], expected at least two "
         "dimensions"},
    };
    for (const auto& c : cases) {
        try {
            pipeline.encode(mel, 3500, *c.encoder);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.kind(), CohereAsrError::Kind::encodingFailed);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    const std::vector<std::vector<float>> fewRows(64, std::vector<float>(3500, 0.0f));
    // Only 64 bands, or rows of just 100 columns, are refused too.
    EXPECT_THROW(pipeline.encode(fewRows, 3500, *test::makeCohereEncoder()), CohereAsrError);
    const std::vector<std::vector<float>> shortRows(128, std::vector<float>(100, 0.0f));
    EXPECT_THROW(pipeline.encode(shortRows, 100, *test::makeCohereEncoder()), CohereAsrError);
}

TEST(CoherePipeline, VocabularyKeysAreSignedDecimals) {
    test::TempDir dir;
    struct Case {
        std::string json;
        CoherePipeline::Vocabulary expected;
    };
    // Keys must be plain decimals that fit an int, with an optional single sign. Letters,
    // exponents, a leading space, a 20-digit number, a lone or doubled sign and the empty key are
    // dropped, while -2 and +12 load.
    const std::vector<Case> loads = {
        {R"({"abc": "x", "7": "seven", "-2": "minus", "1e3": "e", " 4": "s", "99999999999999999999": "big"})",
         {{7, "seven"}, {-2, "minus"}}},
        {R"({"+-5": "a", "+": "b", "": "c", "+12": "twelve"})", {{12, "twelve"}}},
    };
    for (const auto& c : loads) {
        test::writeVocabulary(dir.path(), c.json);
        EXPECT_EQ(CoherePipeline::loadVocabulary(dir.path()), c.expected) << c.json;
    }
    test::writeVocabulary(dir.path(), R"({"+5": "plus", "5": "five"})");
    const auto both = CoherePipeline::loadVocabulary(dir.path());
    ASSERT_EQ(both.size(), 1u);
    // +5 and 5 name the same id, so only one entry survives, and which one is not fixed.
    EXPECT_THAT(both.at(5), ::testing::AnyOf("plus", "five"));

    // A non-object file, a non-string value or a null value fails the whole load with
    // modelNotFound.
    for (const char* bad : {R"(["a", "b"])", R"({"1": 5})", R"({"1": "a", "2": null})"}) {
        test::writeVocabulary(dir.path(), bad);
        try {
            CoherePipeline::loadVocabulary(dir.path());
            ADD_FAILURE() << bad;
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound);
            EXPECT_STREQ(e.what(), "Model not found: Invalid vocab.json format");
        }
    }
    std::filesystem::remove(dir.path() / "vocab.json");
    // A missing vocab.json raises std::system_error rather than CohereAsrError.
    EXPECT_THROW(CoherePipeline::loadVocabulary(dir.path()), std::system_error);
}

TEST(CoherePipeline, LoadingNamesTheMissingOrUnsuitableDecoder) {
    test::TempDir dir;
    test::writeCohereEncoder(dir.path());
    test::writeVocabulary(dir.path(), kWordsJson);
    // The v2 variant looks for cohere_decoder_cache_external_v2.mlmodelc in the folder, and the
    // error names that path and the variant.
    const auto v2Path = dir.path() / "cohere_decoder_cache_external_v2.mlmodelc";
    try {
        CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(),
                                   CoherePipeline::DecoderVariant::v2, ml::ComputeUnits::cpuOnly);
        FAIL() << "loaded without a decoder";
    } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound);
        EXPECT_EQ(std::string(e.what()),
                  "Model not found: Decoder not found at " + v2Path.string() + " (variant: v2).");
    }
    // A decoder there without k_cache_0 is refused as decodingFailed, not modelNotFound.
    test::writeCacheLessDecoder(dir.path(), true);
    try {
        CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(),
                                   CoherePipeline::DecoderVariant::v2, ml::ComputeUnits::cpuOnly);
        FAIL() << "loaded a decoder without caches";
    } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.kind(), CohereAsrError::Kind::decodingFailed);
        EXPECT_EQ(std::string(e.what()), "Decoding failed: Decoder at " + v2Path.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
}

// 65 s: silence, then loud noise until 31 s, then quiet noise. The first window starts silent
// and the second loud, so the folder's decoder reads a different script in each.
TEST(CoherePipeline, TranscribesLongAudioWithModelsFromFolders) {
    test::TempDir dir;
    test::writeCohereEncoder(dir.path());
    test::writeVocabulary(dir.path(), kWordsJson);
    const std::map<int, int> first = {{9, 20}, {10, 21}, {11, 22}, {12, 23}, {13, 24}, {14, 25}};
    const std::map<int, int> second = {{9, 22}, {10, 23}, {11, 24}, {12, 25}, {13, 26}, {14, 27}};
    test::writeCohereDecoder(dir.path(), true, first, second);
    test::writeCohereDecoder(dir.path(), false, first, first);

    const auto models =
        CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(),
                                   CoherePipeline::DecoderVariant::v2, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.vocabulary.size(), 9u);
    // The written decoder declares float32 caches, and cacheDataType reports that type.
    EXPECT_EQ(CoherePipeline::cacheDataType(*models.decoder), ml::MultiArrayDataType::float32);

    std::vector<float> audio(1040000, 0.0f);
    const auto loud = noise(480000, 0.3f, 3);
    const auto quiet = noise(544000, 0.001f, 5);
    // Loud noise spans samples 16000 to 496000 (1 s to 31 s) and quiet noise runs from there to
    // 1040000. The windows are 0–560000 and 480000–1040000, so the second starts inside the loud
    // part.
    std::copy(loud.begin(), loud.end(), audio.begin() + 16000);
    std::copy(quiet.begin(), quiet.end(), audio.begin() + 496000);

    const CoherePipeline pipeline(publishedMel());
    const auto result = pipeline.transcribeLong(audio, models, Language::english, 50, 1.0f, 0);
    // The first window's script gives alpha … foxtrot and the second's charlie … hotel; the merge
    // joins them over their four shared ids.
    EXPECT_THAT(result.tokenIds, ::testing::ElementsAre(20, 21, 22, 23, 24, 25, 26, 27));
    EXPECT_EQ(result.text, "alpha bravo charlie delta echo foxtrot golf hotel");

    const auto v1 =
        CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(),
                                   CoherePipeline::DecoderVariant::v1, ml::ComputeUnits::cpuOnly);
    // The v1 decoder reads the first script in both cases. maxNewTokens 2 keeps three ids
    // (positions 9 to 11), hence three words.
    EXPECT_EQ(pipeline.transcribe(noise(16000, 0.1f), v1, Language::english, 2, 1.0f, 0).text,
              "alpha bravo charlie");
}

}  // namespace
}  // namespace sonaveil
