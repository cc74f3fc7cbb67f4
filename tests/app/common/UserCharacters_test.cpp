// Counting and cutting by user-perceived characters.
#include <gtest/gtest.h>

#include "common/UserCharacters.hpp"

namespace parlowen {
namespace {

TEST(UserCharactersTest, CountsGraphemeClusters) {
    const struct {
        const char* text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\u0301a\u0308\u0323", 2},       // combining marks
        {"👨‍👩‍👧‍👦", 1},  // family, joined by ZWJ
        {"🇩🇪🇫🇷", 2},                       // two flags
        {"👦🇩🇪", 2},                        // a flag after an emoji
        {"👨‍👩‍👧‍👦🇩🇪🇫🇷x", 4},
        {"👍🏽", 1},  // skin tone
    };
    for (const auto& c : cases)
        EXPECT_EQ(userCharacterCount(std::string(c.text)), c.count) << c.text;
}

TEST(UserCharactersTest, PrefixKeepsWholeCharacters) {
    EXPECT_EQ(userCharacterPrefix("👦🇩🇪🇫🇷tail", 2), "👦🇩🇪");
    EXPECT_EQ(userCharacterPrefix("e\u0301x", 1), "e\u0301");
    EXPECT_EQ(userCharacterPrefix("short", 10), "short");
    EXPECT_EQ(userCharacterPrefix("abc", 0), "");
}

}  // namespace
}  // namespace parlowen
