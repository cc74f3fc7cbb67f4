#pragma once
// UTF-8 text helpers for decoded speech: lossy decoding and Unicode white-space handling.
#include <string>
#include <string_view>

namespace quorvale::core::detail {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Whether the character is white space in the Unicode sense (the White_Space property).
bool isWhiteSpace(char32_t c) noexcept;

// The text without leading and trailing Unicode white space. Expects valid UTF-8.
std::string_view trimWhiteSpace(std::string_view text) noexcept;

// The runs of non-white-space characters joined with single spaces. Expects valid UTF-8.
std::string collapseWhiteSpace(std::string_view text);

}  // namespace quorvale::core::detail
