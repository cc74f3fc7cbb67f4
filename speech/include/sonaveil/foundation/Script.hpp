#pragma once

#include <string_view>

namespace sonaveil {

// Writing systems a recognition hint can ask for.
enum class Script { latin, cyrillic, greek };

// True when every Unicode scalar of the UTF-8 text is accepted by the script; the empty text fits
// every script. Invalid UTF-8 fits none.
bool textFitsScript(std::string_view utf8, Script script);

}  // namespace sonaveil
