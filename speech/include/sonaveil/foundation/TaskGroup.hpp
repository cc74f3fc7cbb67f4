#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace sonaveil {

// Runs child tasks on their own threads, at most `maxConcurrency` at a time, and waits for all of
// them. The first task to fail stops the group: the others see a stop request through their
// token, tasks not yet started are skipped, and wait() rethrows that first error. A stop of the
// parent token reaches every child the same way.
class TaskGroup {
  public:
    using Task = std::function<void(std::stop_token)>;

    explicit TaskGroup(std::size_t maxConcurrency, std::stop_token parent = {});
    ~TaskGroup();  // waits, discarding errors
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Blocks while maxConcurrency tasks are running. Called from the thread that owns the group.
    void spawn(Task task);
    // Waits for every spawned task; rethrows the first error.
    void wait();

    std::stop_token stopToken() const noexcept { return stop_.get_token(); }

  private:
    void joinAll();

    std::size_t maxConcurrency_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> parentCallback_;
    std::mutex mutex_;
    std::condition_variable slotFree_;
    std::size_t running_ = 0;
    std::exception_ptr firstError_;
    std::vector<std::jthread> threads_;
};

}  // namespace sonaveil
