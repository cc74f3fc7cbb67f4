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

// Where the value of `key` stands: the line of its last writing in the general section, the
// last of the lines a trailing backslash continues, and its text.
struct Found {
    std::size_t line = 0;
    std::size_t lastLine = 0;
    std::string value;
};

std::optional<Found> findValue(const std::vector<std::string_view>& lines, std::string_view key) {
    std::optional<Found> found;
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
        Found here{i, i, std::string(trimmed(line.substr(equals + 1)))};
        while (continues(here.value) && i + 1 < lines.size()) {
            here.value += '\n';
            here.value += lines[++i];
        }
        here.lastLine = i;
        found = std::move(here);
    }
    return found;
}

}  // namespace

std::optional<std::string> iniValueText(std::string_view file, std::string_view key) {
    std::optional<Found> found = findValue(linesOf(file), key);
    if (!found) return std::nullopt;
    return std::move(found->value);
}

bool iniValueRunsOn(std::string_view file, std::string_view key) {
    const std::vector<std::string_view> lines = linesOf(file);
    const std::optional<Found> found = findValue(lines, key);
    if (!found) return false;
    // Read as QSettings reads a line: a backslash takes the character after it (also a line's
    // end), a quote opens or closes, and a ";" outside quotes ends the line.
    bool quoted = false;
    for (std::size_t i = found->line; i <= found->lastLine; ++i) {
        const std::string_view line = lines[i];
        for (std::size_t at = 0; at < line.size(); ++at) {
            if (line[at] == '\\') {
                ++at;
            } else if (line[at] == '"') {
                quoted = !quoted;
            } else if (line[at] == ';' && !quoted) {
                return false;
            }
        }
    }
    if (!quoted) return false;
    // Blank lines taken in change nothing.
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(found->lastLine) + 1,
                       lines.end(), [](std::string_view line) { return !trimmed(line).empty(); });
}

}  // namespace platform::settings
