#pragma once
#include <charconv>
#include <string>

namespace platform::ml::detail {

// A number for an error text, in the shortest digits that read back the same. std::to_string
// would follow the process's locale and write "0,500000" under a German one.
inline std::string numberText(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace platform::ml::detail
