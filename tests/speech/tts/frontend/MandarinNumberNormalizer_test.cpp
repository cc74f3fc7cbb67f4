// Digits in Chinese text rewritten as Chinese numerals, and the four readings behind the rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "sonaveil/tts/frontend/MandarinNumberNormalizer.hpp"

namespace sonaveil::test {
namespace {

namespace N = MandarinNumberNormalizer;

// Whole strings pass through normalize: dates end in 日 whether written 号, 日, with dashes or with
// slashes; years read digit by digit; the currency name follows the amount; a fraction reads its
// denominator first; a bare minus sign stays.
TEST(MandarinNumberNormalizerTest, RewritesNumbersInContext) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"2024年5月10号", "二零二四年五月十日"},
        {"2024年5月10日", "二零二四年五月十日"},
        {"2024-05-10", "二零二四年五月十日"},
        {"2024/5/10", "二零二四年五月十日"},
        {"2024年5月", "二零二四年五月"},
        {"2024年", "二零二四年"},
        {"12:30", "十二点三十分"},
        {"08:05:09", "八点五分九秒"},
        {"¥12.50", "十二点五元"},
        {"￥12.50", "十二点五元"},
        {"$3", "三美元"},
        {"€1.5", "一点五欧元"},
        {"£100", "一百英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"3.14", "三点一四"},
        {"-5", "-五"},
        // Patterns are not anchored at number boundaries.
        {"123:45", "一二十三点四十五分"},
        // 25 digits do not fit 64 bits and stay; 17 digits that fit are read one by one.
        {"1234567890123456789012345", "1234567890123456789012345"},
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},
        {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        // Full-width digits match; a year reads them, an integer reading leaves them.
        {"２０２４年", "二零二四年"},
        {"我有１２个", "我有１２个"},
        {"共105人，110元", "共一百零五人，一百一十元"},
        {"没有数字", "没有数字"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(N::normalize(c.text), c.expected);
    }
}

// Zeros inside a number collapse to one 零 (105, 1001, 10010, 200000003), trailing zeros vanish,
// and a leading one is dropped only before 十 alone (10, 100000) and kept after a higher unit
// (110); 10^16 and above read digit by digit.
TEST(MandarinNumberNormalizerTest, IntegerReadings) {
    struct Case {
        std::int64_t value;
        const char* expected;
    };
    const Case cases[] = {
        {0, "零"},
        {10, "十"},
        {15, "十五"},
        {20, "二十"},
        {105, "一百零五"},
        {110, "一百一十"},
        {1001, "一千零一"},
        {1010, "一千零一十"},
        {1100, "一千一百"},
        {1234, "一千二百三十四"},
        {10010, "一万零一十"},
        {20000, "二万"},
        {100000, "十万"},
        {200000003, "二亿零三"},
        {200003000, "二亿三千"},
        {-42, "负四十二"},
        {10'000'000'000'000'000, "一零零零零零零零零零零零零零零零零"},
        // The most negative value has no positive counterpart: its magnitude is read unsigned.
        {std::numeric_limits<std::int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
    };
    // SCOPED_TRACE labels each failure with the value under test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(N::readInteger(c.value), c.expected);
    }
}

// readDigits reads each numeral character, - as 负 and . as 点, and drops everything else;
// readIntegerText returns text it cannot read as a 64-bit integer unchanged; readDecimal drops
// trailing fractional zeros and reads an integer part digit by digit when it is full-width or too
// long.
TEST(MandarinNumberNormalizerTest, TextReadings) {
    struct Case {
        std::string (*read)(std::string_view);
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {N::readDigits, "2024", "二零二四"},
        {N::readDigits, "-3.5", "负三点五"},
        {N::readDigits, "２三x", "二三"},  // numeral characters read, others dropped
        {N::readDigits, "十", ""},
        {N::readDigits, "", ""},
        {N::readIntegerText, "+12", "十二"},
        {N::readIntegerText, "-0", "零"},
        {N::readIntegerText, "-9223372036854775808", "负九二二三三七二零三六八五四七七五八零八"},
        {N::readIntegerText, "9223372036854775808", "9223372036854775808"},
        {N::readIntegerText, "１２", "１２"},
        {N::readIntegerText, "", ""},
        {N::readIntegerText, "+", "+"},
        {N::readDecimal, "3.14", "三点一四"},
        {N::readDecimal, "3.50", "三点五"},
        {N::readDecimal, "3.0", "三"},
        {N::readDecimal, "3.00", "三"},
        {N::readDecimal, "0.5", "零点五"},
        {N::readDecimal, ".5", "点五"},
        {N::readDecimal, "1.2.3", "一点二点三"},
        {N::readDecimal, "12", "十二"},
        {N::readDecimal, "１２", "一二"},
        {N::readDecimal, "99999999999999999999.5", "九九九九九九九九九九九九九九九九九九九九点五"},
    };
    // Each case calls the reader through its function pointer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.read(c.text), c.expected);
    }
}

TEST(MandarinNumberNormalizerTest, ApplyRuleReplacesEachMatchWithItsGroups) {
    // Groups holds the whole match at index 0 and an empty optional for a group that took no part;
    // each match is replaced by the callback's result.
    const auto swapped = N::applyRule("(a)(x)?(b)", "-ab-ab-", [](const N::Groups& g) {
        EXPECT_EQ(g.size(), 4u);
        EXPECT_FALSE(g[2].has_value());
        return *g[3] + *g[1] + "(" + *g[0] + ")";
    });
    EXPECT_EQ(swapped, "-ba(ab)-ba(ab)-");
    // With no match the callback is never used and the text comes back unchanged.
    EXPECT_EQ(N::applyRule("q", "abc", [](const N::Groups&) { return std::string("!"); }), "abc");
    // A pattern that does not compile leaves the text as it is instead of stopping the process.
    EXPECT_EQ(N::applyRule("(", "abc", [](const N::Groups&) { return std::string("!"); }), "abc");
}

// Four threads each run normalize 200 times and compare with the single-threaded result; each
// thread counts into its own slot, so no two threads write the same int.
TEST(MandarinNumberNormalizerTest, ConcurrentCallsAgree) {
    const std::string text = "2024年5月10号 12:30 ¥12.50 50% 3/4 3.14 123";
    const std::string expected = N::normalize(text);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The bool comparison adds 1 for each mismatch and 0 otherwise.
            for (int k = 0; k < 200; ++k) mismatches[t] += N::normalize(text) != expected;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace sonaveil::test
