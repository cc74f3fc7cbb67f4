#pragma once
// A mutex that remembers an internal fault: if anything but a CoreError escapes a locked
// section, the mutex is marked poisoned and every later attempt to take it fails.
#include <atomic>
#include <mutex>
#include <string>

#include "quorvale/core/error.hpp"

namespace quorvale::core {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonMutex {
  public:
    bool poisoned() const noexcept { return poisoned_.load(); }
    void markPoisoned() noexcept { poisoned_.store(true); }
    std::mutex& raw() noexcept { return mutex_; }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

inline CoreError poisonedLockError() {
    return CoreError::internalError(std::string("Failed to acquire lock: ") + kPoisonedLockText);
}

// Runs f under the lock. A poisoned mutex throws InternalError "Failed to acquire lock: ...".
template <typename F>
decltype(auto) withLock(PoisonMutex& m, F&& f) {
    std::unique_lock<std::mutex> lock(m.raw());
    if (m.poisoned()) throw poisonedLockError();
    try {
        return std::forward<F>(f)();
    } catch (const CoreError&) {
        throw;  // an expected result, the lock stays usable
    } catch (...) {
        m.markPoisoned();
        throw;
    }
}

// Runs f under the lock; on a poisoned mutex returns onPoisoned() instead (for the operations
// that have no error result).
template <typename F, typename P>
decltype(auto) withLockOr(PoisonMutex& m, P&& onPoisoned, F&& f) {
    std::unique_lock<std::mutex> lock(m.raw());
    if (m.poisoned()) return std::forward<P>(onPoisoned)();
    try {
        return std::forward<F>(f)();
    } catch (const CoreError&) {
        throw;
    } catch (...) {
        m.markPoisoned();
        throw;
    }
}

}  // namespace quorvale::core
