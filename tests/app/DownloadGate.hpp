#pragma once
// A stand-in transfer that blocks until the test tells it what to do next: report progress,
// finish, or fail. A stop while it waits cancels it as a real download is cancelled.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <variant>

#include "quorvale/core/error.hpp"

namespace parlowen::testing {

// What a blocked transfer does next, as the test tells it.
struct Report {
    double downloaded, total;
};
struct Finish {};
struct Fail {};
using Step = std::variant<Report, Finish, Fail>;

// One blocked transfer at a time, driven step by step from the test.
class Gate {
  public:
    void push(Step step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(step);
        cv_.notify_all();
    }
    // Runs on the worker: hands each step to `apply` until the transfer ends.
    template <typename Apply>
    void run(std::stop_token stop, Apply apply) {
        {
            std::lock_guard lock(mutex_);
            ++started_;
        }
        for (;;) {
            std::unique_lock lock(mutex_);
            if (!cv_.wait(lock, stop, [&] { return !steps_.empty(); })) {
                ++stopped_;
                throw quorvale::core::CoreError::cancelled("Download cancelled");
            }
            Step step = steps_.front();
            steps_.pop_front();
            lock.unlock();
            if (std::holds_alternative<Finish>(step)) return;
            if (std::holds_alternative<Fail>(step)) {
                throw quorvale::core::CoreError::downloadFailed("HTTP error: 404 Not Found");
            }
            apply(std::get<Report>(step));
        }
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<Step> steps_;
    int started_ = 0;
    int stopped_ = 0;
};

}  // namespace parlowen::testing
