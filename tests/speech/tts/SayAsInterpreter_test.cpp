// Say-as kinds and their examples, over ICU's English spell-out.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sonaveil/tts/frontend/SayAsInterpreter.hpp"

namespace sonaveil::say_as_interpreter_test {
namespace {

// One row: the tag content, its interpret-as kind, the optional format attribute and the expected
// spoken text.
struct Case {
    std::string content;
    std::string kind;
    std::optional<std::string> format;
    std::string expected;
};

// The kind and content are streamed with each failure, so a failing row can be found in a long
// table.
void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected)
            << c.kind << " '" << c.content << "'";
    }
}

// The kind is matched after trimming and ignoring case, and number content is trimmed too. An
// unknown kind such as currency returns the content unchanged, spaces included. "characters" puts
// a space after each character, so "AB C" has its own space followed by separators, giving three
// spaces between B and C. A combining accent stays with its base letter.
TEST(SayAsInterpreterTest, KindsAreFoundInAnyCaseAndUnknownKindsKeepTheContent) {
    expectAll({
        {" 42 ", " Cardinal\t", std::nullopt, "forty-two"},
        {" 42 ", "NUMBER", std::nullopt, "forty-two"},
        {" $5 ", "currency", std::nullopt, " $5 "},
        {"AB C", "characters", std::nullopt, "A B   C"},
        {"AB", "spell-out", std::nullopt, "A B"},
        {"e\u0301t", "characters", std::nullopt, "e\u0301 t"},
    });
}

// Cardinals drop commas, and "12.5" loses its point and is read as 125. A minus only counts in
// front, so "5-3" stays as it is, and so does a value too large to read. Ordinals strip a suffix
// such as "st" and keep words like "first". Digits drops every non-digit and yields an empty
// string if there are none. Telephone reads only ASCII digits, so the Arabic-Indic digits vanish.
TEST(SayAsInterpreterTest, CardinalOrdinalDigitsAndTelephone) {
    expectAll({
        {"1234", "cardinal", std::nullopt, "one thousand two hundred thirty-four"},
        {"-7", "cardinal", std::nullopt, "minus seven"},
        {"-5", "cardinal", std::nullopt, "minus five"},
        {"1,234", "cardinal", std::nullopt, "one thousand two hundred thirty-four"},
        {"12.5", "cardinal", std::nullopt, "one hundred twenty-five"},
        {"5-3", "cardinal", std::nullopt, "5-3"},
        {"abc", "cardinal", std::nullopt, "abc"},
        {"99999999999999999999", "cardinal", std::nullopt, "99999999999999999999"},
        {"3", "ordinal", std::nullopt, "third"},
        {"11", "ordinal", std::nullopt, "eleventh"},
        {"21st", "ordinal", std::nullopt, "twenty-first"},
        {"20", "ordinal", std::nullopt, "twentieth"},
        {"42", "ordinal", std::nullopt, "forty-second"},
        {"53", "ordinal", std::nullopt, "fifty-third"},
        {"65", "ordinal", std::nullopt, "sixty-fifth"},
        {"78", "ordinal", std::nullopt, "seventy-eighth"},
        {"89", "ordinal", std::nullopt, "eighty-ninth"},
        {"34", "ordinal", std::nullopt, "thirty-fourth"},
        {"100", "ordinal", std::nullopt, "one hundredth"},
        {"111", "ordinal", std::nullopt, "one hundred eleventh"},
        {"112", "ordinal", std::nullopt, "one hundred twelfth"},
        {"113", "ordinal", std::nullopt, "one hundred thirteenth"},
        {"1000", "ordinal", std::nullopt, "one thousandth"},
        {"0", "ordinal", std::nullopt, "zeroth"},
        {"first", "ordinal", std::nullopt, "first"},
        {"a1b2", "digits", std::nullopt, "one two"},
        {"abc", "digits", std::nullopt, ""},
        {"+1 (555) 010-0199", "telephone", std::nullopt,
         "one five five five zero one zero zero one nine nine"},
        {"١٢3", "telephone", std::nullopt, "three"},
    });
}

// Without a format, dates are read month/day/year, so 13/01/2020 is left unchanged. The format is
// case-insensitive, and an unknown one falls back to month/day/year. "1/2" with no format needs a
// year and is left unchanged. Years pair off ("twenty ten", "nineteen oh five", "eighteen
// hundred"), while 2000, 2007, 999 and 10000 are read as plain numbers.
TEST(SayAsInterpreterTest, DatesInEveryFieldOrderAndYearWords) {
    expectAll({
        {"12/25/2024", "date", std::nullopt, "December twenty-fifth twenty twenty-four"},
        {"2024-03-05", "date", "ymd", "twenty twenty-four March fifth"},
        {"13/01/2020", "date", std::nullopt, "13/01/2020"},
        {"13/01/2020", "date", "dmy", "thirteenth January twenty twenty"},
        {"13/01/2020", "date", "DMY", "thirteenth January twenty twenty"},
        {"3/4", "date", "md", "March fourth"},
        {"4/3", "date", "dm", "fourth March"},
        {"in 1984", "date", "y", "nineteen eighty-four"},
        {"7", "date", "m", "July"},
        {"13", "date", "m", "13"},
        {"9", "date", "d", "ninth"},
        {"1/2/1999", "date", "other", "January second nineteen ninety-nine"},
        {"1/2", "date", std::nullopt, "1/2"},
        {"July", "date", std::nullopt, "July"},
        {"2000", "date", "y", "two thousand"},
        {"2007", "date", "y", "two thousand seven"},
        {"2010", "date", "y", "twenty ten"},
        {"1800", "date", "y", "eighteen hundred"},
        {"1905", "date", "y", "nineteen oh five"},
        {"999", "date", "y", "nine hundred ninety-nine"},
        {"10000", "date", "y", "ten thousand"},
    });
}

// Zero minutes read as "o'clock", minutes under ten as "oh", and spaces around the colon are
// allowed. An AM/PM suffix leaves the text unchanged. ' marks minutes and " marks seconds, with
// singular units for one. An all-zero duration is left unchanged. Halves and quarters get their
// own words, and mixed numbers are joined by a space or '+'. A zero numerator still takes the
// plural. A zero denominator or a second slash leaves the text unchanged.
TEST(SayAsInterpreterTest, ClockTimesDurationsAndFractions) {
    expectAll({
        {"7:00", "time", std::nullopt, "seven o'clock"},
        {"7:05", "time", std::nullopt, "seven oh five"},
        {"10:30", "time", std::nullopt, "ten thirty"},
        {" 10 : 30 ", "time", std::nullopt, "ten thirty"},
        {"3:30 PM", "time", std::nullopt, "3:30 PM"},
        {"5'", "time", std::nullopt, "five minutes"},
        {"1'1\"", "time", std::nullopt, "one minute one second"},
        {"3'45\"", "time", std::nullopt, "three minutes forty-five seconds"},
        {"0'0\"", "time", std::nullopt, "0'0\""},
        {"noon", "time", std::nullopt, "noon"},
        {"1/2", "fraction", std::nullopt, "one half"},
        {"3/2", "fraction", std::nullopt, "three halves"},
        {"3/4", "fraction", std::nullopt, "three quarters"},
        {"1/4", "fraction", std::nullopt, "one quarter"},
        {"2 3/4", "fraction", std::nullopt, "two and three quarters"},
        {"1+1/2", "fraction", std::nullopt, "one and one half"},
        {"2/3", "fraction", std::nullopt, "two thirds"},
        {"1/8", "fraction", std::nullopt, "one eighth"},
        {"0/5", "fraction", std::nullopt, "zero fifths"},
        {"1/0", "fraction", std::nullopt, "1/0"},
        {"1/2/3", "fraction", std::nullopt, "1/2/3"},
    });
}

// Checks the whole irregular ordinal list from 1 to 19, every month name and every digit word,
// rather than samples.
TEST(SayAsInterpreterTest, OrdinalMonthAndDigitTablesInFull) {
    const char* ordinals[] = {"first",     "second",      "third",      "fourth",     "fifth",
                              "sixth",     "seventh",     "eighth",     "ninth",      "tenth",
                              "eleventh",  "twelfth",     "thirteenth", "fourteenth", "fifteenth",
                              "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
    for (int n = 1; n <= 19; ++n)
        EXPECT_EQ(SayAsInterpreter::interpret(std::to_string(n), "ordinal", std::nullopt),
                  ordinals[n - 1]);
    const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                            "July",    "August",   "September", "October", "November", "December"};
    for (int m = 1; m <= 12; ++m)
        EXPECT_EQ(SayAsInterpreter::interpret(std::to_string(m), "date", "m"), months[m - 1]);
    EXPECT_EQ(SayAsInterpreter::interpret("0123456789", "digits", std::nullopt),
              "zero one two three four five six seven eight nine");
}

}  // namespace
}  // namespace sonaveil::say_as_interpreter_test
