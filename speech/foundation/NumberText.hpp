#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace sonaveil::detail {

// A double as our log lines print it: shortest round-trip digits, integral values with ".0"
// (16000.0), so rates read the same in every log line.
template <typename Number>
std::string shortestText(Number value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

inline std::string doubleText(double value) { return shortestText(value); }

// The same for single-precision values: the shortest digits that read back as the same float
// ("0.1", "1.0", "inf").
inline std::string floatText(float value) { return shortestText(value); }

// One number through a printf pattern ("%.2f").
inline std::string formatNumber(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace sonaveil::detail
