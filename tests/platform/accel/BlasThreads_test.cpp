#include "accel/BlasThreads.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "system/System.hpp"

namespace platform::accel {
namespace {

TEST(AccelBlasThreads, SeveralWorkersComputeSingleThreaded) {
    struct Case {
        int workers, cores, perWorker;
    };
    const Case cases[] = {
        {1, 8, 8}, {2, 8, 1},  {4, 8, 1},
        {8, 8, 1}, {16, 8, 1},  // more workers than cores still get a thread each
        {0, 8, 8},              // no workers counts as one
        {1, 0, 1},              // an unknown core count counts as one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blasThreadsPerWorker(c.workers, c.cores), c.perWorker)
            << c.workers << " workers on " << c.cores << " cores";
        EXPECT_LE(c.workers * blasThreadsPerWorker(c.workers, c.cores),
                  std::max(c.cores, c.workers));
    }
}

// The library's own count is what is checked: the limits must reach OpenBLAS, and the count
// must come back as they end, in whatever order. (Under the thread sanitizer BLAS never gets more
// than one thread, so there every count is one.)
TEST(AccelBlasThreads, LimitsReachBlasAndTheTightestApplies) {
    const int cores = platform::system::libraryComputeThreads();
    setBlasThreads(1000);
    EXPECT_EQ(blasThreads(), cores);
    setBlasThreads(0);
    EXPECT_EQ(blasThreads(), 1);
    setBlasThreads(cores);
    EXPECT_EQ(blasThreads(), cores);

    std::optional<BlasThreadLimit> split(std::in_place, BlasThreadLimit::forWorkers(2));
    EXPECT_EQ(blasThreads(), 1);
    std::optional<BlasThreadLimit> single(std::in_place, 1);
    {
        const BlasThreadLimit loose(BlasThreadLimit::forWorkers(1));
        EXPECT_EQ(blasThreads(), 1);
    }
    EXPECT_EQ(blasThreads(), 1);
    split.reset();
    EXPECT_EQ(blasThreads(), 1);
    single.reset();
    EXPECT_EQ(blasThreads(), cores);

    // The process's count changes under a live limit without lifting it.
    {
        const BlasThreadLimit limit(1);
        setBlasThreads(cores);
        EXPECT_EQ(blasThreads(), 1);
    }
    EXPECT_EQ(blasThreads(), cores);
}

}  // namespace
}  // namespace platform::accel
