/*
 * Finds phoneme, sub and say-as elements with ICU regexes and returns each one's attributes, inner
 * text and UTF-8 byte range. The patterns are compiled once into a function-local static. Each
 * search runs over a UTF-16 copy of the text, and match offsets are mapped back to byte offsets
 * through Utf16Text. Attribute values are then pulled out of the captured attribute text with
 * their own patterns. An element matches only when its inner text has no '<', so nested markup is
 * never taken as one tag.
 */
#include "sonaveil/tts/frontend/SSMLTagParser.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/IcuRegex.hpp"
#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil::SSMLTagParser {
namespace {

// An unclosed tag followed by a long run of blanks makes these patterns backtrack
// quadratically; past the limit the search gives up and the rest stays as written.
constexpr std::int32_t kTimeLimit = 500;

// Created on first use and shared by every call afterwards.
const AppLogger& logger() {
    static const AppLogger instance("SSMLTagParser");
    return instance;
}

// The fields are compiled in declaration order. The constructor only logs a pattern that failed
// and still keeps it.
struct Patterns {
    IcuRegex phoneme{R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", true, kTimeLimit};
    IcuRegex sub{R"(<sub\s+([^>]+)>([^<]*)</sub>)", true, kTimeLimit};
    IcuRegex sayAs{R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", true, kTimeLimit};
    // The leading \b keeps a name ending in "ph", such as "graph=", from matching. The opening and
    // closing quotes may differ, and the value cannot contain either quote character.
    IcuRegex ph{R"(\bph\s*=\s*["']([^"']*)["'])", true, kTimeLimit};
    IcuRegex alphabet{R"(\balphabet\s*=\s*["']([^"']*)["'])", true, kTimeLimit};
    IcuRegex alias{R"(\balias\s*=\s*["']([^"']*)["'])", true, kTimeLimit};
    IcuRegex interpretAs{R"(\binterpret-as\s*=\s*["']([^"']*)["'])", true, kTimeLimit};
    IcuRegex format{R"(\bformat\s*=\s*["']([^"']*)["'])", true, kTimeLimit};

    Patterns() {
        for (const IcuRegex* pattern :
             {&phoneme, &sub, &sayAs, &ph, &alphabet, &alias, &interpretAs, &format}) {
            if (!pattern->valid()) logger().error("SSML pattern failed: " + pattern->error());
        }
    }
};

// C++ initializes this static once, even when the first calls come from several threads.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Group `group` of a match as UTF-8, none when it cannot be mapped back.
std::optional<std::string> groupText(const std::string_view text, const Utf16Text& subject,
                                     const IcuRegex::Match& match, std::size_t group) {
    // Gives nullopt when the group index is beyond the match or the group took no part in it.
    if (match.size() <= group || !match[group].matched()) return std::nullopt;
    const auto begin = subject.byteOffset(match[group].start);
    const auto end = subject.byteOffset(match[group].end);
    // A UTF-16 offset that cannot be mapped back to a byte offset drops the group.
    if (!begin || !end) return std::nullopt;
    return std::string(text.substr(*begin, *end - *begin));
}

// Only the first match is used, so a repeated attribute keeps its first value. Offsets here are
// relative to the attribute string, not the whole text.
std::optional<std::string> attribute(const IcuRegex& pattern, const std::string& attributes) {
    const Utf16Text subject(attributes);
    const auto match = pattern.firstMatch(subject.units());
    if (!match) return std::nullopt;
    return groupText(attributes, subject, *match, 1);
}

}  // namespace

std::vector<SSMLParsedTag> parse(std::string_view text) {
    const Patterns& p = patterns();
    const Utf16Text subject(text);
    std::vector<SSMLParsedTag> tags;
    // There is one pass per tag kind; the results are merged by the sort at the end.
    for (const IcuRegex* pattern : {&p.phoneme, &p.sub, &p.sayAs}) {
        const auto found = pattern->findAll(subject.units());
        // Matches found before the search stopped are still processed below.
        if (found.stopped)
            logger().warning("SSML tag search stopped early; the rest stays as written");
        for (const IcuRegex::Match& match : found.matches) {
            const auto begin = subject.byteOffset(match[0].start);
            const auto end = subject.byteOffset(match[0].end);
            const auto attributes = groupText(text, subject, match, 1);
            const auto content = groupText(text, subject, match, 2);
            // A match with any unmappable offset or group is skipped, and its text stays as
            // written.
            if (!begin || !end || !attributes || !content) continue;
            const SSMLParsedTag::Range range{*begin, *end};
            if (pattern == &p.phoneme) {
                auto ph = attribute(p.ph, *attributes);
                // A phoneme without ph is dropped; a missing alphabet defaults to "ipa".
                if (!ph) continue;
                tags.push_back(
                    {SSMLParsedTag::Phoneme{attribute(p.alphabet, *attributes).value_or("ipa"),
                                            std::move(*ph), *content},
                     range});
            } else if (pattern == &p.sub) {
                auto alias = attribute(p.alias, *attributes);
                if (!alias) continue;
                tags.push_back({SSMLParsedTag::Sub{std::move(*alias), *content}, range});
            } else {
                // This branch handles say-as: interpret-as is required, while format stays
                // optional and is passed on as it is.
                auto kind = attribute(p.interpretAs, *attributes);
                if (!kind) continue;
                tags.push_back({SSMLParsedTag::SayAs{std::move(*kind),
                                                     attribute(p.format, *attributes), *content},
                                range});
            }
        }
    }
    // Descending start order lets the caller splice from the end of the text, so byte ranges of
    // tags earlier in the text stay valid.
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
        return a.range.begin > b.range.begin;
    });
    return tags;
}

}  // namespace sonaveil::SSMLTagParser
