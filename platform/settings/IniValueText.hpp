#pragma once
// A value's text as it stands in a settings file of QSettings' INI form, before QSettings turns
// it into a value: what is left to keep of a value QSettings cannot give as text or bytes (a
// list split at its commas, a value of a type this program does not know).
#include <optional>
#include <string>
#include <string_view>

namespace platform::settings {

// The text after "=" on the line of `key` in the general section of `file` (keys before any
// section, or under "[General]" in any case), trimmed of the blanks around it, with the lines a
// trailing backslash continues. Of a key written twice, the last, as QSettings reads it. None
// when the file holds no such key.
std::optional<std::string> iniValueText(std::string_view file, std::string_view key);

// Whether that value, as QSettings reads it, runs on past its own lines: a quote left open at
// their end takes the lines after it into the value, and their keys look absent. A value cut at
// the file's end takes nothing in.
bool iniValueRunsOn(std::string_view file, std::string_view key);

}  // namespace platform::settings
