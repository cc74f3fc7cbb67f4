/*
 * Reads a polyphonic character list in which each line holds one hanzi and a bopomofo reading,
 * separated by spaces or tabs; blank lines and # lines are skipped. Distinct readings become
 * labels numbered in sorted byte order, and each character maps to the label numbers of its own
 * readings. candidates, label and digitLabel look these up afterwards. outputSpelling rewrites a
 * reading's trailing tone mark as a digit.
 */
#include "sonaveil/tts/frontend/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "foundation/UnicodeText.hpp"
#include "tts/frontend/MandarinCharacters.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {
namespace {

bool isColumnSeparator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

MandarinPolyphoneCatalog::LoadError::LoadError(std::string message)
    : std::runtime_error("POLYPHONIC_CHARS.txt parse error: " + message),
      message_(std::move(message)) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(
    std::string message) {
    return LoadError(std::move(message));
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::map<std::string, int> labelNumbers;
    std::unordered_map<std::string, std::vector<std::string>> labelsByChar;
    std::size_t from = 0;
    while (from < text.size()) {
        // On a last line with no newline, find_first_of returns npos and min turns it into the
        // text's end. A CRLF pair yields an empty line that the next check skips.
        const std::size_t stop = std::min(text.find_first_of("\r\n", from), text.size());
        const std::string line = unicode::trimmedBlanks(text.substr(from, stop - from));
        from = stop + 1;
        if (line.empty() || line.front() == '#') continue;
        const std::size_t gap = line.find_first_of(" \t");
        if (gap == std::string::npos) {
            throw MandarinPolyphoneCatalog::LoadError::malformed(
                "expected '<hanzi><sep><bopomofo>', got '" + line + "'");
        }
        const std::string character = line.substr(0, gap);
        std::size_t rest = gap;
        while (rest < line.size() && isColumnSeparator(line[rest])) ++rest;
        if (mandarin::characterCount(character) != 1) {
            throw MandarinPolyphoneCatalog::LoadError::malformed(
                "expected single hanzi in column 1, got '" + character + "'");
        }
        // rest has moved past every space and tab after the first column, so the reading starts at
        // its first non-separator character.
        const std::string reading = unicode::trimmedWhitespace(std::string_view(line).substr(rest));
        if (reading.empty())
            throw MandarinPolyphoneCatalog::LoadError::malformed("empty bopomofo for '" +
                                                                 character + "'");
        // chars_ keeps characters in the order of their first line, and that position becomes
        // their charIndex_ entry.
        if (!labelsByChar.contains(character)) chars_.push_back(character);
        // The 0 is a placeholder; numbers are assigned below once all readings are known. A
        // repeated reading keeps one entry.
        labelNumbers.emplace(reading, 0);
        labelsByChar[character].push_back(reading);
    }
    labels_.reserve(labelNumbers.size());
    // std::map walks readings in sorted order, so labels_ comes out sorted and each reading's
    // number is its index in it.
    for (auto& [label, number] : labelNumbers) {
        number = static_cast<int>(labels_.size());
        labels_.push_back(label);
    }
    for (std::size_t k = 0; k < chars_.size(); ++k) {
        const std::string& character = chars_[k];
        std::vector<int>& numbers = candidatesByChar_[character];
        for (const std::string& reading : labelsByChar[character]) {
            const int number = labelNumbers[reading];
            // A reading listed twice for one character adds its number only once, and numbers keep
            // file order.
            if (std::find(numbers.begin(), numbers.end(), number) == numbers.end())
                numbers.push_back(number);
        }
        charIndex_.emplace(character, k);
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::contentsOf(const std::filesystem::path& file) {
    return MandarinPolyphoneCatalog(std::string_view(vocabulary::readUtf8FileText(file)));
}

const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar_.find(std::string(character));
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::label(std::ptrdiff_t index) const {
    // Negative and past-the-end indices give none rather than throwing.
    if (index < 0 || static_cast<std::size_t>(index) >= labels_.size()) return std::nullopt;
    return labels_[static_cast<std::size_t>(index)];
}

std::optional<std::string> MandarinPolyphoneCatalog::digitLabel(std::ptrdiff_t index) const {
    const auto written = label(index);
    if (!written) return std::nullopt;
    return outputSpelling(*written);
}

std::string MandarinPolyphoneCatalog::outputSpelling(std::string_view label) {
    // The empty check also keeps characters.back() below from running on an empty list.
    if (label.empty()) return std::string(label);
    static constexpr std::array<std::pair<std::string_view, char>, 4> kToneMarks{{
        {"ˊ", '2'},
        {"ˇ", '3'},
        {"ˋ", '4'},
        {"˙", '5'},
    }};
    const std::vector<std::string> characters = mandarin::characters(label);
    for (const auto& [mark, digit] : kToneMarks) {
        // Only the last character is inspected, so ㄏㄠˇ becomes ㄏㄠ3. A reading with no mark, such
        // as ㄇㄚ, falls through and becomes ㄇㄚ1.
        if (characters.back() == mark) {
            std::string out(label.substr(0, label.size() - mark.size()));
            out.push_back(digit);
            return out;
        }
    }
    return std::string(label) + "1";
}

}  // namespace sonaveil
