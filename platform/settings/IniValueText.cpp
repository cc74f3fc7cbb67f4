#include "settings/IniValueText.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform::settings {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The lines of `file`, ended by "\n", "\r\n" or "\r", without their ends.
std::vector<std::string_view> linesOf(std::string_view file) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] != '\n' && file[i] != '\r') continue;
        lines.push_back(file.substr(start, i - start));
        if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < file.size()) lines.push_back(file.substr(start));
    return lines;
}

bool isGeneral(std::string_view section) {
    constexpr std::string_view general = "general";
    return section.empty() ||
           (section.size() == general.size() &&
            std::equal(section.begin(), section.end(), general.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }));
}

// An odd number of backslashes at the end escapes the line's end: the value goes on.
bool continues(std::string_view line) {
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

}  // namespace

std::optional<std::string> iniValueText(std::string_view file, std::string_view key) {
    const std::vector<std::string_view> lines = linesOf(file);
    std::optional<std::string> found;
    bool general = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trimmed(lines[i]);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            general = isGeneral(line.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!general || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key)
            continue;
        std::string value(trimmed(line.substr(equals + 1)));
        while (continues(value) && i + 1 < lines.size()) {
            value += '\n';
            value += lines[++i];
        }
        found = std::move(value);
    }
    return found;
}

}  // namespace platform::settings
