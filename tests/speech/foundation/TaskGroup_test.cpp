/*
 * Checks TaskGroup: spawned tasks run no more than the given number at once, and the first error a
 * task throws stops the others through their stop tokens and comes back out of wait. A stop
 * requested on a parent token reaches the tasks, and a group stopped that way starts no task
 * spawned afterwards.
 */
#include "sonaveil/foundation/TaskGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, RunsEveryTaskWithinTheConcurrencyLimit) {
    std::atomic<int> running{0}, peak{0};
    std::vector<int> results(10, 0);
    TaskGroup group(3);
    for (int i = 0; i < 10; ++i) {
        group.spawn([&, i](std::stop_token) {
            const int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless another task already set it higher. On failure
            // compare_exchange_weak reloads seen, so the loop ends once peak is at least now.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // The sleep keeps tasks overlapping long enough that exceeding the limit of 3 would
            // show up in peak.
            std::this_thread::sleep_for(5ms);
            results[static_cast<std::size_t>(i)] = i * i;  // placed by index
            --running;
        });
    }
    group.wait();
    EXPECT_LE(peak.load(), 3);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], i * i);
}

TEST(TaskGroup, FirstErrorStopsTheOthersAndIsRethrown) {
    std::atomic<bool> sawStop{false};
    TaskGroup group(2);
    // This task ends only when stopped, so wait can return only if the other task's failure
    // requested the stop.
    group.spawn([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        sawStop = true;
        // Whatever this raises after the stop, wait must still report the first error, the
        // runtime_error.
        checkCancellation(stop);
    });
    group.spawn([](std::stop_token) { throw std::runtime_error("chunk 1 failed"); });
    try {
        group.wait();
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 1 failed");
    }
    EXPECT_TRUE(sawStop);
}

TEST(TaskGroup, ParentStopReachesTheChildren) {
    std::stop_source parent;
    TaskGroup group(2, parent.get_token());
    group.spawn([](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        throw CancellationError();
    });
    parent.request_stop();
    EXPECT_THROW(group.wait(), CancellationError);
    std::atomic<bool> ran{false};
    group.spawn([&](std::stop_token) { ran = true; });  // a stopped group starts nothing
    group.wait();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace sonaveil
