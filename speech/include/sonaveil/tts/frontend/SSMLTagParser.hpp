#pragma once
// Finds the phoneme, sub and say-as tags of SSML written inline in synthesis text, by pattern
// (no XML parser: other markup, nesting and entities stay as they are).
#include <string_view>
#include <vector>

#include "sonaveil/tts/frontend/SSMLParsedTag.hpp"

namespace sonaveil::SSMLTagParser {

// The recorded tags, the last in the text first. A tag without its required attribute (ph,
// alias, interpret-as) is not recorded. Never fails.
std::vector<SSMLParsedTag> parse(std::string_view text);

}  // namespace sonaveil::SSMLTagParser
