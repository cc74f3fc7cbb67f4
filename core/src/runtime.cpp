#include "quorvale/core/runtime.hpp"

#include <exception>
#include <memory>
#include <string>

#include "quorvale/core/error.hpp"

namespace quorvale::core {

namespace {
// Either the run time or the reason it could not be made; decided once per process.
struct Cell {
    Runtime* runtime = nullptr;
    std::string failure;
};
}  // namespace

Runtime& Runtime::shared() {
    static const Cell cell = [] {
        Cell c;
        try {
            unsigned cores = std::thread::hardware_concurrency();
            std::unique_ptr<Runtime> made(new Runtime());
            made->start(cores == 0 ? 1 : cores);
            // Deliberately never destroyed: workers may still be parked when the process exits.
            c.runtime = made.release();
        } catch (const std::exception& e) {
            c.failure = std::string("Failed to create runtime: ") + e.what();
        }
        return c;
    }();
    if (cell.runtime == nullptr) throw InternalFailure(cell.failure);
    return *cell.runtime;
}

void Runtime::start(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            std::thread([this] { workerLoop(); }).detach();
            ++workerCount_;
        } catch (...) {
            // Fewer workers still serve; none at all is a failure to create the run time.
            if (workerCount_ == 0) throw;
            return;
        }
    }
}

void Runtime::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void Runtime::workerLoop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty(); });
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();  // packaged tasks keep their own exceptions
    }
}

}  // namespace quorvale::core
