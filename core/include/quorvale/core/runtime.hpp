#pragma once
// The core's one process-wide run time: a pool of worker threads, created on first use and
// kept until the process ends. A blocking operation (a download) runs its job on the calling
// thread and hands waits and background work to the workers, so whatever the job calls back
// into stays on the caller's thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvale::core {

class Runtime {
  public:
    // The shared run time. Throws InternalFailure when it could not be created, now or on an
    // earlier call (it is never tried again).
    static Runtime& shared();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs job(*this) to completion on the calling thread and returns its result.
    template <typename Job>
    decltype(auto) blockOn(Job&& job) {
        return std::forward<Job>(job)(*this);
    }

    // Runs work on a worker thread; the future carries its result or its exception.
    template <typename Work>
    auto spawn(Work&& work) -> std::future<std::invoke_result_t<std::decay_t<Work>>> {
        using Result = std::invoke_result_t<std::decay_t<Work>>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
        std::future<Result> future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    std::size_t workerCount() const noexcept { return workerCount_; }

  private:
    Runtime() = default;
    void start(std::size_t workers);
    void post(std::function<void()> work);
    void workerLoop();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t workerCount_ = 0;
};

}  // namespace quorvale::core
