/*
 * Turns decoder ids back into text. detokenize drops special and unknown ids, and gathers byte
 * pieces recognised by byteTokenValue into one byte run. flush decodes that run as UTF-8 whenever
 * an ordinary piece arrives and again when the ids end. Each word-start mark then becomes a space,
 * and the ends are trimmed.
 */
#include <unicode/unistr.h>

#include "sonaveil/llm_asr/cohere/CoherePipeline.hpp"

namespace sonaveil {

namespace {

// UTF-8 bytes to text, each invalid sequence as U+FFFD.
void flush(std::string& bytes, std::string& text) {
    if (bytes.empty()) return;
    std::string valid;
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(valid);
    text += valid;
    bytes.clear();
}

// Returns -1 for anything that is not an ASCII hex digit; both letter cases are accepted.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::uint8_t> CoherePipeline::byteTokenValue(std::string_view text) {
    // Only the exact form "<0xHH>" counts; e.g. "<0x4A>" gives 74, while "<0x4>" or "<0x4A >" stay
    // ordinary pieces.
    if (text.size() != 6 || !text.starts_with("<0x") || text.back() != '>') return std::nullopt;
    const int high = hexDigit(text[3]);
    const int low = hexDigit(text[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::detokenize(std::span<const int> ids, const Vocabulary& vocabulary) {
    std::string text;
    std::string bytes;
    for (const int id : ids) {
        // Ids up to and including the start token are treated as special. With no vocabulary every
        // id is skipped and the result is empty.
        if (id <= CohereAsrConfig::SpecialTokens::startToken || vocabulary.empty()) continue;
        const auto it = vocabulary.find(id);
        if (it == vocabulary.end() || it->second.empty() || it->second.starts_with("<|")) continue;
        // Consecutive byte pieces build one run, so a character split across several byte tokens
        // is decoded whole.
        if (const auto byte = byteTokenValue(it->second)) {
            bytes.push_back(static_cast<char>(*byte));
            continue;
        }
        flush(bytes, text);
        text += it->second;
    }
    flush(bytes, text);

    static constexpr std::string_view kWordStart = "\u2581";
    std::string spaced;
    spaced.reserve(text.size());
    // The mark is matched by its UTF-8 bytes; e.g. pieces "▁he" and "llo" become " hello", which
    // the trim turns into "hello".
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kWordStart.size(), kWordStart) == 0) {
            spaced.push_back(' ');
            i += kWordStart.size();
        } else {
            spaced.push_back(text[i++]);
        }
    }
    // Only spaces and tabs are trimmed; an all-blank result becomes empty.
    const auto first = spaced.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = spaced.find_last_not_of(" \t");
    return spaced.substr(first, last - first + 1);
}

}  // namespace sonaveil
