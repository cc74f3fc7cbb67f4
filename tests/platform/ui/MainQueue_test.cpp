/*
 * Tests moving work between threads. MainQueue::async and MainQueue::sync run callables on the GUI
 * thread, and startOnPool runs them on a QThreadPool. Posted work runs only while the GUI thread
 * pumps its event loop through processEventsUntil, so each test pumps or waits before it checks
 * results. main creates the QCoreApplication, and its thread is the one MainQueue::isMainThread is
 * expected to report.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "ui/MainQueue.hpp"
#include "ui/PoolTask.hpp"

namespace platform::ui {
namespace {

// Runs the GUI thread's event loop until the condition holds (or a generous limit passes).
template <typename Condition>
bool processEventsUntil(Condition condition) {
    // The 60 s limit turns a lost call into a failed assertion instead of a hung test, and each
    // pass processes events for at most 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(MainQueueTest, CallsFromWorkersRunOnTheGuiThreadInEachWorkersOrder) {
    constexpr int kWorkers = 4;
    constexpr int kCalls = 200;
    // Plain data, written by the workers before posting and read by the GUI thread: the hand-off
    // must order them (the thread-sanitizer build checks that it does).
    std::vector<std::vector<int>> payload(kWorkers, std::vector<int>(kCalls));
    // seen is touched only inside the posted callables, which run on the GUI thread, so it needs
    // no lock.
    std::map<int, std::vector<int>> seen;
    std::atomic<int> offGuiThread{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kCalls; ++i) {
                payload[w][i] = w * 1000 + i;
                // w and i are captured by value because the loop moves on before the call runs;
                // payload is shared by reference, so its write above has to be visible on the GUI
                // thread.
                MainQueue::async([&, w, i] {
                    if (!MainQueue::isMainThread()) ++offGuiThread;
                    seen[w].push_back(payload[w][i]);
                });
            }
        });
    }
    // Joining first means all 4 × 200 = 800 calls have been posted before the pump below waits for
    // them to run.
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(processEventsUntil([&] {
        std::size_t total = 0;
        for (const auto& [w, values] : seen) total += values.size();
        return total == kWorkers * kCalls;
    }));
    EXPECT_EQ(offGuiThread.load(), 0);
    for (int w = 0; w < kWorkers; ++w) {
        std::vector<int> expected(kCalls);
        for (int i = 0; i < kCalls; ++i) expected[i] = w * 1000 + i;
        EXPECT_EQ(seen[w], expected) << "worker " << w;
    }
}

TEST(MainQueueTest, SyncWaitsForTheGuiThreadAndRunsInlineThere) {
    int inline_ = 0;
    // Called from the GUI thread itself, sync has to run the call inline, because nothing is
    // pumping the event loop here and waiting for it would never end.
    MainQueue::sync([&] { inline_ = 1; });
    EXPECT_EQ(inline_, 1);

    std::atomic<bool> returned{false};
    int result = 0;
    bool ranOnGuiThread = false;
    std::thread worker([&] {
        MainQueue::sync([&] {
            ranOnGuiThread = MainQueue::isMainThread();
            result = 42;
        });
        EXPECT_EQ(result, 42);  // written on the GUI thread before sync returned
        returned = true;
    });
    // The worker's sync blocks until the GUI thread runs its call, which happens only inside this
    // pump, so joining before pumping would deadlock.
    EXPECT_TRUE(processEventsUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnGuiThread);
}

TEST(PoolTaskTest, WorkRunsOnAPoolThreadWithWhatTheStarterPrepared) {
    QThreadPool pool;
    std::vector<int> prepared(64);
    std::atomic<int> finished{0};
    std::atomic<int> onGuiThread{0};
    std::atomic<long> sum{0};
    for (int i = 0; i < 64; ++i) {
        prepared[i] = i;
        startOnPool(pool, [&, i] {
            if (MainQueue::isMainThread()) ++onGuiThread;
            sum += prepared[i];
            ++finished;
        });
    }
    pool.waitForDone();
    EXPECT_EQ(finished.load(), 64);
    EXPECT_EQ(onGuiThread.load(), 0);
    // The values 0 to 63 add up to 64·63/2 = 2016, which matches only if every task read the
    // element written before its startOnPool.
    EXPECT_EQ(sum.load(), 64 * 63 / 2);
}

}  // namespace
}  // namespace platform::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest comes first so that GoogleTest's own flags are removed from argc and argv
    // before Qt sees them.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
