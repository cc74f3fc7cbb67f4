#pragma once
// The fair comparison of two sides doing the same work: one warm-up of each, then rounds with
// the sides alternated (so drift on the machine falls on both), compared by their medians.
#include <chrono>
#include <functional>
#include <vector>

#include "BenchAudio.hpp"

namespace bench_support {

inline double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return secondsSince(start);
}

struct PairedMedians {
    double first = 0;   // seconds
    double second = 0;  // seconds
};

inline PairedMedians pairedMedians(int rounds, const std::function<void()>& first,
                                   const std::function<void()>& second) {
    first();  // warm-up
    second();
    std::vector<double> firstTimes, secondTimes;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            firstTimes.push_back(secondsOf(first));
            secondTimes.push_back(secondsOf(second));
        } else {
            secondTimes.push_back(secondsOf(second));
            firstTimes.push_back(secondsOf(first));
        }
    }
    return {median(firstTimes), median(secondTimes)};
}

}  // namespace bench_support
