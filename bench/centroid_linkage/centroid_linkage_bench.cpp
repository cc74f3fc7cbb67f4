// centroid_linkage against the textbook O(n^3) centroid clustering: a full matrix of squared
// distances, a scan of every live pair per merge and Lance-Williams row updates. Both sides
// cluster the same 2000 x 256 data; the trees are compared and the ratio of median times is
// printed (goal: at least 5x).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "sonaveil/diarization/clustering/CentroidLinkage.h"

namespace {

// These sizes set the naive side's cost: a 2000 x 2000 matrix of doubles, about 32 MB, plus a scan
// of roughly n squared pairs on each of the n-1 merges.
constexpr std::size_t kPoints = 2000;
constexpr std::size_t kDims = 256;
constexpr int kRounds = 5;

// Returns the tree as rows of four: the smaller cluster id, the larger cluster id, the centroid
// distance and the merged size. It needs n of at least 1.
std::vector<double> naiveLinkage(const std::vector<double>& data, std::size_t n, std::size_t d) {
    // Holds squared Euclidean distances. Only the lower triangle is computed and then mirrored;
    // the diagonal stays zero and is never read.
    std::vector<double> dist(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < d; ++k) {
                const double diff = data[i * d + k] - data[j * d + k];
                sum += diff * diff;
            }
            dist[i * n + j] = dist[j * n + i] = sum;
        }
    }
    std::vector<double> size(n, 1.0);
    std::vector<std::size_t> id(n);
    std::vector<char> live(n, 1);
    for (std::size_t i = 0; i < n; ++i) id[i] = i;
    std::vector<double> out(4 * (n - 1));
    // Each merge picks the live pair with the smallest squared distance. The strict comparison
    // keeps the first pair in scan order when two pairs tie.
    for (std::size_t step = 0; step + 1 < n; ++step) {
        std::size_t bi = 0, bj = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            if (!live[i]) continue;
            for (std::size_t j = i + 1; j < n; ++j) {
                if (live[j] && dist[i * n + j] < best) {
                    best = dist[i * n + j];
                    bi = i;
                    bj = j;
                }
            }
        }
        const double ni = size[bi], nj = size[bj], total = ni + nj;
        for (std::size_t k = 0; k < n; ++k) {
            if (!live[k] || k == bi || k == bj) continue;
            // This is the Lance-Williams centroid update on squared distances. With ni = nj = 1,
            // d(k,i) = d(k,j) = 4 and best = 4, the new distance is (4 + 4) / 2 - 4 / 4 = 3.
            const double updated = (ni * dist[k * n + bi] + nj * dist[k * n + bj]) / total -
                                   ni * nj * best / (total * total);
            dist[k * n + bi] = dist[bi * n + k] = updated;
        }
        out[4 * step] = static_cast<double>(std::min(id[bi], id[bj]));
        out[4 * step + 1] = static_cast<double>(std::max(id[bi], id[bj]));
        // The tree stores the plain distance, while the matrix keeps the squares.
        out[4 * step + 2] = std::sqrt(best);
        out[4 * step + 3] = total;
        size[bi] = total;
        // The merged cluster lives on in slot bi under the next new id, n + step, so later rows
        // can name it; slot bj is retired.
        id[bi] = n + step;
        live[bj] = 0;
    }
    return out;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    // A fixed seed gives the same data on every run, so both the timings and the tree comparison
    // are repeatable.
    std::mt19937_64 random(2024);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> data(kPoints * kDims);
    // Eight loose groups, like the embeddings of a few speakers.
    std::vector<double> centres(8 * kDims);
    for (double& v : centres) v = normal(random);
    for (std::size_t i = 0; i < kPoints; ++i) {
        for (std::size_t k = 0; k < kDims; ++k) {
            // Point i belongs to group i % 8, with noise of standard deviation 0.5 around that
            // group's centre.
            data[i * kDims + k] = centres[(i % 8) * kDims + k] + 0.5 * normal(random);
        }
    }

    std::vector<double> ours(4 * (kPoints - 1));
    std::vector<double> naive;
    auto runOurs = [&] {
        const auto start = std::chrono::steady_clock::now();
        const auto status = centroid_linkage(data.data(), kPoints, kDims, ours.data(), ours.size());
        const double t = seconds(start);
        // A non-zero status is only printed. Its time still counts, and the tree comparison below
        // shows the effect.
        if (status != 0) std::printf("centroid_linkage status %u\n", status);
        return t;
    };
    auto runNaive = [&] {
        const auto start = std::chrono::steady_clock::now();
        naive = naiveLinkage(data, kPoints, kDims);
        return seconds(start);
    };

    // One untimed run of each side warms the caches; the rounds then alternate which side runs
    // first.
    runOurs();  // warm-up
    runNaive();
    std::vector<double> oursTimes, naiveTimes;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            oursTimes.push_back(runOurs());
            naiveTimes.push_back(runNaive());
        } else {
            naiveTimes.push_back(runNaive());
            oursTimes.push_back(runOurs());
        }
    }

    std::size_t differing = 0;
    double worstDistance = 0.0;
    for (std::size_t k = 0; k + 1 < kPoints; ++k) {
        // Ids and sizes must match exactly. Distances are compared separately, as a relative gap.
        if (ours[4 * k] != naive[4 * k] || ours[4 * k + 1] != naive[4 * k + 1] ||
            ours[4 * k + 3] != naive[4 * k + 3]) {
            ++differing;
        }
        // Dividing by at least 1 keeps the gap absolute for distances below 1.
        const double scale = std::max(1.0, naive[4 * k + 2]);
        worstDistance =
            std::max(worstDistance, std::fabs(ours[4 * k + 2] - naive[4 * k + 2]) / scale);
    }
    std::printf("%zu x %zu points, %d rounds (median)\n", kPoints, kDims, kRounds);
    std::printf("centroid_linkage: %.3f s\n", median(oursTimes));
    std::printf("naive full matrix: %.3f s\n", median(naiveTimes));
    std::printf("trees agree: %s (%zu differing rows, largest relative distance gap %.2g)\n",
                differing == 0 ? "yes" : "no", differing, worstDistance);
    std::printf("ratio: %.1fx faster (goal >= 5x)\n", median(naiveTimes) / median(oursTimes));
    // The exit code fails only on a differing tree, not on missing the speed goal.
    return differing == 0 ? 0 : 1;
}
