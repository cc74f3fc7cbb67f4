// Copying a multi-array between a padded layout (rows of 80 padded to 96, as the neural-engine
// layout does) and a dense one, against memcpy of the same number of bytes. Prints the ratio
// (strided time / memcpy time); lower is better, 1.0 means as fast as a plain block copy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ml/MultiArray.hpp"

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

template <class F>
double bestSeconds(int repeats, F body) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main() {
    const std::int64_t rows = 128 * 3000 / 80;  // a 128 x 3000 mel window, as rows of 80
    const std::int64_t cols = 80;
    const std::int64_t padded = 96;
    std::vector<float> source(static_cast<std::size_t>(rows * padded), 1.0f);
    std::vector<float> target(static_cast<std::size_t>(rows * cols), 0.0f);
    MultiArray from(source.data(), {rows, cols}, MultiArrayDataType::float32, {padded, 1});
    MultiArray to(target.data(), {rows, cols}, MultiArrayDataType::float32, {cols, 1});
    std::vector<float> plainSource(target.size(), 1.0f);

    const int repeats = 200;
    const double strided = bestSeconds(repeats, [&] { MultiArray::copy(from, to); });
    const double plain = bestSeconds(repeats, [&] {
        std::memcpy(target.data(), plainSource.data(), target.size() * sizeof(float));
    });
    const double bytes = static_cast<double>(target.size() * sizeof(float));
    std::printf("strided copy: %.1f us (%.2f GB/s)\n", strided * 1e6, bytes / strided / 1e9);
    std::printf("memcpy:       %.1f us (%.2f GB/s)\n", plain * 1e6, bytes / plain / 1e9);
    std::printf("ratio strided/memcpy: %.2f\n", strided / plain);
    return 0;
}
