// Times Magpie's text input for a 10,000-word English text with a 100,000-word generated
// pronunciation dictionary: chunking, then a token row per chunk. Reported as a multiple of
// real time: the seconds of speech the chunks' estimated codes stand for (21.5 frames a
// second) over the seconds spent. Median of rounds after a warm-up. Goal: over 1,000x.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <string>
#include <vector>

#include "BenchAudio.hpp"
#include "sonaveil/tts/magpie/MagpieChunker.hpp"
#include "sonaveil/tts/magpie/MagpieTokenizer.hpp"

namespace {

using namespace sonaveil;

constexpr int kWords = 10000;
constexpr int kDictionary = 100000;
constexpr double kFramesPerSecond = 21.5;

std::uint32_t lcg(std::uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

// Distinct lower-case pseudo-words of 3 to 10 letters.
std::vector<std::string> wordList(std::size_t count) {
    std::vector<std::string> words;
    std::uint32_t seed = 11;
    for (std::size_t n = 0; words.size() < count; ++n) {
        std::string word;
        const std::uint32_t length = 3 + lcg(seed) % 8;
        for (std::uint32_t i = 0; i < length; ++i) word += static_cast<char>('a' + lcg(seed) % 26);
        word += static_cast<char>('a' + n % 26);  // keeps most of them distinct
        words.push_back(word);
    }
    return words;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

}  // namespace

int main() {
    const std::vector<std::string> words = wordList(kDictionary);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("magpie-text-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        nlohmann::json token2id = {{" ", 1}, {".", 2}, {",", 3}, {"!", 4}, {"?", 5}};
        for (char c = 'A'; c <= 'Z'; ++c) token2id[std::string(1, c)] = 10 + (c - 'A');
        const std::vector<std::string> phonemes = {"a", "b", "d", "e", "f", "g", "i", "k", "l",
                                                   "m", "n", "o", "p", "r", "s", "t", "u", "v"};
        for (std::size_t i = 0; i < phonemes.size(); ++i)
            token2id[phonemes[i] + "\u02D0"] = static_cast<int>(40 + i);
        nlohmann::json dict = nlohmann::json::object();
        std::uint32_t seed = 3;
        for (const std::string& w : words) {
            std::vector<std::string> p;
            for (std::size_t i = 0; i < w.size(); i += 2)
                p.push_back(phonemes[lcg(seed) % phonemes.size()] + "\u02D0");
            dict[upper(w)] = p;
        }
        std::ofstream(folder / "english_phoneme_token2id.json") << token2id.dump();
        std::ofstream(folder / "english_phoneme_phoneme_dict.json") << dict.dump();
    }

    // Sentences of 6 to 20 words, a comma now and then, paragraphs every 8 sentences; one
    // word in ten is not in the dictionary (spelled), one text in a few has an IPA span.
    std::string text;
    std::uint32_t seed = 5;
    int sentenceWords = 0;
    int sentences = 0;
    for (int i = 0; i < kWords; ++i) {
        std::string word = lcg(seed) % 10 == 0 ? "zq" + words[lcg(seed) % words.size()]
                                               : words[lcg(seed) % words.size()];
        if (sentenceWords == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        ++sentenceWords;
        if (sentenceWords >= 6 && lcg(seed) % 14 == 0) {
            text += ++sentences % 8 == 0 ? ".\n\n" : ". ";
            if (sentences % 5 == 0) text += "|a\u02D0 b\u02D0| ";
            sentenceWords = 0;
        } else {
            text += lcg(seed) % 9 == 0 ? ", " : " ";
        }
    }

    MagpieTokenizer tokenizer(folder, 99);
    tokenizer.tokenizer(MagpieLanguage::english);  // the tables are read once, outside the rounds
    const MagpieSynthesisOptions options;
    double speechSeconds = 0;
    std::size_t chunkCount = 0;
    std::int64_t ids = 0;
    const auto run = [&] {
        speechSeconds = 0;
        ids = 0;
        const auto chunks = MagpieChunker::chunk(text, MagpieLanguage::english);
        chunkCount = chunks.size();
        for (const MagpieTextChunk& chunk : chunks) {
            ids += tokenizer.encode(chunk.text, MagpieLanguage::english, options).realLength;
            speechSeconds += static_cast<double>(chunk.estimatedCodes) / kFramesPerSecond;
        }
    };
    run();

    constexpr int kRounds = 7;
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(bench_support::secondsSince(start));
    }
    std::filesystem::remove_all(folder);
    const double seconds = bench_support::median(times);
    std::printf("%d words, %d-word dictionary, %zu chunks, %lld token ids, median of %d rounds "
                "after a warm-up\n",
                kWords, kDictionary, chunkCount, static_cast<long long>(ids), kRounds);
    std::printf("  chunking and tokens:  %8.2f ms\n", seconds * 1e3);
    std::printf("  speech it stands for: %8.1f s\n", speechSeconds);
    std::printf("real-time multiple: %.0fx (goal: > 1000x)\n", speechSeconds / seconds);
    return 0;
}
