#pragma once
// Numbers as the rescorer's debug lines print them.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace sonaveil::vocabulary {

// printf-style fixed decimals ("%.2f").
inline std::string fixed(double value, int decimals = 2) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Shortest round-trip digits, integral values with ".0" (4.5, 0.55, 5.0).
template <typename T>
std::string shortest(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

}  // namespace sonaveil::vocabulary
