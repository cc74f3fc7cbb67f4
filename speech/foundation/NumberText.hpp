#pragma once

#include <cctype>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace sonaveil::detail {

// snprintf in the C locale: a decimal point and no grouping whatever locale the process runs
// in (an application may have taken a German one from the environment). Every number text of
// the library goes through it or through to_chars.
int formatInCLocale(char* buffer, std::size_t size, const char* pattern, ...)
    __attribute__((format(printf, 3, 4)));

// A number as our log lines print it: shortest round-trip digits, integral values with ".0"
// (16000.0), so rates read the same in every log line.
template <std::floating_point T>
std::string shortestText(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

inline std::string doubleText(double value) { return shortestText(value); }

// printf-style fixed decimals ("%.2f"), as timings and scores are printed in log lines.
inline std::string fixed(double value, int decimals = 2) {
    char text[64];
    formatInCLocale(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A decimal integer as the standard integer parse reads it: an optional "+" or "-", then digits
// only, within the type's range.
template <std::signed_integral T>
std::optional<T> parseDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::size_t digitsAt = !text.empty() && text.front() == '-' ? 1 : 0;
    if (text.size() <= digitsAt || !std::isdigit(static_cast<unsigned char>(text[digitsAt]))) {
        return std::nullopt;
    }
    T value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Used for the id keys of vocabulary files.
inline std::optional<int> parseDecimalInt(std::string_view text) { return parseDecimal<int>(text); }

// A float as our log lines print it: the shortest digits that read back as the same float
// ("0.1", "1.0", "inf").
inline std::string floatText(float value) { return shortestText(value); }

// One number through a printf pattern ("%.2f").
inline std::string formatNumber(const char* pattern, double value) {
    char buffer[64];
    formatInCLocale(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace sonaveil::detail
