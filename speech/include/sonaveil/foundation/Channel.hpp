#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "sonaveil/foundation/Cancellation.hpp"

namespace sonaveil {

// An unbounded, thread-safe stream of values with an end: producers send values and then finish it
// (or fail it with an error); readers take the values in order and block while none is buffered.
// Values sent before a reader starts are kept. After the end, sending does nothing.
template <typename T>
class Channel {
  public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Returns false when the channel has already ended and the value was dropped.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return false;
            buffer_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    void finish() { end(nullptr); }
    void fail(std::exception_ptr error) { end(std::move(error)); }

    // The next value; nothing once the channel has ended and its buffer is drained. A failed
    // channel rethrows its error once, after the buffered values, and then yields nothing.
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !buffer_.empty() || ended_; });
        return takeLocked();
    }

    // As next(), but a stop request ends the wait with CancellationError.
    std::optional<T> next(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !buffer_.empty() || ended_; })) {
            throw CancellationError();
        }
        return takeLocked();
    }

    // A buffered value, if any, without waiting. Rethrows a pending failure when the buffer is
    // drained.
    std::optional<T> tryNext() {
        std::lock_guard lock(mutex_);
        if (buffer_.empty() && !ended_) return std::nullopt;
        return takeLocked();
    }

    bool hasEnded() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

  private:
    void end(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            error_ = std::move(error);
        }
        ready_.notify_all();
    }

    std::optional<T> takeLocked() {
        if (!buffer_.empty()) {
            T value = std::move(buffer_.front());
            buffer_.pop_front();
            return value;
        }
        if (error_) {
            auto error = std::exchange(error_, nullptr);
            std::rethrow_exception(error);
        }
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> buffer_;
    bool ended_ = false;
    std::exception_ptr error_;
};

}  // namespace sonaveil
