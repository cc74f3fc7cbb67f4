#pragma once
// The Mandarin front end counts and indexes text in user-perceived characters. Chinese text is
// almost all scalars that never join a neighbour, so those texts are split by scalar without
// running the break rules; anything else goes through the grapheme segmentation.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonaveil::mandarin {

std::vector<std::string> characters(std::string_view text);
std::size_t characterCount(std::string_view text);
// The character in composed form, as the front end's character tables are keyed.
std::string composed(std::string_view character);

}  // namespace sonaveil::mandarin
