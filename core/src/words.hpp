#pragma once
#include <cstdint>
#include <string_view>

namespace quorvale::core::detail {

// The word count of count_words, without the interface's debug record (for the stores).
std::int64_t countWords(std::string_view text) noexcept;

}  // namespace quorvale::core::detail
