/*
 * Holds a user lexicon that maps words to token lists, each token a numbered pinyin syllable or an
 * '@'-prefixed bopomofo spelling, and finds the longest entry matching at a position in a
 * character list. Text is split into lines and fields to form raw entries, which validated checks
 * token by token through parseToken and validateBopomofo. Every problem throws through
 * lexiconFailure with a shared prefix. The constructor records the longest key length in
 * characters, which bounds longestMatch, and merging builds a new lexicon in which the other
 * side's entries win.
 */
#include "sonaveil/tts/frontend/MandarinCustomLexicon.hpp"

#include <algorithm>
#include <unordered_set>

#include "foundation/UnicodeText.hpp"
#include "sonaveil/tts/frontend/MandarinBopomofoMap.hpp"
#include "sonaveil/tts/kokoro/RavareDerIduzi.hpp"
#include "tts/frontend/MandarinCharacters.hpp"
#include "vocabulary/FileText.hpp"

namespace sonaveil {
namespace {

constexpr std::string_view kLexiconPrefix = "MandarinCustomLexicon: ";

// Never returns, so code after a failed check runs only when the check passed.
[[noreturn]] void lexiconFailure(const std::string& message) {
    throw RavareDerIduzi::inputProcessingFailed(std::string(kLexiconPrefix) + message);
}

// The line's fields, split at runs of white space.
std::vector<std::string> lexiconFields(std::string_view line) {
    // Splits by scalar, so Unicode white space also separates fields, and runs of it produce no
    // empty fields; e.g. "重庆  chong2 qing4" yields three fields.
    std::vector<std::string> out;
    std::string current;
    for (const char32_t c : unicode::scalars(line)) {
        if (unicode::isWhiteSpace(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            unicode::appendUtf8(current, c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Counted in characters, not bytes, to match longestMatch joining whole characters; zero when
// there are no entries.
std::ptrdiff_t longestKey(const MandarinCustomLexicon::Entries& entries) {
    std::ptrdiff_t longest = 0;
    for (const auto& entry : entries) {
        longest =
            std::max(longest, static_cast<std::ptrdiff_t>(mandarin::characterCount(entry.first)));
    }
    return longest;
}

}  // namespace

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries)
    : entries_(std::move(entries)), maxKeyCharCount_(longestKey(entries_)) {}

// The map is copied into RawEntries, so tokens are validated in the map's iteration order.
MandarinCustomLexicon::MandarinCustomLexicon(
    const std::unordered_map<std::string, std::vector<std::string>>& rawEntries)
    : MandarinCustomLexicon(validated(RawEntries(rawEntries.begin(), rawEntries.end()))) {}

MandarinCustomLexicon::MandarinCustomLexicon(std::string_view text)
    : MandarinCustomLexicon([text] {
          RawEntries raw;
          std::unordered_map<std::string, std::size_t> definedOn;
          std::size_t lineNumber = 0;
          std::size_t from = 0;
          // The <= reads a last line that has no line feed; the empty piece after a final line
          // feed is blank and skipped.
          while (from <= text.size()) {
              const std::size_t feed = std::min(text.find('\n', from), text.size());
              std::string_view line = text.substr(from, feed - from);
              from = feed + 1;
              ++lineNumber;
              // Files written with CRLF line ends read like LF files.
              if (line.ends_with('\r')) line.remove_suffix(1);
              const std::string content = unicode::trimmedBlanks(line);
              if (content.empty() || content.front() == '#') continue;
              std::vector<std::string> parts = lexiconFields(content);
              if (parts.size() < 2) {
                  lexiconFailure("line " + std::to_string(lineNumber) + " has no tokens: '" +
                                 std::string(content) + "'");
              }
              // definedOn keeps the first line each word appeared on; a failed emplace means the
              // word is a repeat.
              if (!definedOn.emplace(parts.front(), lineNumber).second) {
                  lexiconFailure("duplicate word '" + parts.front() + "' on line " +
                                 std::to_string(lineNumber));
              }
              std::string word = std::move(parts.front());
              parts.erase(parts.begin());
              raw.emplace_back(std::move(word), std::move(parts));
          }
          // Structure is checked over the whole file first; tokens are validated in file order.
          return validated(raw);
      }()) {}

// Rejects an empty word or a word with no tokens; the first bad token in input order is the one
// reported.
MandarinCustomLexicon::Entries MandarinCustomLexicon::validated(const RawEntries& rawEntries) {
    Entries entries;
    entries.reserve(rawEntries.size());
    for (const auto& [word, tokenTexts] : rawEntries) {
        if (word.empty()) lexiconFailure("empty word");
        if (tokenTexts.empty()) lexiconFailure("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        tokens.reserve(tokenTexts.size());
        for (const std::string& token : tokenTexts) tokens.push_back(parseToken(token, word));
        entries.insert_or_assign(word, std::move(tokens));
    }
    return entries;
}

// One shared default-constructed instance, built on first use.
const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string text = vocabulary::readFileText(file);
    // Checked before parsing so the failure names the file.
    if (!unicode::isValidUtf8(text)) lexiconFailure("file is not valid UTF-8 at " + file.string());
    return MandarinCustomLexicon(std::string_view(text));
}

// A leading '@' marks a bopomofo spelling that is checked character by character. Anything else
// must parse as numbered pinyin and must also be encodable by MandarinBopomofoMap::encode without
// erhua, so tokens that cannot be spelled later are rejected at load time.
MandarinCustomLexicon::Token MandarinCustomLexicon::parseToken(std::string_view token,
                                                               std::string_view word) {
    const std::string quoted = "'" + std::string(word);
    if (token.empty()) lexiconFailure(quoted + "' has an empty token");
    if (token.front() == '@') {
        const std::string_view spelling = token.substr(1);
        if (spelling.empty()) lexiconFailure(quoted + "' has a bare '@' token");
        validateBopomofo(spelling, word);
        return Bopomofo{std::string(spelling)};
    }
    const auto syllable = MandarinPinyinNormalizer::parseNumbered(token);
    if (!syllable) {
        lexiconFailure(quoted + "' has invalid pinyin token '" + std::string(token) +
                       "' (expected base+tone-digit, e.g. 'zi4')");
    }
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        lexiconFailure(quoted + "' token '" + std::string(token) +
                       "' parsed but MandarinBopomofoMap can't encode it");
    }
    return *syllable;
}

void MandarinCustomLexicon::validateBopomofo(std::string_view spelling, std::string_view word) {
    // The first character outside the bopomofo vocabulary set ends validation with an error naming
    // it.
    for (const std::string& character : mandarin::characters(spelling)) {
        if (!MandarinBopomofoMap::isVocabularyCharacter(character)) {
            lexiconFailure("'" + std::string(word) + "' bopomofo token contains char '" +
                           character + "' that is not in the v1.1-zh vocab");
        }
    }
}

MandarinCustomLexicon MandarinCustomLexicon::merging(const MandarinCustomLexicon& other) const {
    // Copies this lexicon's entries, then each of other's entries overwrites an existing word; the
    // constructor recomputes the longest key.
    Entries merged = entries_;
    for (const auto& [word, tokens] : other.entries_) merged.insert_or_assign(word, tokens);
    return MandarinCustomLexicon(std::move(merged));
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(
    std::span<const std::string> characters, std::size_t start) const {
    // Tries lengths from the smaller of the remaining characters and the longest key down to 1, so
    // the first hit is the longest. The returned pointer refers into entries_ and lives as long as
    // this lexicon. Example: keys "重庆" and "重庆市", characters 重 庆 市 长 from 0: length 3 matches
    // "重庆市".
    if (isEmpty() || start >= characters.size()) return std::nullopt;
    const std::size_t longest =
        std::min(characters.size() - start, static_cast<std::size_t>(maxKeyCharCount_));
    std::string key;
    for (std::size_t length = longest; length >= 1; --length) {
        key.clear();
        for (std::size_t k = start; k < start + length; ++k) key += characters[k];
        if (const auto found = entries_.find(key); found != entries_.end()) {
            return Match{length, &found->second};
        }
    }
    return std::nullopt;
}

}  // namespace sonaveil
