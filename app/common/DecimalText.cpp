#include "common/DecimalText.hpp"

#include <algorithm>
#include <charconv>

namespace parlowen {

std::string decimalText(double value, int decimals) {
    // The largest finite double has 309 integral digits.
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value,
                                            std::chars_format::fixed, std::clamp(decimals, 0, 30));
    if (error != std::errc()) return {};
    return std::string(text, end);
}

}  // namespace parlowen
