// The text normaliser without a native library in the process, then with one loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dl/SymbolScope.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/vocabulary/ctc/TextNormalizer.hpp"

namespace sonaveil::test {
namespace {

using ::testing::Contains;

// Loaded once and kept: normalisers hold the library's entry points.
const platform::dl::SharedLibrary& fakeLibrary() {
    // true opens the library into the process's global namespace, where a TextNormalizer built
    // without a symbol scope looks for its entry points.
    static const auto* library = new platform::dl::SharedLibrary(FAKE_TEXT_NORMALIZER_PATH, true);
    return *library;
}

template <class F>
F entry(const char* name) {
    // The caller must give F the exact signature of the exported symbol.
    return reinterpret_cast<F>(fakeLibrary().symbol(name));
}

// Every optional field is set, so the equality checks below cover them.
ASRResult resultWithText(std::string text) {
    ASRResult result;
    result.text = std::move(text);
    result.confidence = 0.75f;
    result.duration = 2.0;
    result.tokenTimings = std::vector<TokenTiming>{};
    result.performanceMetrics = ASRPerformanceMetrics{};
    return result;
}

TEST(TextNormalizerTest, UnavailableThenAvailableInOneProcess) {
    hubtest::RecordingLog::shared()->clear();
    // This must be built before the first fakeLibrary call, while no normaliser is loaded in the
    // process.
    const TextNormalizer without;
    EXPECT_FALSE(without.isNativeAvailable());
    EXPECT_THAT(hubtest::RecordingLog::shared()->messages("TextNormalizer"),
                Contains("No native text normaliser found in the process; text is left unchanged"));
    // With no library, each call returns its input untouched, whitespace included.
    for (const std::string text : {"  3 percent  ", "a  dot b", ""}) {
        EXPECT_EQ(without.normalize(text), text);
        EXPECT_EQ(without.normalizeSentence(text), text);
        EXPECT_EQ(without.normalizeSentence(text, 4), text);
    }
    const ASRResult plain = resultWithText("3 percent");
    EXPECT_EQ(without.normalize(plain), plain);
    EXPECT_EQ(without.version(), std::nullopt);
    EXPECT_EQ(without.ruleCount(), 0u);
    EXPECT_FALSE(without.removeRule("x"));

    // Loads the library into the global namespace for the next normaliser.
    fakeLibrary();
    const TextNormalizer with;
    ASSERT_TRUE(with.isNativeAvailable());
    // Availability is settled at construction; loading a library later does not change it.
    EXPECT_FALSE(without.isNativeAvailable()) << "an existing normaliser does not look again";
    EXPECT_EQ(with.version(), "fake 1.0");

    const auto frees = entry<int (*)()>("fake_normalizer_frees");
    const auto calls = entry<int (*)()>("fake_normalizer_calls");
    // Frees are counted from here, because the library's counters cover the whole process.
    const int freesBefore = frees();

    struct Case {
        std::string text;
        std::string sentence;  // normalizeSentence
    };
    const std::vector<Case> cases = {
        {"  3 percent  ", "S(3 percent)"},       {"  three   apples  ", "S(  three   apples  )"},
        {"3 Percent. off", "S(3 Percent. off)"}, {"5  PERCENT", "S(5 PERCENT)"},
        {"a  dot NULL", "a dot NULL"},           {"BADUTF8", "bad \uFFFD\uFFFD end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(with.normalizeSentence(c.text), c.sentence);
    }
    EXPECT_EQ(with.normalize("  3 percent  "), "N(  3 percent  )");
    EXPECT_EQ(with.normalizeSentence(" 1 dash 2", 7), "M7(1 dash 2)");
    EXPECT_EQ(frees() - freesBefore, 7) << "every text the library returned was freed once";

    // A text holding NUL would reach the library cut short: it is returned as it is.
    const int callsBefore = calls();
    // The length is given explicitly so that the bytes after the NUL stay in the string, 17 bytes
    // in all.
    const std::string withNul("3 percent\0 secret", 17);
    EXPECT_EQ(with.normalize(withNul), withNul);
    EXPECT_EQ(with.normalizeSentence(withNul), withNul);
    // The call counter is unchanged, so neither text reached the library.
    EXPECT_EQ(calls(), callsBefore);

    const ASRResult unchanged = resultWithText("NULL");
    EXPECT_EQ(with.normalize(unchanged), unchanged);
    // Only the text changes: confidence and token timings are kept, while the performance metrics
    // come back empty.
    const ASRResult changed = with.normalize(resultWithText("3 percent"));
    EXPECT_EQ(changed.text, "S(3 percent)");
    EXPECT_EQ(changed.confidence, 0.75f);
    EXPECT_TRUE(changed.tokenTimings.has_value());
    EXPECT_FALSE(changed.performanceMetrics.has_value());

    with.addRule("one", "1");
    with.addRule("two", "2");
    EXPECT_EQ(with.ruleCount(), 2u);
    EXPECT_TRUE(with.removeRule("one"));
    with.clearRules();
    EXPECT_EQ(with.ruleCount(), 0u);
    EXPECT_FALSE(with.removeRule("two"));
}

}  // namespace
}  // namespace sonaveil::test

namespace sonaveil::test {
namespace {

// Each scope exposes only the chosen entry points of a locally opened library, to show which of
// them a normaliser needs.
TEST(TextNormalizerTest, OptionalEntryPointsFallBackAndRequiredOnesDecide) {
    // Opened locally: the process's global namespace stays as it was.
    const platform::dl::SharedLibrary library(FAKE_TEXT_NORMALIZER_PATH, false);
    auto scopeWith = [&](std::initializer_list<const char*> names) {
        platform::dl::FakeSymbolScope scope;
        for (const char* name : names) scope.add(name, library.symbol(name));
        return scope;
    };
    // Without nemo_normalize_sentence, sentence normalising falls back to nemo_normalize and
    // ignores the second argument; without nemo_rule_count the count is 0.
    const auto basic = scopeWith({"nemo_normalize", "nemo_free_string", "nemo_version"});
    const TextNormalizer fallback(&basic);
    ASSERT_TRUE(fallback.isNativeAvailable());
    EXPECT_EQ(fallback.normalizeSentence("1  plus 1"), "N(1 plus 1)");
    EXPECT_EQ(fallback.normalizeSentence("1  plus 1", 3), "N(1 plus 1)");
    EXPECT_EQ(fallback.ruleCount(), 0u);

    // nemo_version is required: without it the normaliser is unavailable, even though normalize is
    // present, and text passes through unchanged.
    const auto noVersion = scopeWith(
        {"nemo_normalize", "nemo_free_string", "nemo_normalize_sentence", "nemo_rule_count"});
    const TextNormalizer without(&noVersion);
    EXPECT_FALSE(without.isNativeAvailable());
    EXPECT_EQ(without.normalizeSentence("1  plus 1"), "1  plus 1");
}

}  // namespace
}  // namespace sonaveil::test
