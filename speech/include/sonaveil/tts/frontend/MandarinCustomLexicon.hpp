#pragma once
// A user's pronunciations of Chinese words: a UTF-8 text file, one word per line followed by its
// syllables, each numbered pinyin (zhong1) or an "@" and a spelling in the voice's vocabulary
// (@ㄓ中1). Blank lines and lines beginning with "#" are comments; lines count from 1. Every
// fault is a RavareDerIduzi (inputProcessingFailed) naming the word or line.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sonaveil/tts/frontend/MandarinPinyinNormalizer.hpp"

namespace sonaveil {

class MandarinCustomLexicon {
  public:
    // A spelling in the voice's vocabulary, as written after the "@".
    struct Bopomofo {
        std::string text;
        bool operator==(const Bopomofo&) const = default;
    };
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;
    using Entries = std::unordered_map<std::string, std::vector<Token>>;

    struct Match {
        // In user-perceived characters.
        std::size_t length = 0;
        const std::vector<Token>* tokens = nullptr;
    };

    MandarinCustomLexicon() = default;
    // Parses and validates file text.
    explicit MandarinCustomLexicon(std::string_view text);
    // Validates words with their token texts.
    explicit MandarinCustomLexicon(
        const std::unordered_map<std::string, std::vector<std::string>>& rawEntries);
    // Already parsed tokens; never fails.
    explicit MandarinCustomLexicon(Entries entries);

    static const MandarinCustomLexicon& empty();
    // A file that cannot be opened or read throws std::system_error naming it.
    static MandarinCustomLexicon load(const std::filesystem::path& file);

    // One token text of `word`; throws RavareDerIduzi.
    static Token parseToken(std::string_view token, std::string_view word);
    // Throws RavareDerIduzi at the first character of `spelling` outside the voice's vocabulary.
    static void validateBopomofo(std::string_view spelling, std::string_view word);

    // This lexicon with the other's entries added; the other's tokens win for a word in both.
    MandarinCustomLexicon merging(const MandarinCustomLexicon& other) const;
    bool isEmpty() const noexcept { return entries_.empty(); }
    // The longest word that starts at `start` of the characters, if any.
    std::optional<Match> longestMatch(std::span<const std::string> characters,
                                      std::size_t start) const;

    const Entries& entries() const noexcept { return entries_; }
    std::ptrdiff_t maxKeyCharCount() const noexcept { return maxKeyCharCount_; }

    bool operator==(const MandarinCustomLexicon&) const = default;

  private:
    using RawEntries = std::vector<std::pair<std::string, std::vector<std::string>>>;
    static Entries validated(const RawEntries& rawEntries);

    Entries entries_;
    std::ptrdiff_t maxKeyCharCount_ = 0;
};

}  // namespace sonaveil
