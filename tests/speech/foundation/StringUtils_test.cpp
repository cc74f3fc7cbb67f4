/*
 * Checks StringUtils edit distance in two forms: over text, where a unit is a user-perceived
 * character rather than a byte, and over lists of whole elements such as words or integers.
 */
#include "sonaveil/foundation/StringUtils.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonaveil {
namespace {

TEST(StringUtils, EditDistanceCountsGraphemeClusters) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    // Worked: flaw to lawn drops f and appends n, two edits. Kitten to sitting replaces k and e
    // and appends g, three edits.
    const std::vector<Case> cases = {
        {"flaw", "lawn", 2},
        {"", "abc", 3},
        {"abc", "", 3},
        {"kitten", "sitting", 3},
        {"same", "same", 0},
        {"e\xCC\x81", "e", 1},                        // e + combining acute is one character
        {"caf\xC3\xA9", "cafe\xCC\x81", 0},           // precomposed and combined forms are equal
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "", 1},  // emoji with skin-tone modifier
        {"a\xFF", "a?", 1},                           // invalid UTF-8 counts as one replacement
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.a), std::string_view(c.b)),
                  c.distance)
            << c.a << " / " << c.b;
    }
}

TEST(StringUtils, EditDistanceOverElementLists) {
    const std::vector<std::string> a = {"the", "quick", "fox"};
    const std::vector<std::string> b = {"the", "fox", "jumps"};
    // Removing quick and appending jumps gives 2. Against an empty list, each of the three words
    // costs one deletion.
    EXPECT_EQ(StringUtils::levenshteinDistance(a, b), 2u);
    EXPECT_EQ(StringUtils::levenshteinDistance(a, std::vector<std::string>{}), 3u);
    const std::vector<int> x = {1, 2, 3, 4};
    const std::vector<int> y = {2, 3, 4, 5};
    // Dropping the leading 1 and appending 5 costs two edits, even though every position differs.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::span<const int>(x), std::span<const int>(y)),
              2u);
}

}  // namespace
}  // namespace sonaveil
