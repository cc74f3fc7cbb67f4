#include "quorvale/core/library.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "call.hpp"
#include "words.hpp"

namespace quorvale::core {

namespace {
constexpr std::string_view kTarget = "quorvale_core";
}

namespace detail {
std::int64_t countWords(std::string_view text) noexcept {
    // ICU's UTF-8 stepping takes 32-bit offsets, so very long texts are read in slices that end
    // on a character boundary.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    std::int64_t words = 0;
    bool inWord = false;
    std::size_t base = 0;
    while (base < text.size()) {
        std::size_t end = text.size();
        if (end - base > kSlice) {
            end = base + kSlice;
            for (int back = 0; back < 3 && U8_IS_TRAIL(static_cast<std::uint8_t>(text[end]));
                 ++back) {
                --end;
            }
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + base);
        const auto length = static_cast<std::int32_t>(end - base);
        std::int32_t i = 0;
        while (i < length) {
            UChar32 c;
            // Malformed sequences come back negative and are stepped over.
            U8_NEXT(bytes, i, length, c);
            if (c >= 0 && u_isUWhiteSpace(c)) {
                inWord = false;
            } else if (!inWord) {
                inWord = true;
                ++words;
            }
        }
        base = end;
    }
    return words;
}
}  // namespace detail

std::string get_version() {
    return detail::runOperation(kTarget, "get_version", [] { return std::string("0.4.0"); });
}

std::int64_t count_words(const std::string& text) {
    return detail::runOperation(kTarget, "count_words", [&] { return detail::countWords(text); });
}

}  // namespace quorvale::core
