/*
 * Checks whether UTF-8 text uses only characters that a given script allows. textFitsScript
 * decodes the text one scalar at a time with nextScalar and asks accepts about each one. The first
 * ill-formed sequence or rejected scalar makes it return false, and empty text passes. Latin
 * admits printable ASCII, the Latin blocks and combining diacritics, while Cyrillic and Greek
 * admit their own blocks plus ASCII that is not a letter.
 */
#include "sonaveil/foundation/Script.hpp"

#include <cstdint>
#include <optional>

namespace sonaveil {
namespace {

// Decodes one UTF-8 scalar at `pos`, advancing it; nothing for an invalid sequence.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& pos) {
    // The caller must ensure pos < text.size(). The high bits of the lead byte choose the sequence
    // length and how many payload bits the lead byte carries.
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t scalar = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        scalar = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        scalar = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        scalar = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off at the end of the text is rejected before any continuation byte is read.
    if (pos + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        // Example: "é" is C3 A9. The lead byte gives 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 =
        // 0xE9.
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalars.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMinimum is indexed by length. For example, C0 80 decodes to 0, which is below 0x80, so the
    // overlong form is refused.
    if (scalar < kMinimum[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return std::nullopt;
    }
    // pos moves only on success, so after a failure it still points at the offending byte.
    pos += length;
    return scalar;
}

bool in(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }

bool asciiButLetters(char32_t c) {
    // Space, digits, punctuation and 0x7F pass, but A-Z and a-z do not, so Cyrillic or Greek text
    // that contains Latin letters fails.
    return in(c, 0x20, 0x7F) && !in(c, U'A', U'Z') && !in(c, U'a', U'z');
}

bool accepts(Script script, char32_t c) {
    switch (script) {
        case Script::latin:
            // Combining diacritics (0x300..0x36F) are included so that decomposed accented letters
            // still fit.
            return in(c, 0x20, 0x7F) || in(c, 0xA0, 0xFF) || in(c, 0x100, 0x24F) ||
                   in(c, 0x300, 0x36F) || in(c, 0x1E00, 0x1EFF);
        case Script::cyrillic:
            return in(c, 0x400, 0x4FF) || asciiButLetters(c);
        case Script::greek:
            // The 0x300..0x3FF range also covers the combining diacritics that sit just below the
            // Greek block.
            return in(c, 0x300, 0x3FF) || in(c, 0x1F00, 0x1FFF) || asciiButLetters(c);
    }
    // This is reached only for a Script value outside the listed enumerators.
    return false;
}

}  // namespace

bool textFitsScript(std::string_view utf8, Script script) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto scalar = nextScalar(utf8, pos);
        if (!scalar || !accepts(script, *scalar)) return false;
    }
    return true;
}

}  // namespace sonaveil
