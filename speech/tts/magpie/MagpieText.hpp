#pragma once
// The character walks the Magpie text code shares: user-perceived characters, with plain ASCII
// (which never joins characters but CR LF) taken byte by byte without the break rules.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/StringUtils.hpp"

namespace sonaveil::magpietext {

inline bool isPlainAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
    }
    return true;
}

inline std::vector<std::string> characters(std::string_view text) {
    if (isPlainAscii(text)) {
        std::vector<std::string> out;
        out.reserve(text.size());
        for (const char c : text) out.emplace_back(1, c);
        return out;
    }
    return StringUtils::graphemeClusters(text);
}

inline std::size_t characterCount(std::string_view text) {
    return isPlainAscii(text) ? text.size() : StringUtils::graphemeClusters(text).size();
}

// The first scalar of a character, which decides its properties.
inline char32_t firstScalar(std::string_view character) {
    if (character.empty()) return 0;
    if (static_cast<unsigned char>(character[0]) < 0x80) return static_cast<char32_t>(character[0]);
    const auto scalars = unicode::scalars(character);
    return scalars.empty() ? 0 : scalars[0];
}

inline bool isWhitespaceCharacter(std::string_view character) {
    return !character.empty() && unicode::isWhiteSpace(firstScalar(character));
}

}  // namespace sonaveil::magpietext
