#pragma once
#include <charconv>
#include <string>

namespace platform::ml::detail {

// A number for an error text as std::to_string writes it ("%f"), but with a decimal point in
// every locale: std::to_string follows the process's locale ("0,500000" under a German one).
inline std::string numberText(double value) {
    char text[400];  // the widest double in fixed notation: 309 digits and 7 more
    return std::string(
        text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr);
}

}  // namespace platform::ml::detail
