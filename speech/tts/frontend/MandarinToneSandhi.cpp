/*
 * Rewrites the tones of a syllable list in place for Mandarin tone sandhi: 不 before a fourth tone,
 * 一 by the following tone, and runs of third tones. MandarinToneSandhi::apply does this over the
 * whole list. MandarinToneSandhiPOS works from word ranges and part-of-speech tags, running
 * applyBuYi before applyThirdTone so the 不 and 一 rules see third tones before they change. Both
 * leave lists of fewer than two syllables alone.
 */
#include "sonaveil/tts/frontend/MandarinToneSandhi.hpp"

#include <algorithm>
#include <optional>

namespace sonaveil {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using WordRange = MandarinToneSandhiPOS::WordRange;

// 一 before a first, second or third tone is read fourth tone, before a fourth tone second tone.
int yiTone(int current, int nextTone) {
    if (nextTone >= 1 && nextTone <= 3) return 4;
    if (nextTone == 4) return 2;
    // Any other following tone, such as 5 or 0, leaves the current tone as it was.
    return current;
}

bool isBu(const Syllable& s) { return s.base == "bu" && s.tone == 4; }
bool isYi(const Syllable& s) { return s.base == "yi" && s.tone == 1; }

// Every tone 3 but the last of each run of them in [begin, end) becomes tone 2.
void thirdToneRuns(std::vector<Syllable>& syllables, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t runEnd = i;
        while (runEnd < end && syllables[runEnd].tone == 3) ++runEnd;
        // For tones 3 3 3 the first two become 2 and the last stays 3; a single 3 is left alone.
        for (std::size_t k = i; k + 1 < runEnd; ++k) syllables[k].tone = 2;
        i = runEnd;
    }
}

// The range inside the list; callers may pass ranges that reach past it.
WordRange clampedRange(const WordRange& range, std::size_t count) {
    const std::size_t lower = std::min(range.lowerBound, count);
    // With count 6, {5, 9} becomes {5, 6}, and {8, 3} or an inverted {4, 2} becomes an empty range
    // at its lower end.
    return {lower, std::clamp(range.upperBound, lower, count)};
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // Each syllable reads the next one's tone before that one is changed, since the loop writes
    // only index i.
    for (std::size_t i = 0; i + 1 < syllables.size(); ++i) {
        const int nextTone = syllables[i + 1].tone;
        if (isBu(syllables[i]) && nextTone == 4) {
            syllables[i].tone = 2;
        } else if (isYi(syllables[i])) {
            syllables[i].tone = yiTone(syllables[i].tone, nextTone);
        }
    }
    thirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& syllables,
                                  const std::vector<WordRange>& wordRanges,
                                  const std::vector<std::string>& tags) {
    if (syllables.size() < 2) return;
    applyBuYi(syllables, wordRanges, tags);
    applyThirdTone(syllables, wordRanges);
}

void MandarinToneSandhiPOS::applyBuYi(std::vector<Syllable>& syllables,
                                      const std::vector<WordRange>& wordRanges,
                                      const std::vector<std::string>& tags) {
    const std::size_t count = syllables.size();
    if (count < 2) return;
    // The word covering each position; a later word wins where ranges overlap.
    std::vector<std::optional<std::size_t>> wordAt(count);
    for (std::size_t w = 0; w < wordRanges.size(); ++w) {
        const WordRange range = clampedRange(wordRanges[w], count);
        // Positions outside every word stay empty and always get the 一 rule below.
        for (std::size_t k = range.lowerBound; k < range.upperBound; ++k) wordAt[k] = w;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const Syllable& next = syllables[i + 1];
        if (isBu(syllables[i]) && next.tone == 4) {
            // Between two equal syllables (kan4 bu4 kan4) 不 keeps its tone.
            if (i == 0 || syllables[i - 1].base != next.base) syllables[i].tone = 2;
        } else if (isYi(syllables[i])) {
            if (const auto w = wordAt[i]; w && *w < tags.size()) {
                const WordRange range = clampedRange(wordRanges[*w], count);
                // A 一 standing as a single-syllable word tagged m keeps its tone. A word index
                // with no tag falls through to the rule.
                if (range.upperBound - range.lowerBound == 1 && tags[*w] == "m") continue;
            }
            syllables[i].tone = yiTone(syllables[i].tone, next.tone);
        }
    }
}

void MandarinToneSandhiPOS::applyThirdTone(std::vector<Syllable>& syllables,
                                           const std::vector<WordRange>& wordRanges) {
    const std::size_t count = syllables.size();
    if (count < 2) return;
    for (const WordRange& word : wordRanges) {
        const WordRange range = clampedRange(word, count);
        thirdToneRuns(syllables, range.lowerBound, range.upperBound);
    }
    // This pass runs across word boundaries after each word's own runs. Words with tones 3 3 and 3
    // first become 2 3 and 3; the boundary then turns the first word's last syllable to 2 as well.
    // Only neighbouring entries in wordRanges are compared, whatever their positions.
    for (std::size_t w = 0; w + 1 < wordRanges.size(); ++w) {
        const WordRange earlier = clampedRange(wordRanges[w], count);
        const WordRange later = clampedRange(wordRanges[w + 1], count);
        // Empty ranges, including those emptied by clamping, have no boundary syllable to compare.
        if (earlier.lowerBound == earlier.upperBound || later.lowerBound == later.upperBound)
            continue;
        Syllable& last = syllables[earlier.upperBound - 1];
        if (last.tone == 3 && syllables[later.lowerBound].tone == 3) last.tone = 2;
    }
}

}  // namespace sonaveil
