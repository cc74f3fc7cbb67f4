#pragma once
// The Mandarin pronunciation dictionary: readings of single characters by code point
// ("pinyin_single.bin") and of words ("pinyin_phrases.bin"), as tone-marked pinyin text.
//
// Both files are records laid end to end, little-endian, without header or padding:
//   singles: code point (4 bytes), count N (1), then N times: length L (1), L bytes of UTF-8
//   phrases: length P (2), P bytes of UTF-8, count N (1), then N readings as above
// A key that occurs again replaces the earlier record.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaveil {

class MandarinPinyinDict {
  public:
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

    // Data that ran out or is malformed; the label names the place ("singles pinyin utf8"...).
    class LoadError : public std::runtime_error {
      public:
        static LoadError truncated(std::string label);
        const std::string& label() const noexcept { return label_; }

      private:
        explicit LoadError(std::string label);
        std::string label_;
    };

    MandarinPinyinDict(Phrases phrases, Singles singles);

    // Reads and parses the singles file before the phrases file is opened. A file that cannot
    // be opened or read throws std::system_error naming it; broken data throws LoadError.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL,
                                   const std::filesystem::path& phrasesURL);
    static Singles parseSingles(std::span<const std::uint8_t> data);
    static Phrases parsePhrases(std::span<const std::uint8_t> data);

    const Phrases& phrases() const noexcept { return phrases_; }
    const Singles& singles() const noexcept { return singles_; }
    // The longest phrase in user-perceived characters; at least 1.
    std::ptrdiff_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }
    // The lengths in characters, longest first, of the phrases of two or more characters that
    // begin with this character; nothing when none does. Lets a longest match try only lengths
    // that can exist, however long the longest phrase is.
    const std::vector<std::ptrdiff_t>* phraseLengths(std::string_view firstCharacter) const;

  private:
    Phrases phrases_;
    Singles singles_;
    std::unordered_map<std::string, std::vector<std::ptrdiff_t>> phraseLengths_;
    std::ptrdiff_t maxPhraseCharCount_ = 1;
};

}  // namespace sonaveil
