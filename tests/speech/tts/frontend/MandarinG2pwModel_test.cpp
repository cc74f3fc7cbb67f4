/*
 * Exercises MandarinG2pwModel::disambiguate against a synthetic model with a window of 8 tokens,
 * [CLS] first. Each target character that the catalogue lists and that fits the window costs one
 * model run at its token position, and the answer is the highest-scoring label among that
 * character's own catalogue readings. The fixture counts runs, so tests can show which targets are
 * skipped without inference. Further tests cover undecidable scores, model errors ending the call,
 * the input-array helpers, and calls from several threads never overlapping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "ml/MultiArray.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/MandarinG2pwModel.hpp"
#include "tts/support/MandarinG2pwSupport.hpp"

namespace sonaveil::test {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using InferenceError = MandarinG2pwModel::InferenceError;

// Labels in class order: 0 ㄏㄤˊ, 1 ㄒㄧㄥˊ, 2 ㄓㄤˇ, 3 ㄔㄤˊ. 行 lists 1 before 0.
const std::string kG2pwCatalog = textLines({"行 ㄒㄧㄥˊ", "行 ㄏㄤˊ", "长 ㄔㄤˊ", "长 ㄓㄤˇ"});
// Four output classes, one per catalogue reading, in the class order given above.
constexpr std::size_t kG2pwLabels = 4;
// Window length in tokens, with [CLS] and [SEP] taking two of the eight.
constexpr std::int64_t kG2pwWindow = 8;

struct G2pwFixture {
    std::atomic<int> runs{0};
    MandarinG2pwModel model;

    G2pwFixture(G2pwScores scores, MultiArrayDataType type = MultiArrayDataType::float32,
                G2pwOutput output = G2pwOutput::logits)
        : model(syntheticG2pwModel(kG2pwWindow, std::move(scores), type, output, &runs),
                bertTokenizer({"行", "长", "银", "好"}), MandarinPolyphoneCatalog(kG2pwCatalog),
                kG2pwWindow) {}

    // Splits the sentence into grapheme clusters; targets are character indices, not token
    // positions.
    MandarinG2pwModel::Answers ask(std::string_view sentence, std::vector<std::ptrdiff_t> targets) {
        const auto characters = StringUtils::graphemeClusters(sentence);
        return model.disambiguate(characters, targets);
    }
};

// The sentence is 行长银行好长行, so indices 2 and 4 are 银 and 好, which the catalogue does not list.
// Index 9 lies beyond the seven characters, and index 6 is the seventh character, which the
// six-character window cannot hold.
TEST(MandarinG2pwModelTest, TargetsWithoutAnAnswerCostNoRun) {
    const struct {
        const char* name;
        std::vector<std::ptrdiff_t> targets;
    } cases[] = {
        {"no targets", {}},
        {"negative", {-1}},
        {"past the characters", {9}},
        // The window of 8 tokens holds 6 characters; the sentence has 7.
        {"outside the window", {6}},
        {"not in the catalogue", {2, 4}},
    };
    for (const auto& c : cases) {
        G2pwFixture f(scoresByPosition(kG2pwLabels, {}));
        EXPECT_TRUE(f.ask("行长银行好长行", c.targets).empty()) << c.name;
        EXPECT_EQ(f.runs, 0) << c.name;
    }
}

TEST(MandarinG2pwModelTest, EachTargetTakesItsBestCandidateInEveryOutputType) {
    // Token positions are one past the character positions ([CLS] first). Position 0's 行 is
    // scored for ㄏㄤˊ, position 3's 行 for ㄒㄧㄥˊ, position 1's 长 for its second reading ㄓㄤˇ
    // by a hair; the label ㄓㄤˇ scores highest of all at 行's positions but is not one of 行's
    // readings.
    const G2pwScores scores = [](const std::vector<std::int32_t>&, std::int32_t position) {
        std::vector<float> v{0.10f, 0.20f, 0.90f, 0.30f};
        if (position == 1) v = {0.5009765625f, 0.5f, 0.95f, 0.0f};
        if (position == 2) v = {0.0f, 0.0f, 0.2509765625f, 0.25f};
        return v;
    };
    for (const auto type :
         {MultiArrayDataType::float32, MultiArrayDataType::float16, MultiArrayDataType::float64}) {
        G2pwFixture f(scores, type);
        const auto answers = f.ask("行长银行", {0, 1, 3});
        EXPECT_EQ(answers, (MandarinG2pwModel::Answers{{0, "ㄏㄤˊ"}, {1, "ㄓㄤˇ"}, {3, "ㄒㄧㄥˊ"}}))
            << platform::ml::dataTypeName(type);
        EXPECT_EQ(f.runs, 3);
    }
}

// When no candidate scores strictly higher, the character's first catalogue reading wins, and for
// 行 that is class 1, ㄒㄧㄥˊ. With "one score", class 1 has no score at all, so class 0 is the only
// scored candidate.
TEST(MandarinG2pwModelTest, ScoresThatCannotDecideKeepTheFirstCandidate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<float> scores;
        const char* answer;
    } cases[] = {
        {"tie", {0.5f, 0.5f, 0.0f, 0.0f}, "ㄒㄧㄥˊ"},
        {"NaN never wins", {nan, 0.1f, 0.0f, 0.0f}, "ㄒㄧㄥˊ"},
        {"no scores", {}, "ㄒㄧㄥˊ"},
        // Only class 0 has a score: the listed-first class 1 lies beyond them.
        {"one score", {-7.0f}, "ㄏㄤˊ"},
        {"all minus infinity",
         {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
         "ㄒㄧㄥˊ"},
    };
    for (const auto& c : cases) {
        // The same scores come back for every token position.
        G2pwFixture f([&c](const std::vector<std::int32_t>&, std::int32_t) { return c.scores; });
        EXPECT_EQ(f.ask("行", {0}), (MandarinG2pwModel::Answers{{0, c.answer}})) << c.name;
    }
}

// A missing logits output stops the call after its first run, even though two targets were asked
// for.
TEST(MandarinG2pwModelTest, ModelFailuresEndTheCall) {
    G2pwFixture renamed(scoresByPosition(kG2pwLabels, {}), MultiArrayDataType::float32,
                        G2pwOutput::renamed);
    try {
        renamed.ask("行长", {0, 1});
        FAIL() << "a model without logits answered";
    } catch (const InferenceError& error) {
        EXPECT_EQ(error.kind(), InferenceError::Kind::missingOutput);
        EXPECT_STREQ(error.what(), "g2pW model output 'logits' is missing");
    }
    EXPECT_EQ(renamed.runs, 1);

    G2pwFixture failing(scoresByPosition(kG2pwLabels, {}), MultiArrayDataType::float32,
                        G2pwOutput::failing);
    EXPECT_THROW(failing.ask("行长", {0, 1}), std::runtime_error);
    EXPECT_EQ(failing.runs, 1);
}

// makeInt32Array requires the value count to equal the product of the shape. A token position that
// does not fit 32 bits is refused before any run, so runs stays 0.
TEST(MandarinG2pwModelTest, InputArraysAndPositionsThatDoNotFit) {
    const std::vector<std::int32_t> three{1, 2, 3};
    try {
        MandarinG2pwModel::makeInt32Array(three, {1, 2});
        FAIL() << "three values filled a shape of two";
    } catch (const InferenceError& error) {
        EXPECT_EQ(error.kind(), InferenceError::Kind::shapeMismatch);
        EXPECT_STREQ(error.what(),
                     "g2pW shape mismatch: expected 2 elements for shape [1, 2], got 3");
    }
    // A count that overflows, and a position beyond 32 bits, are refused as bad shapes.
    // 2^62 x 4 wraps to 0 elements.
    EXPECT_THROW(MandarinG2pwModel::makeInt32Array({}, {std::int64_t(1) << 62, 4}), InferenceError);
    G2pwFixture f(scoresByPosition(kG2pwLabels, {}));
    const auto encoded =
        f.model.tokenizer().encode(StringUtils::graphemeClusters("行"), kG2pwWindow);
    EXPECT_THROW(f.model.logits(encoded, std::ptrdiff_t(1) << 32), InferenceError);
    EXPECT_EQ(f.runs, 0);

    // floatValues reads an int32 array back as floats.
    const MultiArray filled = MandarinG2pwModel::makeInt32Array(three, {1, 3});
    EXPECT_EQ(filled.dataType(), MultiArrayDataType::int32);
    EXPECT_EQ(MandarinG2pwModel::floatValues(filled), (std::vector<float>{1, 2, 3}));
}

// Scores scripted in place of the model; counts how many runs are in progress at once.
class ScriptedG2pw : public MandarinG2pwModel {
  public:
    // Replaces the model run with scripted scores and records the highest number of runs seen
    // overlapping.
    ScriptedG2pw()
        : MandarinG2pwModel(syntheticG2pwModel(kG2pwWindow, scoresByPosition(kG2pwLabels, {})),
                            bertTokenizer({"行", "长"}), MandarinPolyphoneCatalog(kG2pwCatalog),
                            kG2pwWindow) {}

    std::vector<float> logits(const MandarinBertTokenizer::Encoded&,
                              std::ptrdiff_t position) override {
        // The compare-exchange loop raises mostAtOnce to this call's count unless another thread
        // has already recorded a higher one.
        const int now = ++inFlight;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        // Yielding keeps each call in flight longer, so overlapping calls would show up in
        // inFlight.
        for (int k = 0; k < 200; ++k) std::this_thread::yield();
        --inFlight;
        // Token 1 (character 0) reads ㄏㄤˊ, every other target its catalogue's first reading.
        return position == 1 ? std::vector<float>{1, 0, 0, 0} : std::vector<float>{};
    }

    std::atomic<int> inFlight{0};
    std::atomic<int> mostAtOnce{0};
};

// Four threads make 50 calls each. mostAtOnce staying 1 shows logits never ran concurrently, and
// every call must still get the same answers: ㄏㄤˊ from the scores at token 1, and the first
// catalogue readings for the other two targets.
TEST(MandarinG2pwModelTest, CallsFromSeveralThreadsRunOneAtATime) {
    ScriptedG2pw model;
    const std::vector<std::string> characters{"行", "长", "行"};
    const std::vector<std::ptrdiff_t> targets{0, 1, 2};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                if (model.disambiguate(characters, targets) !=
                    MandarinG2pwModel::Answers{{0, "ㄏㄤˊ"}, {1, "ㄔㄤˊ"}, {2, "ㄒㄧㄥˊ"}})
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(model.mostAtOnce, 1);
}

}  // namespace
}  // namespace sonaveil::test
