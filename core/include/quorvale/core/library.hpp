#pragma once
// Library-wide functions: version and word count.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvale::core {

// The core library's version, "0.4.0".
std::string get_version();

// Number of non-empty runs between characters with the Unicode White_Space property.
// Bytes that are not valid UTF-8 count as word characters.
std::int64_t count_words(const std::string& text);

}  // namespace quorvale::core
