// 1. BK-tree search against a linear scan with the same metric over 1,000 terms, at distances 1
//    and 2, as a ratio (goal: the tree at least 3x faster at distance 1).
// 2. ctcTokenRescore with 100 terms over a 2-minute transcript (80 ms frames, 1025 entries), as
//    a multiple of real time (goal: at least 100x), for the term-centric pass a default rescorer
//    runs and, for comparison, the word-centric pass with a BK-tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "PairedRounds.hpp"
#include "sonaveil/vocabulary/BKTree.hpp"
#include "sonaveil/vocabulary/ContextBiasingConstants.hpp"
#include "sonaveil/vocabulary/VocabularyRescorer.hpp"

using sonaveil::BKTree;
using sonaveil::CtcKeywordSpotter;
using sonaveil::CustomVocabularyContext;
using sonaveil::CustomVocabularyTerm;
using sonaveil::TokenTiming;
using sonaveil::VocabularyRescorer;

namespace {

// Number of timed rounds per measurement; being odd, the median of the rounds is a single middle
// value.
constexpr int kRounds = 9;

// Length is drawn from the inclusive range [minLength, maxLength] and every letter from a to z, so
// words are already lowercase and can be compared with textLowercased() without folding.
std::string randomWord(std::mt19937& random, int minLength, int maxLength) {
    std::uniform_int_distribution<int> length(minLength, maxLength);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string w;
    for (int i = length(random); i > 0; --i) w.push_back(static_cast<char>('a' + letter(random)));
    return w;
}

// The word with one letter replaced: a misheard version of it.
std::string misheard(std::mt19937& random, std::string word) {
    // Callers pass words of at least two letters. The new letter can equal the old one, so the
    // result lies at distance 0 or 1 from the word.
    std::uniform_int_distribution<std::size_t> at(0, word.size() - 1);
    std::uniform_int_distribution<int> letter(0, 25);
    word[at(random)] = static_cast<char>('a' + letter(random));
    return word;
}

void benchTree() {
    // A fixed seed gives the same terms and queries on every run, so timings from different runs
    // measure the same work.
    std::mt19937 random(11);
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < 1000; ++i) terms.emplace_back(randomWord(random, 4, 12));
    // The tree is built once, outside the timed lambdas, so only search is measured.
    const BKTree tree(terms);
    std::vector<std::string> queries;
    for (int i = 0; i < 200; ++i) {
        // Even queries misspell terms 0, 5, …, 990 (i * 5 with i up to 198), so about half of them
        // have a term within distance 1. Odd queries are fresh random words that usually match
        // nothing.
        queries.push_back(i % 2 == 0 ? misheard(random, terms[std::size_t(i) * 5].textLowercased())
                                     : randomWord(random, 4, 12));
    }
    for (int distance : {1, 2}) {
        std::size_t treeFound = 0;
        std::size_t scanFound = 0;
        auto treeSide = [&] {
            // The count is reset on every call because pairedMedians runs the lambda once per
            // round; the printed count comes from the last round.
            treeFound = 0;
            for (const auto& q : queries) treeFound += tree.search(q, distance).size();
        };
        // The same metric on the same (already lowercase) queries, against every term.
        auto scanSide = [&] {
            scanFound = 0;
            for (const auto& q : queries) {
                for (const auto& t : terms) {
                    // Both counts are printed as "tree/scan found", so a difference between what
                    // the tree returns and what the full scan finds shows up in the output.
                    if (BKTree::distance(q, t.textLowercased()) <= distance) ++scanFound;
                }
            }
        };
        const auto medians = bench_support::pairedMedians(kRounds, treeSide, scanSide);
        const double treeMedian = medians.first;
        const double scanMedian = medians.second;
        // Medians are in seconds (printed as ms after * 1e3). The ratio is scan over tree: for
        // example, tree 2 ms and scan 10 ms print 5.0x, which meets the goal at distance 1.
        std::printf(
            "BK-tree vs linear scan, 1000 terms, %zu queries, distance %d: tree %.2f ms, "
            "scan %.2f ms, %zu/%zu found, ratio %.1fx%s\n",
            queries.size(), distance, treeMedian * 1e3, scanMedian * 1e3, treeFound, scanFound,
            scanMedian / treeMedian, distance == 1 ? " (goal >= 3x)" : "");
    }
}

void benchRescore() {
    constexpr double frameDuration = 0.08;
    constexpr double audioSeconds = 120.0;
    // 1500 frames of 0.08 s make exactly the 120 s of audio.
    constexpr int frames = 1500;
    constexpr int entries = 1025;
    // The blank is the last of the 1025 columns. The tokenizer below uses only ids 0 to 27.
    constexpr int blankId = 1024;
    std::mt19937 random(42);

    // A tokenizer of the word marker and the letters; everything is spelt in letters.
    const auto folder = std::filesystem::temp_directory_path() / "vocabulary_rescoring_bench";
    std::filesystem::create_directories(folder);
    {
        // "<unk>" is 0, the word marker U+2581 is 1, and the letters a to z are 2 to 27 (for
        // example, 'c' is 2 + 2 = 4). The merge list is empty, so no letters combine into larger
        // tokens.
        std::string vocab = "\"<unk>\": 0, \"\\u2581\": 1";
        for (char c = 'a'; c <= 'z'; ++c) {
            vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(2 + c - 'a');
        }
        // The temporary stream flushes and closes at the end of the statement, before
        // CtcTokenizer::load and create read the file.
        std::ofstream(folder / "tokenizer.json")
            << R"({"model": {"type": "BPE", "vocab": {)" << vocab << R"(}, "merges": []}})";
    }

    std::normal_distribution<float> logit(0.0f, 2.0f);
    CtcKeywordSpotter::Matrix logits(frames, std::vector<float>(entries));
    for (auto& row : logits) {
        for (float& v : row) v = logit(random);
        // Normal logits with standard deviation 2 plus 6 on the blank make blank the most likely
        // entry in most frames.
        row[blankId] += 6.0f;
    }
    // The log-probabilities are computed once, outside the timed loop, and every round of both
    // passes reuses them.
    const auto logProbs = CtcKeywordSpotter::applyLogSoftmax(logits, blankId, 1.0f, 0.0f);

    std::vector<std::string> termTexts;
    for (int i = 0; i < 100; ++i) termTexts.push_back(randomWord(random, 5, 10));
    // About 2.5 words a second; one word in ten is a misheard term.
    std::vector<std::string> words;
    std::uniform_int_distribution<std::size_t> anyTerm(0, termTexts.size() - 1);
    // Positions 5, 15, …, 295 hold misheard terms, so there are 30 of 300 words. Terms are picked
    // with repetition.
    for (int i = 0; i < 300; ++i) {
        words.push_back(i % 10 == 5 ? misheard(random, termTexts[anyTerm(random)])
                                    : randomWord(random, 2, 8));
    }
    std::string transcript;
    std::vector<TokenTiming> timings;
    // 120 s / 300 words = 0.4 s per word. Each word spans [i * 0.4, i * 0.4 + 0.32], leaving a gap
    // of one 0.08 s frame before the next.
    const double wordSeconds = audioSeconds / static_cast<double>(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        transcript += (i ? " " : "") + words[i];
        const double start = static_cast<double>(i) * wordSeconds;
        timings.push_back({"\u2581" + words[i], 0, start, start + wordSeconds * 0.8, 1.0f});
    }

    const CtcKeywordSpotter spotter(sonaveil::CtcModels{}, blankId);
    std::vector<CustomVocabularyTerm> terms;
    {
        // The tokenizer is only needed to encode the terms, so their token ids are the letter ids
        // 2 to 27 that index columns of logProbs.
        const auto tokenizer = sonaveil::CtcTokenizer::load(folder);
        for (const auto& t : termTexts) {
            terms.emplace_back(t, std::nullopt, std::nullopt, std::nullopt, tokenizer->encode(t));
        }
    }
    const CustomVocabularyContext vocabulary{terms};
    // Picks the cbw and minSimilarity passed to both passes for a vocabulary of 100 terms.
    const auto config = sonaveil::ContextBiasingConstants::vocabSizeConfig(100);
    // create reads tokenizer.json from folder, so the file is written first and the folder is
    // removed only after both passes.
    const VocabularyRescorer termCentric = VocabularyRescorer::create(
        spotter, vocabulary, VocabularyRescorer::Config::defaultConfig, folder);
    // Reuses the tokenizer the term-centric rescorer loaded, so both passes encode text the same
    // way.
    const VocabularyRescorer wordCentric(spotter, vocabulary, termCentric.ctcTokenizer(), false,
                                         true, BKTree(terms), 3,
                                         VocabularyRescorer::Config::defaultConfig);

    // Both passes get the same transcript, timings and log-probabilities, so their times differ
    // only by the pass.
    for (const auto* pass : {&termCentric, &wordCentric}) {
        std::size_t replaced = 0;
        auto once = [&] {
            replaced = pass->ctcTokenRescore(transcript, timings, logProbs, frameDuration,
                                             config.cbw, 0.5, config.minSimilarity)
                           .replacements.size();
        };
        // The warm-up call is not timed.
        once();  // warm-up
        std::vector<double> times;
        for (int r = 0; r < kRounds; ++r) times.push_back(bench_support::secondsOf(once));
        // The ratio to real time is 120 / m: a median of 1.2 s gives 100x, exactly the goal.
        const double m = bench_support::median(times);
        std::printf(
            "ctcTokenRescore (%s): %zu words, %d frames x %d entries, 100 terms, %zu "
            "replaced; median of %d rounds %.2f ms for %.0f s of audio; ratio to real "
            "time %.0fx%s\n",
            pass == &termCentric ? "term-centric" : "word-centric, BK-tree", words.size(), frames,
            entries, replaced, kRounds, m * 1e3, audioSeconds, audioSeconds / m,
            pass == &termCentric ? " (goal >= 100x)" : "");
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

int main() {
    // Each benchmark seeds its own generator, so their order does not change their inputs.
    benchTree();
    benchRescore();
    return 0;
}
