/*
 * Tests centroid_linkage, which takes n points of d doubles in row-major order and writes n - 1
 * merge rows of four doubles (lower id, higher id, distance, merged size) into a buffer sized by
 * the caller, returning a status code. cluster and rowsOf run it and regroup the flat output, and
 * reference reimplements the merging by brute force for comparison. The refusal tests prefill the
 * buffer with a sentinel and require it unchanged after every nonzero status. In these tests, 0 is
 * success, 1 a null pointer or zero dimensions, 2 too many points or dimensions, 3 a short output,
 * 4 uncountable working memory and 5 a non-finite distance.
 */
#include "sonaveil/diarization/clustering/CentroidLinkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// Sentinel for unwritten output: a negative value cannot be a valid id, distance or size.
constexpr double untouched = -7.0;

struct Row {
    double low, high, distance, size;
};

// Groups the flat output in fours. An incomplete trailing group is dropped.
std::vector<Row> rowsOf(const std::vector<double>& out) {
    std::vector<Row> rows;
    for (std::size_t k = 0; k + 3 < out.size(); k += 4) {
        rows.push_back({out[k], out[k + 1], out[k + 2], out[k + 3]});
    }
    return rows;
}

// The buffer holds exactly 4 * (n - 1) doubles, and the call must return 0.
std::vector<Row> cluster(const std::vector<double>& data, std::uint64_t n, std::uint64_t d) {
    std::vector<double> out(4 * (n - 1), untouched);
    EXPECT_EQ(centroid_linkage(data.data(), n, d, out.data(), out.size()), 0u);
    return rowsOf(out);
}

// Brute force: every step recomputes all centroid distances between live clusters and merges
// the closest pair, ties going to the lowest ids.
std::vector<Row> reference(const std::vector<double>& data, std::size_t n, std::size_t d) {
    struct Cluster {
        std::size_t id;
        std::vector<double> centroid;
        double size;
    };
    std::vector<Cluster> live;
    for (std::size_t i = 0; i < n; ++i) {
        live.push_back({i, {data.begin() + i * d, data.begin() + (i + 1) * d}, 1.0});
    }
    std::vector<Row> rows;
    for (std::size_t step = 0; step + 1 < n; ++step) {
        // Merged clusters get ids n, n + 1, ... in merge order.
        std::size_t bi = 0, bj = 1;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < live.size(); ++i) {
            for (std::size_t j = i + 1; j < live.size(); ++j) {
                double sum = 0;
                for (std::size_t k = 0; k < d; ++k) {
                    const double diff = live[j].centroid[k] - live[i].centroid[k];
                    sum += diff * diff;
                }
                // live stays sorted by id, because each merged cluster has a larger id than any
                // before it and is appended at the end. Scan order is therefore id order, and the
                // strict < keeps the first pair found.
                if (sum < best) {
                    best = sum;
                    bi = i;
                    bj = j;
                }
            }
        }
        // bj > bi, so a is the higher id and b the lower one. The row lists b first.
        const Cluster& a = live[bj];
        const Cluster& b = live[bi];
        Cluster merged{n + step, std::vector<double>(d), a.size + b.size};
        for (std::size_t k = 0; k < d; ++k) {
            // The size-weighted mean of the two centroids. For points 0, 1 and 10: 0 and 1 merge
            // at distance 1 into centroid 0.5 of size 2, and that merges with 10 at 9.5.
            merged.centroid[k] = (a.centroid[k] * a.size + b.centroid[k] * b.size) / merged.size;
        }
        rows.push_back(
            {static_cast<double>(b.id), static_cast<double>(a.id), std::sqrt(best), merged.size});
        // bj is erased before bi because erasing bi first would shift bj down by one.
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(bj));
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(bi));
        live.push_back(std::move(merged));
    }
    return rows;
}

// Ids and sizes must match exactly. Distances must match to a relative 1e-12, or an absolute 1e-12
// when below 1.
void expectRows(const std::vector<Row>& actual, const std::vector<Row>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_EQ(actual[k].low, expected[k].low) << "row " << k;
        EXPECT_EQ(actual[k].high, expected[k].high) << "row " << k;
        EXPECT_NEAR(actual[k].distance, expected[k].distance,
                    1e-12 * std::max(1.0, expected[k].distance))
            << "row " << k;
        EXPECT_EQ(actual[k].size, expected[k].size) << "row " << k;
    }
}

TEST(CentroidLinkageTest, SmallTreesOfKnownShape) {
    // A 3-4-5 triangle: one row at distance 5.
    expectRows(cluster({0, 0, 3, 4}, 2, 2), {{0, 1, 5, 2}});
    expectRows(cluster({0, 1, 10}, 3, 1), {{0, 1, 1, 2}, {2, 3, 9.5, 3}});
    // The two identical points merge first, at distance 0.
    const auto rows = cluster({0, 10, 0.5, 0.5, 20}, 5, 1);
    EXPECT_EQ(rows[0].low, 2);
    EXPECT_EQ(rows[0].high, 3);
    EXPECT_EQ(rows[0].distance, 0);
}

// Every refusal must return before writing a single output value.
TEST(CentroidLinkageTest, StatusesLeaveTheOutputAloneOnEveryRefusal) {
    const std::vector<double> data = {0, 1, 2, 3, 4, 5};
    std::vector<double> out(8, untouched);
    const std::vector<double> pristine = out;
    constexpr std::uint64_t big = 2147483648u;  // 2^31
    struct Case {
        const char* name;
        const double* data;
        std::uint64_t n, d;
        double* out;
        std::uint64_t outCount;
        std::uint32_t status;
    };
    // "null before n = 0" shows the null check comes before the empty check. Zero or one point
    // return 0 with no rows to write. Three points need 8 doubles, so 7 gives status 3.
    const std::vector<Case> cases = {
        {"null data", nullptr, 3, 2, out.data(), 8, 1},
        {"null output", data.data(), 3, 2, nullptr, 8, 1},
        {"null before n = 0", nullptr, 0, 2, out.data(), 8, 1},
        {"no points", data.data(), 0, 2, out.data(), 0, 0},
        {"no dimensions", data.data(), 3, 0, out.data(), 8, 1},
        {"too many points", data.data(), big, 2, out.data(), 8, 2},
        {"too many dimensions", data.data(), 3, big, out.data(), 8, 2},
        {"output one short", data.data(), 3, 2, out.data(), 7, 3},
        {"one point", data.data(), 1, 2, out.data(), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(centroid_linkage(c.data, c.n, c.d, c.out, c.outCount), c.status) << c.name;
        EXPECT_EQ(out, pristine) << c.name;
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& bad :
         {std::vector<double>{0, 1, nan, 3, 4, 5}, std::vector<double>{inf, 1, inf, 1, 4, 5}}) {
        // The second vector's first two points are both (inf, 1), and inf - inf is NaN.
        EXPECT_EQ(centroid_linkage(bad.data(), 3, 2, out.data(), 8), 5u);
        EXPECT_EQ(out, pristine);
    }
    // Here the NaN only appears after two merges: both merged centroids overflow to +inf, and
    // their difference is NaN.
    std::vector<double> rows(12, untouched);
    const std::vector<double> late = {1e308, 1e308, 1.7e308, 1.7e308};
    // The rows stay untouched even though two merges were already computed, so output is written
    // only after the whole run succeeds.
    EXPECT_EQ(centroid_linkage(late.data(), 4, 1, rows.data(), rows.size()), 5u);
    EXPECT_EQ(rows, std::vector<double>(12, untouched));
}

TEST(CentroidLinkageTest, WorkingMemoryThatCannotBeCountedIsStatusFour) {
    // (n - 1) * d * 8 bytes does not fit in 64 bits; the data is never read.
    constexpr std::uint64_t n = 2147483647u;
    const std::vector<double> data = {1, 2};
    std::vector<double> out(8, untouched);
    // 4 * n - 4 is exactly the required output size, so status 3 is not what stops the call.
    EXPECT_EQ(centroid_linkage(data.data(), n, n, out.data(), 4 * n - 4), 4u);
    EXPECT_EQ(out, std::vector<double>(8, untouched));
}

// Uniform random coordinates make exact distance ties unlikely, so ids can be compared exactly.
// Fixed seeds keep each run reproducible.
TEST(CentroidLinkageTest, RandomDataMatchesTheBruteForceReference) {
    struct Case {
        std::size_t n, d;
        unsigned seed;
    };
    for (const Case& c : std::vector<Case>{
             {2, 1, 1}, {3, 2, 2}, {17, 3, 3}, {60, 8, 4}, {150, 2, 5}, {200, 16, 6}}) {
        std::mt19937_64 random(c.seed);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<double> data(c.n * c.d);
        for (double& v : data) v = uniform(random);
        SCOPED_TRACE("n=" + std::to_string(c.n) + " d=" + std::to_string(c.d));
        expectRows(cluster(data, c.n, c.d), reference(data, c.n, c.d));
    }
}

}  // namespace
