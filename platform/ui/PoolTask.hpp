#pragma once
// Starting work on a Qt thread pool.
#include <functional>

class QThreadPool;

namespace platform::ui {

// Runs work on one of the pool's threads, as a task of ours (Qt's pool deletes it once run).
void startOnPool(QThreadPool& pool, std::function<void()> work, int priority = 0);

}  // namespace platform::ui
