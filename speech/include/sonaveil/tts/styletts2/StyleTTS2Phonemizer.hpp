#pragma once
// English text into the IPA the StyleTTS2 models were trained on (lexicon first, the English
// grapheme-to-phoneme model for the words it lacks, letters for the rest), and IPA into the
// models' token ids. "Character" means a grapheme cluster throughout.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

namespace StyleTTS2TextCleaner {
inline constexpr std::string_view pad = "$";
// Semicolon, colon, comma, full stop, !, ?, ¡, ¿, em dash, ellipsis, ", «, », “, ” and space.
inline constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
extern const std::string_view ipaLetters;
inline constexpr std::size_t symbolCount = 177;

// pad, punctuation, letters and IPA letters, split into characters; built once.
const std::vector<std::string>& symbols();
const std::unordered_map<std::string, std::int32_t>& symbolToIndex();
// One id per known character (unknown ones are dropped), after 0 when prependPad is set.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);
}  // namespace StyleTTS2TextCleaner

class StyleTTS2Phonemizer {
  public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    // One word's phonemes from the grapheme-to-phoneme model; none when it has no answer.
    using WordPhonemizer = std::function<std::optional<std::vector<std::string>>(std::string_view)>;

    // Without a word phonemizer the shared G2P model answers.
    StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes,
                        WordPhonemizer g2p = {});

    // Throws StyleTTS2Error (phonemizationFailed) when no word resolves.
    std::string phonemize(std::string_view text) const;
    std::vector<std::int32_t> tokenize(std::string_view text) const;

    static std::vector<std::string> splitWords(std::string_view text);
    std::optional<std::vector<std::string>> lexiconPhonemes(const std::string& word) const;
    static std::string normalizedKey(std::string_view word);
    static std::string expandDiphthongs(std::string_view phonemes);

  private:
    AppLogger logger_{"StyleTTS2Phonemizer"};
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
    WordPhonemizer g2p_;
};

}  // namespace sonaveil
