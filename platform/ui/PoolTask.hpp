#pragma once
// Starting work on a Qt thread pool.
#include <functional>

class QThreadPool;

namespace platform::ui {

// Runs work on one of the pool's threads. The task is built whole before Qt takes it, and the
// hand-off is announced to the thread sanitizer, so what the starting thread prepared counts as
// seen by the pool thread (Qt's queue lock is invisible to the sanitizer).
void startOnPool(QThreadPool& pool, std::function<void()> work, int priority = 0);

}  // namespace platform::ui
