/*
 * Runs tasks on their own threads, at most maxConcurrency at a time, under one shared stop source.
 * spawn blocks until a slot is free and drops the task once a stop has been requested. A task that
 * throws records the first exception and requests a stop, so the other tasks can end early. wait
 * joins all threads and rethrows that first exception, while the destructor only joins.
 */
#include "sonaveil/foundation/TaskGroup.hpp"

#include <algorithm>
#include <utility>

namespace sonaveil {

// A limit of zero is raised to 1 so that spawn cannot wait forever. The stop callback forwards
// cancellation of the parent to this group.
TaskGroup::TaskGroup(std::size_t maxConcurrency, std::stop_token parent)
    : maxConcurrency_(std::max<std::size_t>(1, maxConcurrency)),
      parentCallback_(std::move(parent), std::function<void()>([this] { stop_.request_stop(); })) {}

TaskGroup::~TaskGroup() { joinAll(); }

void TaskGroup::spawn(Task task) {
    {
        std::unique_lock lock(mutex_);
        slotFree_.wait(lock, [&] { return running_ < maxConcurrency_; });
        // Stop is checked after the wait, so a task that arrives during cancellation is silently
        // dropped.
        if (stop_.stop_requested()) return;
        ++running_;
    }
    threads_.emplace_back([this, task = std::move(task)] {
        try {
            task(stop_.get_token());
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!firstError_) firstError_ = std::current_exception();
            stop_.request_stop();
        }
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        // notify_all wakes every blocked spawn, and each one rechecks running_ under the lock.
        slotFree_.notify_all();
    });
}

void TaskGroup::joinAll() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

void TaskGroup::wait() {
    joinAll();
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        // exchange clears the error, so a later wait does not rethrow it again.
        error = std::exchange(firstError_, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace sonaveil
