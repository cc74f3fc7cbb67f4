/*
 * Times two callables in alternating order after one untimed call of each, so neither side always
 * runs on warmer caches, then prints each side's median and their ratio.
 */
#pragma once
// Alternating timed rounds of two sides after a warm-up; the medians are compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace cohere_bench {

// Sorts a copy of the values. For an even count it returns the upper of the two middle values, and
// it needs at least one value.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Prints both medians and ours/reference; returns the ratio.
inline double compare(const char* ourName, const std::function<void()>& ours,
                      const char* referenceName, const std::function<void()>& reference,
                      int rounds) {
    ours();
    reference();
    std::vector<double> ourTimes;
    std::vector<double> referenceTimes;
    const auto time = [](const std::function<void()>& body) {
        const auto start = std::chrono::steady_clock::now();
        body();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // rounds must be at least 1, or median reads an empty vector.
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            ourTimes.push_back(time(ours));
            referenceTimes.push_back(time(reference));
        } else {
            referenceTimes.push_back(time(reference));
            ourTimes.push_back(time(ours));
        }
    }
    const double ourMedian = median(ourTimes);
    const double referenceMedian = median(referenceTimes);
    std::printf("  %-44s %9.3f ms (median of %d)\n", ourName, ourMedian * 1e3, rounds);
    std::printf("  %-44s %9.3f ms (median of %d)\n", referenceName, referenceMedian * 1e3, rounds);
    // A ratio below 1 means ours was faster, so the goals printed by the benches bound it from
    // above.
    const double ratio = ourMedian / referenceMedian;
    std::printf("  ratio: %.3f\n", ratio);
    return ratio;
}

}  // namespace cohere_bench
