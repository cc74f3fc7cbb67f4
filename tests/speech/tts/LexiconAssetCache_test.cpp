// The lexicon cache: filtering by the allowed symbols, the re-read while the case-sensitive map
// is empty, and what each failure leaves behind.
#include <gtest/gtest.h>

#include "sonaveil/tts/frontend/LexiconAssetCache.hpp"
#include "sonaveil/tts/frontend/TTSError.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::lexicon_asset_cache_test {
namespace {

using Symbols = std::vector<std::string>;

class LexiconAssetCacheTest : public ::testing::Test {
  protected:
    // Each test writes the file into a fresh temporary folder that load reads from.
    void write(const std::string& json) {
        ttstest::writeText(dir_.path() / "us_lexicon_cache.json", json);
    }

    // Every load failure is a TTSError of kind processingFailed. The helper returns its message,
    // or "(loaded)" when nothing is thrown.
    std::string failureOf(LexiconAssetCache& cache,
                          const std::unordered_set<std::string>& allowed) {
        try {
            cache.load(dir_.path(), allowed);
        } catch (const TTSError& e) {
            EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
            return e.what();
        }
        return "(loaded)";
    }

    testsupport::TempDir dir_;
    const std::unordered_set<std::string> allowed_{"h", "ə", "l", "oʊ"};
};

// Symbols outside the allowed set are dropped and the order of the rest is kept. "zzz" stays with
// an empty list, and the unknown "extra" key is ignored.
TEST_F(LexiconAssetCacheTest, KeepsAllowedSymbolsInFileOrderAndRereadsWhileCaseSensitiveIsEmpty) {
    write(
        R"({"lower": {"hello": ["h", "x", "oʊ"], "zzz": ["q"]}, "caseSensitive": {}, "extra": 1})");
    LexiconAssetCache cache;
    cache.load(dir_.path(), allowed_);
    auto [lower, caseSensitive] = cache.lexicons();
    EXPECT_EQ(lower.at("hello"), (Symbols{"h", "oʊ"}));
    EXPECT_EQ(lower.at("zzz"), Symbols{});
    EXPECT_TRUE(caseSensitive.empty());
    EXPECT_TRUE(cache.isLoaded());

    // Read again: the empty case-sensitive map sends the call back to the file.
    write(R"({"lower": {"low": ["l"]}, "caseSensitive": {"NASA": ["n", "l"]}})");
    // This second read replaces both maps: "lower" now holds only "low", and NASA keeps just "l".
    cache.load(dir_.path(), allowed_);
    std::tie(lower, caseSensitive) = cache.lexicons();
    EXPECT_EQ(lower.size(), 1u);
    EXPECT_EQ(caseSensitive.at("NASA"), Symbols{"l"});

    // Now held: a deleted file changes nothing.
    std::filesystem::remove(dir_.path() / "us_lexicon_cache.json");
    // Once the case-sensitive map has entries, load returns without touching the file.
    EXPECT_NO_THROW(cache.load(dir_.path(), allowed_));
    EXPECT_EQ(cache.lexicons().second.at("NASA"), Symbols{"l"});
}

// With nothing allowed, every list becomes empty but every word is still present.
TEST_F(LexiconAssetCacheTest, AnEmptyAllowedSetEmptiesTheListsButKeepsTheWords) {
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {"Hi": ["h"]}})");
    LexiconAssetCache cache;
    cache.load(dir_.path(), {});
    EXPECT_EQ(cache.lexicons().first.at("hello"), Symbols{});
    EXPECT_EQ(cache.lexicons().second.at("Hi"), Symbols{});
}

TEST_F(LexiconAssetCacheTest, FailuresKeepOrResetTheInstanceAsTheyShould) {
    LexiconAssetCache cache;
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    cache.load(dir_.path(), allowed_);

    std::filesystem::remove(dir_.path() / "us_lexicon_cache.json");
    // A missing file throws but keeps the data already loaded.
    EXPECT_EQ(failureOf(cache, allowed_),
              "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_TRUE(cache.isLoaded());

    write(R"({"lower": {}, "caseSensitive": {"Hi": ["h"]}})");
    // A file whose lower map is empty gets the no-entries message, even though "Hi" has an allowed
    // symbol. The earlier data stays.
    EXPECT_EQ(
        failureOf(cache, allowed_),
        "Processing failed: us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(cache.lexicons().first.count("hello"), 1u);

    // The bad files are: a missing caseSensitive map, a symbol that is not a string, a top-level
    // array, and invalid JSON. Each is preceded by a good load whose empty case-sensitive map
    // forces a re-read. A parse failure then clears the instance.
    for (const char* bad :
         {R"({"lower": {"hello": ["h"]}})", R"({"lower": {"a": [1]}, "caseSensitive": {}})",
          "[1, 2]", "{not json"}) {
        write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
        cache.load(dir_.path(), allowed_);
        write(bad);
        const std::string failure = failureOf(cache, allowed_);
        // rfind from position 0 returning 0 means the message starts with this prefix.
        EXPECT_EQ(failure.rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u)
            << failure;
        EXPECT_FALSE(cache.isLoaded()) << bad;
        EXPECT_TRUE(cache.lexicons().first.empty()) << bad;
    }
    // A folder in the file's place is unreadable, not waited on.
    std::filesystem::remove(dir_.path() / "us_lexicon_cache.json");
    // Making the path a directory makes the read fail with the load error.
    std::filesystem::create_directory(dir_.path() / "us_lexicon_cache.json");
    EXPECT_NE(failureOf(cache, allowed_).find("Failed to load lexicon cache: "), std::string::npos);
}

}  // namespace
}  // namespace sonaveil::lexicon_asset_cache_test
