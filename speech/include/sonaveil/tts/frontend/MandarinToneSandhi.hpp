#pragma once
// Tone changes of Mandarin in context, applied to a sentence's syllables in place: 不 before a
// fourth tone becomes second tone, 一 changes by the tone that follows it, and a third tone before
// another third tone becomes second tone. Only tones change; the list keeps its length and order.
#include <cstddef>
#include <string>
#include <vector>

#include "sonaveil/tts/frontend/MandarinPinyinNormalizer.hpp"

namespace sonaveil {

// On the syllable sequence alone.
namespace MandarinToneSandhi {
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
}

// With word boundaries and part-of-speech tags: third tones are resolved word by word, and 不
// and 一 see their context (kan4 bu4 kan4 keeps its 不, a numeral 一 keeps its tone).
namespace MandarinToneSandhiPOS {

// Half-open positions [lowerBound, upperBound) of one word's syllables.
struct WordRange {
    std::size_t lowerBound = 0;
    std::size_t upperBound = 0;
};

// One tag per word range, in the same order; only "m" (numeral) is consulted. A range is
// clamped to the syllable list, an empty one is skipped, and a word without a tag counts as
// untagged.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
           const std::vector<WordRange>& wordRanges, const std::vector<std::string>& tags);
void applyBuYi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
               const std::vector<WordRange>& wordRanges, const std::vector<std::string>& tags);
void applyThirdTone(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                    const std::vector<WordRange>& wordRanges);

}  // namespace MandarinToneSandhiPOS

}  // namespace sonaveil
