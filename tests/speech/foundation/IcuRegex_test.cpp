// The shared regular expressions: UTF-16 offsets mapped back to UTF-8, a pattern that does not
// compile, and a search that gives up at its time limit instead of stalling.
#include <gtest/gtest.h>

#include <string>

#include "foundation/IcuRegex.hpp"

namespace sonaveil::icu_regex_test {
namespace {

TEST(IcuRegexTest, MatchesCarryUtf16OffsetsThatMapBackToBytes) {
    const Utf16Text text("a😀 BC bc");
    const IcuRegex pattern("(b)c", true);
    ASSERT_TRUE(pattern.valid());
    const auto found = pattern.findAll(text.units());
    EXPECT_FALSE(found.stopped);
    ASSERT_EQ(found.matches.size(), 2u);
    EXPECT_EQ(found.matches[0][0].start, 4);  // the emoji is two UTF-16 units
    EXPECT_EQ(text.byteOffset(found.matches[0][0].start), 6u);
    EXPECT_EQ(text.byteOffset(found.matches[1][1].end), 10u);
    EXPECT_EQ(text.byteOffset(2), std::nullopt);  // inside the surrogate pair
    EXPECT_EQ(text.byteOffset(100), std::nullopt);
    EXPECT_EQ(pattern.firstMatch(Utf16Text("x").units()), std::nullopt);
}

TEST(IcuRegexTest, ABadPatternFindsNothingAndALongSearchStops) {
    const IcuRegex bad("(unclosed", false);
    EXPECT_FALSE(bad.valid());
    EXPECT_NE(bad.error().find("U_REGEX"), std::string::npos);
    EXPECT_TRUE(bad.findAll(Utf16Text("(unclosed").units()).matches.empty());

    std::string text;
    for (int i = 0; i < 100000; ++i) text += "<a x";
    const IcuRegex slow("<a\\s+([^>]+)>", false, 50);
    const auto found = slow.findAll(Utf16Text(text).units());
    EXPECT_TRUE(found.stopped);
    EXPECT_TRUE(found.matches.empty());
}

}  // namespace
}  // namespace sonaveil::icu_regex_test
