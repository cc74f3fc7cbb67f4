#pragma once
// One pinyin syllable, written with tone marks (zhōng, as the pronunciation dictionary holds it)
// or with a trailing tone digit (zi4, as users write it), split into toneless letters and tone.
#include <optional>
#include <string>
#include <string_view>

namespace sonaveil::MandarinPinyinNormalizer {

struct Syllable {
    // Letters without tone marks, ü written as v (zhong, lv, er).
    std::string base;
    // 1 to 4, or 5 for the neutral tone.
    int tone = 5;
    // The rhotic suffix; the parsers never set it, the pipeline does where it merges one.
    bool erhua = false;

    bool operator==(const Syllable&) const = default;
};

// Marked vowels give their plain letter and tone (a later mark wins, no mark is tone 5); every
// other character is copied as it is. Marks written as combining characters count as the
// precomposed letter. Accepts any text.
Syllable parseToneMarked(std::string_view text);

// Letters a to z in either case (ü read as v) followed by one tone digit 1 to 5: ZI4 gives zi
// and 4, lü3 gives lv and 3. Anything else gives nothing.
std::optional<Syllable> parseNumbered(std::string_view text);

}  // namespace sonaveil::MandarinPinyinNormalizer
