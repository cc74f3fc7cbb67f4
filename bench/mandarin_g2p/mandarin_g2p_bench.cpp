// MandarinG2P::phonemize of a 5,000-character text with a generated dictionary of 100,000
// phrases, against the same dictionary with one more phrase of 20,000 characters (goal: the
// long phrase costs at most 1.5x).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "PairedRounds.hpp"
#include "sonaveil/tts/frontend/MandarinG2P.hpp"

namespace {

// Paired rounds for each side; the medians come from these nine runs. The first 3,000 characters
// from kFirstHanzi form the pool that every phrase, single and text character is drawn from.
constexpr int kRounds = 9;
constexpr int kPoolSize = 3000;
constexpr int kPhrases = 100000;
constexpr int kTextCharacters = 5000;
constexpr int kLongPhrase = 20000;
constexpr char32_t kFirstHanzi = 0x4E00;

// Encodes the code point as three-byte UTF-8: the lead byte 0xE0 carries the top 4 bits and each
// of the two 0x80 continuation bytes carries 6 more. Every index used here is below kPoolSize, so
// the code points run from U+4E00 to U+5AB7, inside the three-byte range U+0800 to U+FFFF.
std::string hanzi(int index) {
    const char32_t c = kFirstHanzi + static_cast<char32_t>(index);
    std::string out;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return out;
}

// Spellable readings; a few characters get two, so they become polyphone targets.
const std::array<const char*, 8> kReadings{"mā", "má", "mǎ", "mà", "hǎo", "zhōng", "xíng", "le"};

struct Data {
    sonaveil::MandarinPinyinDict::Phrases phrases;
    sonaveil::MandarinPinyinDict::Singles singles;
    std::string text;
};

// A fixed seed makes every run build the same dictionary and text. Pool character k reads
// kReadings[k % 8]. Every tenth one, such as k = 0, 10 or 20, also gets the next reading, so it
// has two readings.
Data generate() {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pick(0, kPoolSize - 1);
    std::uniform_int_distribution<int> length(2, 4);
    Data data;
    for (int k = 0; k < kPoolSize; ++k) {
        std::vector<std::string> readings{kReadings[std::size_t(k) % kReadings.size()]};
        if (k % 10 == 0) readings.push_back(kReadings[std::size_t(k + 1) % kReadings.size()]);
        data.singles.emplace(kFirstHanzi + static_cast<char32_t>(k), std::move(readings));
    }
    // Loops on the dictionary's size, not on a count of draws, so a drawn phrase that adds no
    // entry is made up by further draws. Each phrase has 2 to 4 pool characters, and each
    // character takes its first reading.
    while (data.phrases.size() < std::size_t(kPhrases)) {
        std::string phrase;
        std::vector<std::string> readings;
        for (int n = length(random); n > 0; --n) {
            const int k = pick(random);
            phrase += hanzi(k);
            readings.emplace_back(kReadings[std::size_t(k) % kReadings.size()]);
        }
        data.phrases.emplace(std::move(phrase), std::move(readings));
    }
    // Every 25th character, k = 24, 49 and so on, is a full-width comma, so the 5,000 characters
    // hold 200 commas.
    for (int k = 0; k < kTextCharacters; ++k)
        data.text += k % 25 == 24 ? std::string("，") : hanzi(pick(random));
    return data;
}

}  // namespace

int main() {
    Data data = generate();
    // The phrases and singles are passed here as lvalues. They are moved only into withLong below,
    // after the long phrase is added.
    const sonaveil::MandarinG2P plain(sonaveil::MandarinPinyinDict(data.phrases, data.singles));
    // One phrase of 20,000 characters that begins like many positions of the text.
    std::string longPhrase;
    std::vector<std::string> longReadings;
    // The phrase is 20,000 characters long, four times the whole text, so it can never match in
    // full. It cycles through the pool in index order, and every character reads "mā".
    for (int k = 0; k < kLongPhrase; ++k) {
        longPhrase += hanzi(k % kPoolSize);
        longReadings.emplace_back("mā");
    }
    data.phrases.emplace(std::move(longPhrase), std::move(longReadings));
    const sonaveil::MandarinG2P withLong(
        sonaveil::MandarinPinyinDict(std::move(data.phrases), std::move(data.singles)));

    std::size_t plainBytes = 0;
    std::size_t longBytes = 0;
    // Each side keeps the byte size of its output. The exit status then checks that the long
    // phrase, which can never match, leaves the output unchanged.
    const auto runPlain = [&] { plainBytes = plain.phonemize(data.text).size(); };
    const auto runLong = [&] { longBytes = withLong.phonemize(data.text).size(); };
    // The first median belongs to the plain dictionary and the second to the one with the long
    // phrase.
    const auto medians = bench_support::pairedMedians(kRounds, runPlain, runLong);
    const double plainMedian = medians.first;
    const double longMedian = medians.second;
    std::printf(
        "MandarinG2P::phonemize, %d characters, %d phrases: %.2f ms; with one more phrase of %d "
        "characters: %.2f ms (%zu / %zu output bytes), ratio %.2fx (goal <= 1.5x)\n",
        kTextCharacters, kPhrases, plainMedian * 1e3, kLongPhrase, longMedian * 1e3, plainBytes,
        longBytes, longMedian / plainMedian);
    return plainBytes == longBytes ? 0 : 1;
}
