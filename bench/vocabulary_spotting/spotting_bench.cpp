// spotKeywords with 100 terms of 3-6 tokens over 10 minutes of CTC log-probabilities (80 ms
// frames, 1025 entries), as a multiple of real time. Goal: at least 500x.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "sonaveil/vocabulary/CtcKeywordSpotter.hpp"

using sonaveil::CtcKeywordSpotter;
using sonaveil::CustomVocabularyContext;
using sonaveil::CustomVocabularyTerm;

int main() {
    constexpr double frameDuration = 0.08;
    // 7500 frames × 0.08 s = 600 s.
    constexpr int frames = 7500;  // 10 minutes
    constexpr int entries = 1025;
    constexpr int blankId = 1024;
    constexpr int rounds = 7;
    const double audioSeconds = frames * frameDuration;

    std::mt19937 random(42);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    CtcKeywordSpotter::Matrix logits(frames, std::vector<float>(entries));
    for (auto& row : logits) {
        for (float& v : row) v = logit(random);
        row[blankId] += 6.0f;  // mostly blank, as speech is
    }
    const CtcKeywordSpotter::Matrix logProbs =
        CtcKeywordSpotter::applyLogSoftmax(logits, blankId, 1.0f, 0.0f);

    std::uniform_int_distribution<int> tokenCount(3, 6);
    // Ids run from 0 to 1023, so a term token is never the blank id 1024.
    std::uniform_int_distribution<int> token(0, entries - 2);
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < 100; ++i) {
        std::vector<int> ids(static_cast<std::size_t>(tokenCount(random)));
        for (int& id : ids) id = token(random);
        terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt,
                           ids);
    }
    const CustomVocabularyContext vocabulary{terms};
    const CtcKeywordSpotter spotter(sonaveil::CtcModels{}, blankId);

    std::size_t detections = 0;
    auto once = [&] {
        CtcKeywordSpotter::Matrix copy = logProbs;  // the call takes the matrix; copied untimed
        // The clock starts after the copy, so only spotKeywords is timed.
        const auto start = std::chrono::steady_clock::now();
        const auto result = spotter.spotKeywords(std::move(copy), frameDuration, vocabulary);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        detections = result.detections.size();
        return seconds;
    };
    once();  // warm-up
    std::vector<double> times;
    // Each round makes a fresh copy, because spotKeywords consumes the matrix it is given.
    for (int r = 0; r < rounds; ++r) times.push_back(once());
    std::sort(times.begin(), times.end());
    // With 7 sorted times, index 3 is the median.
    const double median = times[times.size() / 2];
    std::printf("spotKeywords: %d frames x %d entries, %zu terms, %zu detections\n", frames,
                entries, terms.size(), detections);
    std::printf("median of %d rounds: %.2f ms for %.0f s of audio\n", rounds, median * 1000.0,
                audioSeconds);
    // For example, a median of 600 ms over 600 s of audio prints 1000x.
    std::printf("ratio to real time: %.0fx (goal >= 500x)\n", audioSeconds / median);
    return 0;
}
