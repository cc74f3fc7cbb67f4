#pragma once
// Magpie's text chunks: a text cut into pieces of about 220 estimated audio codes, preferably
// at sentence ends, then at clause marks, then at a conjunction, then between words, each with
// the pause to put after it; and the IPA spans written between vertical bars.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/tts/magpie/MagpieTypes.hpp"

namespace sonaveil {

struct MagpieTextChunk {
    std::string text;  // trimmed of whitespace and newlines
    std::int64_t estimatedCodes = 0;
    std::int64_t pauseAfterMs = 0;
    bool operator==(const MagpieTextChunk&) const = default;
};

namespace MagpieChunker {
inline constexpr std::int64_t maxChunkCodes = 220;
inline constexpr std::int64_t shortChunkCodes = 30;
inline constexpr std::int64_t sentencePauseMs = 250;
inline constexpr std::int64_t clausePauseMs = 80;
inline constexpr std::int64_t defaultPauseMs = 100;
// Two sentences that are both not short share a group only up to this many codes.
inline constexpr std::int64_t longPairCodes = 165;

double codesPerCharacter(MagpieLanguage language) noexcept;
// The sentence rules' locale of the language ("en", ..., "zh_Hans", "hi").
std::string_view sentenceLocale(MagpieLanguage language) noexcept;
// User-perceived characters of the text.
std::int64_t characterCount(std::string_view text);
// ⌈characters × rate⌉.
std::int64_t estimate(std::string_view text, double codesPerCharacter);

// The chunks of the text in reading order; none for an empty or blank text.
std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language);

std::vector<std::string> splitSentences(std::string_view text, MagpieLanguage language);
std::vector<std::string> mergeSentences(const std::vector<std::string>& sentences,
                                        MagpieLanguage language);
std::vector<MagpieTextChunk> splitGroup(std::string_view group, MagpieLanguage language);
// Cut at the most central conjunction (" and ", " but "...), found without regard to case;
// the conjunction and its blanks belong to neither part.
std::vector<std::string> splitAtConjunction(std::string_view text);
std::vector<std::string> splitAtWords(std::string_view text, double codesPerCharacter);
MagpieTextChunk makeChunk(std::string_view text, std::int64_t estimatedCodes);
}  // namespace MagpieChunker

namespace MagpieIpaOverride {
struct Segment {
    enum class Kind { text, ipa };
    Kind kind = Kind::text;
    std::string text;                 // a text segment's text, blanks kept
    std::vector<std::string> tokens;  // an IPA segment's tokens

    static Segment plain(std::string text) { return {Kind::text, std::move(text), {}}; }
    static Segment ipa(std::vector<std::string> tokens) {
        return {Kind::ipa, {}, std::move(tokens)};
    }
    bool operator==(const Segment&) const = default;
};

// Text and IPA segments in text order: "|" opens a span and the next "|" closes it; an
// unclosed span at the end stays text, bar included; an empty span gives nothing.
std::vector<Segment> parse(std::string_view text);
}  // namespace MagpieIpaOverride

}  // namespace sonaveil
