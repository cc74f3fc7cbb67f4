/*
 * Decodes UTF-8 one character at a time with ICU's U8_NEXT and builds lossy repair, trimming and
 * collapsing of Unicode white space on that step. decodeAt is the forward step every function
 * uses; previousStart steps backwards for trimming the end and relies on valid input.
 */
#include "text.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorvale::core::detail {

namespace {

// Steps over one character at i; malformed input comes back as U+FFFD. ICU's macros take
// 32-bit offsets, so positions are kept in size_t and the view is bounded per step.
struct Char {
    char32_t value;
    std::size_t next;
};

Char decodeAt(std::string_view text, std::size_t i) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + i);
    const std::size_t rest = text.size() - i;
    // At most four bytes go to ICU, as no character is longer, so the int32 length cannot overflow
    // on large texts; U8_NEXT advances offset by at least one byte.
    const auto length = static_cast<std::int32_t>(rest < 4 ? rest : 4);
    std::int32_t offset = 0;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    // ICU reports an ill-formed sequence as a negative value.
    return {c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), i + static_cast<std::size_t>(offset)};
}

// The start of the character that ends just before `end` (valid UTF-8 assumed).
std::size_t previousStart(std::string_view text, std::size_t end) noexcept {
    // Walks back over at most three continuation bytes (10xxxxxx): for F0 9F 98 80 ending at end,
    // i stops on the F0 byte.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Char c = decodeAt(text, i);
        // A real U+FFFD in the input decodes to the same value, so its bytes are compared to tell
        // it from a replacement, and it is copied as is.
        if (c.value == U'\uFFFD' && text.substr(i, c.next - i) != "\xEF\xBF\xBD") {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text, i, c.next - i);
        }
        i = c.next;
    }
    return out;
}

bool isWhiteSpace(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trimWhiteSpace(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Char c = decodeAt(text, begin);
        if (!isWhiteSpace(c.value)) break;
        begin = c.next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previousStart(text, end);
        if (!isWhiteSpace(decodeAt(text, start).value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string collapseWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const Char c = decodeAt(text, i);
        if (isWhiteSpace(c.value)) {
            // A space is owed only after some text, so leading white space is dropped, and it is
            // written only before the next text, so trailing white space is dropped too.
            pendingSpace = !out.empty();
        } else {
            if (pendingSpace) out += ' ';
            pendingSpace = false;
            out.append(text, i, c.next - i);
        }
        i = c.next;
    }
    return out;
}

}  // namespace quorvale::core::detail
