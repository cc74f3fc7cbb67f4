// Times PocketTTS's text input for a 5,000-word text with a 4,000-piece vocabulary: chunking,
// then per chunk preparation, token ids and embedding rows. Reported as a multiple of real
// time: the seconds of speech the chunks' frame budgets stand for (80 ms a frame) over the
// seconds spent. Median of rounds after a warm-up. Goal: over 1,000x real time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchAudio.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"
#include "tts/pocket_tts/support/PocketTtsTestSupport.hpp"

namespace {

using namespace sonaveil;

constexpr int kWords = 5000;
constexpr int kPieces = 4000;

std::uint32_t lcg(std::uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

// Lower-case pseudo-words of 2 to 9 letters.
std::vector<std::string> wordList(std::size_t count) {
    std::vector<std::string> words;
    std::uint32_t seed = 11;
    while (words.size() < count) {
        std::string word;
        const std::uint32_t length = 2 + lcg(seed) % 8;
        for (std::uint32_t i = 0; i < length; ++i) word += static_cast<char>('a' + lcg(seed) % 26);
        words.push_back(word);
    }
    return words;
}

}  // namespace

int main() {
    const std::vector<std::string> words = wordList(6000);
    // Characters and letter pairs, then whole words with their "▁", up to 4,000 pieces.
    auto pieces = pockettest::characterVocabulary();
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; b += 3) pieces.push_back({std::string{a, b}, -2.5f});
    }
    for (std::size_t i = 0; pieces.size() < static_cast<std::size_t>(kPieces); ++i) {
        pieces.push_back({"\u2581" + words[i], -3.0f - static_cast<float>(i % 7)});
    }
    const SentencePieceTokenizer tokenizer(pockettest::tokenizerModel(pieces));
    const std::vector<float> table = pockettest::embeddingTable(kPieces);

    // Sentences of 6 to 20 words, a comma now and then, paragraphs every 8 sentences; half the
    // words are in the vocabulary.
    std::string text;
    std::uint32_t seed = 5;
    int sentenceWords = 0;
    int sentences = 0;
    for (int i = 0; i < kWords; ++i) {
        std::string word = words[lcg(seed) % words.size()];
        if (sentenceWords == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        ++sentenceWords;
        if (sentenceWords >= 6 && lcg(seed) % 14 == 0) {
            text += ++sentences % 8 == 0 ? ".\n\n" : ". ";
            sentenceWords = 0;
        } else {
            text += lcg(seed) % 9 == 0 ? ", " : " ";
        }
    }

    double speechSeconds = 0;
    std::size_t rows = 0;
    const auto run = [&] {
        speechSeconds = 0;
        rows = 0;
        const auto chunks = PocketTtsSynthesizer::chunkText(
            text, tokenizer, PocketTtsConstants::maxTokensPerChunk, PocketTtsLanguage::english);
        for (const auto& chunk : chunks) {
            const auto [prepared, framesAfterEos] =
                PocketTtsSynthesizer::prepareText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
            const auto ids = PocketTtsSynthesizer::tokenIds(prepared, tokenizer);
            rows += PocketTtsSynthesizer::textEmbeddings(ids, table).size();
            speechSeconds += static_cast<double>(PocketTtsSynthesizer::maxFrames(chunk.text)) *
                             static_cast<double>(PocketTtsConstants::samplesPerFrame) /
                             static_cast<double>(PocketTtsConstants::sampleRate);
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
    const double seconds = bench_support::median(times);
    std::printf("%d words, %d-piece vocabulary, %zu embedding rows, median of %d rounds after a warm-up\n",
                kWords, kPieces, rows, kRounds);
    std::printf("  text input:          %8.2f ms\n", seconds * 1e3);
    std::printf("  speech it stands for: %8.1f s\n", speechSeconds);
    std::printf("real-time multiple: %.0fx (goal: > 1000x)\n", speechSeconds / seconds);
    return 0;
}
