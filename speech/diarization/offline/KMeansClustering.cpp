/*
 * Runs k-means on unit-length copies of the embeddings. The initial centroids are k distinct input
 * rows picked by a seeded random permutation. The loop then alternates nearest-centroid assignment
 * with mean updates until the labels stop changing or maxIterations is spent, reseeding any empty
 * cluster with a random vector. Passing a seed makes runs repeat exactly; without one, a system
 * random seed or the clock is used.
 */
#include <accel/VectorExtras.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "sonaveil/diarization/offline/VBxClustering.hpp"
#include "sonaveil/foundation/SystemRandom.hpp"

namespace sonaveil::KMeansClustering {
namespace {

namespace accel = platform::accel;

// A 64-bit linear congruential generator: reproducible for a given seed.
class SeededGenerator {
  public:
    explicit SeededGenerator(std::uint64_t seed) : state_(seed) {}

    // One multiply-add modulo 2^64; the whole new state is the output.
    std::uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_;
    }

    // Uniform in 0 ..< bound (bound >= 1), by multiplying and rejecting the biased low part.
    std::uint64_t below(std::uint64_t bound) {
        // The high 64 bits of next() * bound lie in 0 ..< bound. A draw is rejected when its low
        // 64 bits fall under 2^64 mod bound; for bound 3 that threshold is 1, so only low part 0
        // is redrawn.
        unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
        auto low = static_cast<std::uint64_t>(product);
        // The threshold is always below bound, so the modulo is computed only when low < bound.
        if (low < bound) {
            // In unsigned arithmetic, (0 - bound) % bound equals 2^64 mod bound.
            const std::uint64_t threshold = (0 - bound) % bound;
            while (low < threshold) {
                product = static_cast<unsigned __int128>(next()) * bound;
                low = static_cast<std::uint64_t>(product);
            }
        }
        return static_cast<std::uint64_t>(product >> 64);
    }

  private:
    std::uint64_t state_;
};

std::uint64_t freshSeed() {
    try {
        return systemRandomSeed();
    } catch (const std::exception&) {
        // Clustering never fails; without the random source the clock still varies runs.
        return static_cast<std::uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
    }
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b,
                       std::vector<double>& scratch) {
    // scratch is reused across calls, so no buffer is allocated per vector-centroid pair.
    scratch.resize(a.size());
    accel::subtract(a, b, scratch);
    return accel::dot(scratch, scratch);
}

}  // namespace

KMeansResult cluster(const std::vector<std::vector<double>>& input, std::int64_t k,
                     std::int64_t maxIterations, std::optional<std::uint64_t> seed) {
    const AppLogger logger("KMeansClustering");
    auto interval = Signposter::diarization().beginInterval("KMeans Clustering");
    const std::size_t n = input.size();
    if (n == 0) return {};
    const std::size_t d = input.front().size();
    // With no dimensions or k <= 0, every label is 0 and there are no centroids. With k >= n, each
    // input is its own cluster and the raw, unscaled inputs serve as centroids.
    if (d == 0 || k <= 0) return {std::vector<int>(n, 0), {}};
    if (static_cast<std::uint64_t>(k) >= n) {
        std::vector<int> labels(n);
        for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<int>(i);
        return {std::move(labels), input};
    }
    const auto clusters = static_cast<std::size_t>(k);
    SeededGenerator generator(seed ? *seed : freshSeed());

    std::vector<std::vector<double>> vectors = input;
    for (auto& v : vectors) {
        const double norm = std::sqrt(accel::dot(v, v));
        // Vectors with a norm at or below 1e-10 are left as they are rather than divided by a tiny
        // norm.
        if (norm > 1e-10) accel::scale(v, 1.0 / norm, v);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Each i swaps with a uniform j in i to n-1, so the first k entries of order name k distinct
    // input rows.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(generator.below(n - i));
        std::swap(order[i], order[j]);
    }
    std::vector<std::vector<double>> centroids(clusters);
    for (std::size_t c = 0; c < clusters; ++c) centroids[c] = vectors[order[c]];

    std::vector<int> labels(n, 0), newLabels(n, 0);
    std::vector<double> scratch;
    std::vector<std::vector<double>> sums(clusters, std::vector<double>(d));
    std::vector<std::int64_t> counts(clusters);
    for (std::int64_t it = 0; it < maxIterations; ++it) {
        for (std::size_t i = 0; i < n; ++i) {
            double best = std::numeric_limits<double>::max();
            int bestIndex = 0;
            for (std::size_t c = 0; c < clusters; ++c) {
                // A vector whose length differs from a centroid's gets the maximum distance; if no
                // length matches, the vector stays in cluster 0.
                const double distance = centroids[c].size() == vectors[i].size()
                                            ? squaredDistance(vectors[i], centroids[c], scratch)
                                            : std::numeric_limits<double>::max();
                if (distance < best) {
                    best = distance;
                    bestIndex = static_cast<int>(c);
                }
            }
            newLabels[i] = bestIndex;
        }
        // Unchanged labels mean the current centroids are final. Since labels start at 0, a first
        // pass that puts everything in cluster 0 returns the seed centroids at once.
        if (newLabels == labels) return {std::move(newLabels), std::move(centroids)};
        for (auto& sum : sums) std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            // A vector of another length has no place in a d-value sum.
            if (vectors[i].size() != d) continue;
            const auto c = static_cast<std::size_t>(newLabels[i]);
            auto& sum = sums[c];
            for (std::size_t j = 0; j < d; ++j) sum[j] += vectors[i][j];
            ++counts[c];
        }
        for (std::size_t c = 0; c < clusters; ++c) {
            if (counts[c] > 0) {
                centroids[c].resize(d);
                accel::scale(sums[c], 1.0 / static_cast<double>(counts[c]), centroids[c]);
            } else {
                // An empty cluster takes a random vector, which may equal another centroid.
                centroids[c] = vectors[static_cast<std::size_t>(generator.below(n))];
            }
        }
        // Logs a warning on every iteration after index 80.
        if (it > 80) {
            logger.warning("K-Means slow convergence at iteration " + std::to_string(it + 1));
        }
        labels.swap(newLabels);
    }
    // When maxIterations <= 0, the loop never runs and all labels are 0 with the seed centroids.
    return {std::move(labels), std::move(centroids)};
}

}  // namespace sonaveil::KMeansClustering
