#pragma once
// Texts measured in user-perceived characters, with a fast path for plain ASCII (where every
// byte is one character and mapping is the ASCII one). The rescorer's similarity and the BK-tree
// compute these many times per transcript.
#include <cstddef>
#include <string>
#include <string_view>

namespace sonaveil::vocabulary {

// ASCII without carriage returns: every byte is one user-perceived character.
bool isPlainAscii(std::string_view text) noexcept;
// Full Unicode lowercase mapping of the root locale.
std::string lowercasedText(std::string_view text);
std::size_t characterCount(std::string_view text);
// Levenshtein distance over user-perceived characters, canonically equivalent characters equal.
std::size_t characterDistance(std::string_view a, std::string_view b);

}  // namespace sonaveil::vocabulary
