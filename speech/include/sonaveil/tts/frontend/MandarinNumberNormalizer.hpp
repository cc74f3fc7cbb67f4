#pragma once
// Digits in Chinese text rewritten as Chinese numerals, read as their context asks: a year digit
// by digit, a month, day or hour as a number, a price with its currency word, a percentage, a
// fraction, a decimal. Fourteen regular-expression rules run in a fixed order, each over the
// whole output of the one before. Stateless and safe from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaveil::MandarinNumberNormalizer {

std::string normalize(std::string_view text);

// A match's groups: index 0 the whole match, then each group, absent when it took no part.
using Groups = std::vector<std::optional<std::string>>;
using Replace = std::function<std::string(const Groups&)>;

// Replaces every non-overlapping match of the pattern, left to right, by what `replace` makes of
// it. A pattern that does not compile is logged and the text returned unchanged.
std::string applyRule(std::string_view pattern, std::string_view text, const Replace& replace);

// Digit by digit: 2024 reads 二零二四; "-" reads 负, "." reads 点, other characters are dropped.
std::string readDigits(std::string_view text);
// As a number: 1234 reads 一千二百三十四; 10 to the 16th and beyond digit by digit.
std::string readInteger(std::int64_t value);
// ASCII digits with an optional sign read as a number; any other text comes back unchanged.
std::string readIntegerText(std::string_view text);
// A number with an optional fraction: 3.50 reads 三点五, .5 reads 点五.
std::string readDecimal(std::string_view text);

}  // namespace sonaveil::MandarinNumberNormalizer
