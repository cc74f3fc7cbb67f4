#pragma once
// The dominant language of a text.
#include <optional>
#include <string>
#include <string_view>

namespace platform::language {

// The language a UTF-8 text is most likely written in, as its two- or three-letter code
// ("de", "en", "fr"), or none when the text is too short, matches no language well, or the
// language data cannot be loaded.
std::optional<std::string> dominantLanguage(std::string_view utf8Text);

}  // namespace platform::language
