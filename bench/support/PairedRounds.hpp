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

// Each side times itself and returns its seconds: for work that needs set-up outside the
// time, such as a fresh copy of its input each round.
inline PairedMedians pairedMediansOfTimed(int rounds, const std::function<double()>& first,
                                          const std::function<double()>& second) {
    first();  // warm-up
    second();
    std::vector<double> firstTimes, secondTimes;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            firstTimes.push_back(first());
            secondTimes.push_back(second());
        } else {
            secondTimes.push_back(second());
            firstTimes.push_back(first());
        }
    }
    return {median(firstTimes), median(secondTimes)};
}

inline PairedMedians pairedMedians(int rounds, const std::function<void()>& first,
                                   const std::function<void()>& second) {
    return pairedMediansOfTimed(
        rounds, [&] { return secondsOf(first); }, [&] { return secondsOf(second); });
}

}  // namespace bench_support
