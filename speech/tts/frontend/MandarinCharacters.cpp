#include "tts/frontend/MandarinCharacters.hpp"

#include <unicode/uchar.h>

#include "foundation/UnicodeText.hpp"
#include "sonaveil/foundation/StringUtils.hpp"

namespace sonaveil::mandarin {
namespace {

// Scalars whose grapheme break class is Other (and are not U+FFFD of a broken sequence) break
// from both neighbours when every scalar of the text is one of them: the scalars are the
// characters then.
bool allStandAlone(const std::vector<char32_t>& scalars) {
    for (const char32_t c : scalars) {
        if (c < 0x80) {
            if (c == '\r' || c == '\n' || c < 0x20 || c == 0x7F) return false;
            continue;
        }
        if (c == 0xFFFD || u_getIntPropertyValue(static_cast<UChar32>(c),
                                                 UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_OTHER)
            return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> characters(std::string_view text) {
    const std::vector<char32_t> scalars = unicode::scalars(text);
    if (!allStandAlone(scalars) || !unicode::isValidUtf8(text))
        return StringUtils::graphemeClusters(text);
    std::vector<std::string> out;
    out.reserve(scalars.size());
    for (const char32_t c : scalars) {
        std::string one;
        unicode::appendUtf8(one, c);
        out.push_back(std::move(one));
    }
    return out;
}

std::size_t characterCount(std::string_view text) {
    const std::vector<char32_t> scalars = unicode::scalars(text);
    if (allStandAlone(scalars) && unicode::isValidUtf8(text)) return scalars.size();
    return StringUtils::graphemeClusters(text).size();
}

std::string composed(std::string_view character) {
    // ASCII is its own composed form.
    for (const char c : character) {
        if (static_cast<unsigned char>(c) >= 0x80) return unicode::nfc(character);
    }
    return std::string(character);
}

}  // namespace sonaveil::mandarin
