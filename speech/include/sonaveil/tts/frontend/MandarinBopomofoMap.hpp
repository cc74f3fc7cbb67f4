#pragma once
// The Mandarin voice's phoneme spelling of a pinyin syllable: a bopomofo initial, a bopomofo
// letter or one-character token for the final, ㄦ for erhua and the tone as a digit 1 to 5.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonaveil::MandarinBopomofoMap {

// zhong, 1 gives ㄓ中1; yi, 1 gives ㄧ1; hua, 1 with erhua gives ㄏ穵ㄦ1. Letters that do not form
// a known syllable give nothing; a tone outside 1 to 5 writes no digit.
std::optional<std::string> encode(std::string_view base, int tone, bool erhua);

// The characters that pass through into the voice's vocabulary as they are, in their fixed order.
const std::vector<std::string>& punctuation();
bool isPunctuation(std::string_view character);

// Every character the voice's vocabulary knows: the letters and tokens of the initials and
// finals, the tone digits and the punctuation.
const std::unordered_set<std::string>& vocabularyCharacters();
// Whether one user-perceived character is in the vocabulary (canonically equivalent forms count).
bool isVocabularyCharacter(std::string_view character);

// The steps of encode, visible for tests: y/w spellings respelled as their finals (yu gives v),
// and the final i after z, c, s (ii) and after zh, ch, sh, r (iii).
std::string normalizeYW(std::string_view base);
std::string applyApicalVowel(std::string_view initial, std::string_view final);

}  // namespace sonaveil::MandarinBopomofoMap
