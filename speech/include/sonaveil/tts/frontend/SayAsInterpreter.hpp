#pragma once
// The content of an SSML say-as element as English words a synthesis engine can read.
#include <optional>
#include <string>
#include <string_view>

namespace sonaveil::SayAsInterpreter {

// interpretAs names the kind (characters, spell-out, cardinal, number, ordinal, digits, date,
// time, telephone, fraction; any letter case, blanks around it ignored); format is the field
// order of a date ("mdy" when absent). Never fails: content that cannot be read comes back
// trimmed, and content of another kind comes back untouched.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format);

}  // namespace sonaveil::SayAsInterpreter
