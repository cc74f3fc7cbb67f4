/*
 * Lowercases, counts and measures edit distance over user-perceived characters, working byte by
 * byte when text is plain ASCII and falling back to Unicode routines otherwise.
 */
#include "vocabulary/CharacterText.hpp"

#include <span>

#include "sonaveil/foundation/StringUtils.hpp"
#include "foundation/UnicodeText.hpp"

namespace sonaveil::vocabulary {

bool isPlainAscii(std::string_view text) noexcept {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // CR followed by LF forms one grapheme cluster, so text with a carriage return cannot be
        // counted byte by byte.
        if (byte >= 0x80 || byte == '\r') return false;
    }
    return true;
}

std::string lowercasedText(std::string_view text) {
    if (!isPlainAscii(text)) return unicode::lowercased(text);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::size_t characterCount(std::string_view text) {
    return isPlainAscii(text) ? text.size() : StringUtils::graphemeClusters(text).size();
}

std::size_t characterDistance(std::string_view a, std::string_view b) {
    // For plain ASCII, bytes and grapheme clusters coincide, so the byte-wise distance equals the
    // Unicode one.
    if (isPlainAscii(a) && isPlainAscii(b)) {
        return StringUtils::levenshteinDistance(std::span<const char>(a.data(), a.size()),
                                                std::span<const char>(b.data(), b.size()));
    }
    return StringUtils::levenshteinDistance(a, b);
}

}  // namespace sonaveil::vocabulary
