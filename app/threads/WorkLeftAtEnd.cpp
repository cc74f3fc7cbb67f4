/*
 * Keeps a mutex-guarded list of registered thread pools and answers whether any of them still has
 * work, polling each pool without waiting.
 */
#include "threads/WorkLeftAtEnd.hpp"

#include <QThreadPool>

#include <algorithm>
#include <mutex>
#include <vector>

namespace parlowen {

namespace {

struct Pools {
    std::mutex mutex;
    std::vector<QThreadPool*> pools;
};

// Never destroyed: asked after main() has returned its status.
Pools& pools() {
    // Allocated on the heap and never deleted, so static destruction after main() returns leaves
    // the registry usable.
    static auto* const instance = new Pools;
    return *instance;
}

}  // namespace

void mayLeaveWorkAtEnd(QThreadPool& pool) {
    auto& p = pools();
    std::lock_guard lock(p.mutex);
    p.pools.push_back(&pool);
}

void noLongerLeavesWorkAtEnd(QThreadPool& pool) {
    auto& p = pools();
    std::lock_guard lock(p.mutex);
    // Erase-remove drops every entry for this pool, so a pool registered twice is removed by one
    // call.
    p.pools.erase(std::remove(p.pools.begin(), p.pools.end(), &pool), p.pools.end());
}

bool workLeftAtEnd() {
    auto& p = pools();
    std::lock_guard lock(p.mutex);
    return std::any_of(p.pools.begin(), p.pools.end(),
                       [](QThreadPool* pool) { return !pool->waitForDone(0); });
}

}  // namespace parlowen
